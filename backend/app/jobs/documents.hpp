#pragma once
// A finished job's documents in its directory: the result in analysis.json (moments added by
// hand, other players' kills kept) and the review. One read or change of a job's documents at a
// time, holding its directory so that a delete removes it only after the write.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/core/errors.hpp"
#include "app/jobs/job_service.hpp"
#include "app/jobs/registry.hpp"

namespace trovik::jobs {

class JobDocuments {
 public:
  JobDocuments(std::shared_ptr<Registry> registry, Engines::WriteJobFile write_job_file);

  // See JobService::add_moment, keep_other, review and save_review.
  Json add_moment(const std::string& job_id, double time);
  Json keep_other(const std::string& job_id, const std::string& candidate_id);
  Json review(const std::string& job_id);
  Json save_review(const std::string& job_id, std::uint64_t base, const Json& review);

 private:
  // One change of the result, from reading it to writing it: change(result, log_line) edits the
  // result and returns the answer; the file is written first, so when it cannot be, nothing has
  // changed. A job that is not done is refused with not_done.
  template <class Change>
  Json change_result(const std::string& job_id, const core::RefusalSpec& not_done, Change&& change);
  // fn(work_dir) holding the directory and the documents' lock; with not_done, a job that is not
  // done is refused with it: only a finished job's directory is kept across restarts.
  template <class Fn>
  auto with_documents(const std::string& job_id, Fn&& fn, const core::RefusalSpec* not_done = nullptr);

  const std::shared_ptr<Registry> registry_;
  const Engines::WriteJobFile write_job_file_;
};

}  // namespace trovik::jobs
