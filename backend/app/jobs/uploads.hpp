#pragma once
// Uploads being written into new jobs' directories: a bounded number at once, each registered
// as a job once its body is complete, and every one still arriving removed at shutdown (the
// process ends without destructors).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/jobs/job_service.hpp"

namespace trovik::jobs {

class Uploads : public std::enable_shared_from_this<Uploads> {
 public:
  // submit(job) registers a complete upload's job and starts its analysis; returns its id.
  using Submit = std::function<std::string(HighlightJob job)>;
  Uploads(std::filesystem::path work_root, std::size_t limit, Submit submit);

  // See JobService::begin_upload.
  std::unique_ptr<Upload> begin(const std::string& ign, const std::string& raw_filename,
                                const std::optional<std::string>& declared_length);
  // Drops every upload still arriving with its directory.
  void abort_all();

 private:
  friend class UploadJob;
  void enter(Upload* upload);
  void leave(Upload* upload);

  const std::filesystem::path work_root_;
  const std::size_t limit_;
  const Submit submit_;
  std::mutex mutex_;
  std::set<Upload*> arriving_;
};

}  // namespace trovik::jobs
