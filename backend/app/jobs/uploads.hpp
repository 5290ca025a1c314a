#pragma once
// Uploads being written into new jobs' directories, and music files into finished jobs' ones: a
// bounded number at once (both kinds together), a new job registered once its body is complete,
// and every one still arriving removed at shutdown (the process ends without destructors).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/core/cancel.hpp"
#include "app/jobs/job_service.hpp"

namespace trovik::jobs {

// The folder of a job's directory that holds the music files uploaded for its montages.
inline constexpr const char* MUSIC_DIR = "music";


class Uploads : public std::enable_shared_from_this<Uploads> {
 public:
  // submit(job) registers a complete upload's job and starts its analysis; returns its id.
  using Submit = std::function<std::string(HighlightJob job)>;
  Uploads(std::filesystem::path work_root, std::size_t limit, Submit submit);

  // See JobService::begin_upload.
  std::unique_ptr<Upload> begin(const std::string& ign, const std::string& raw_filename,
                                const std::optional<std::string>& declared_length);
  // A music file for the montages of a finished job, written into work_dir/music under the final
  // component of its name (an older file of that name is replaced once the new one is whole).
  // Checks the name's type and the declared length first; hold: on the job's directory, taken
  // while the job was registered and kept while the file arrives; cancel: the job's, set when it
  // is deleted (the upload then stops).
  // finish() returns the file's path, which the montage's music path may name.
  std::unique_ptr<Upload> begin_music(const std::filesystem::path& work_dir, std::unique_ptr<DirectoryHold> hold,
                                      core::CancelEventPtr cancel, const std::string& raw_filename,
                                      const std::optional<std::string>& declared_length);
  // Drops every upload still arriving with its directory (a music file: its partial file).
  void abort_all();

 private:
  friend class FileUpload;
  friend class UploadJob;
  // Refuses a new upload while `limit` are arriving.
  void check_room();
  void enter(Upload* upload);
  void leave(Upload* upload);

  const std::filesystem::path work_root_;
  const std::size_t limit_;
  const Submit submit_;
  std::mutex mutex_;
  std::set<Upload*> arriving_;
};

}  // namespace trovik::jobs
