/*
 * Reads and changes the documents kept in a job's directory, one at a time for each job. Both
 * templates first look the job up to enter its directory and copy its lock, then wait for that
 * lock outside the lookup. A change of the result edits a copy, writes the file and only then puts
 * the copy into the registry. Reviews live only in the directory, so they need no second lookup.
 */
#include "app/jobs/documents.hpp"

#include <mutex>
#include <optional>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/review.hpp"
#include "app/jobs/saved_result.hpp"
#include "app/jobs/writing.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;
using core::Refusal;

JobDocuments::JobDocuments(std::shared_ptr<Registry> registry, Engines::WriteJobFile write_job_file)
    : registry_(std::move(registry)), write_job_file_(std::move(write_job_file)) {}

template <class Change>
Json JobDocuments::change_result(const std::string& job_id, const core::RefusalSpec& not_done, Change&& change) {
  // Holding the directory: a delete that comes meanwhile removes it only after the write.
  std::optional<DirectoryHold> hold;
  // Declared after the hold and before the guard, so on return the mutex is unlocked first and the
  // directory left last. The shared pointer keeps the mutex alive even if the job is erased
  // meanwhile.
  std::shared_ptr<std::mutex> document_lock;
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    hold.emplace(job.directory_users);
    document_lock = job.document_lock;
  });
  std::lock_guard<std::mutex> one_change(*document_lock);
  bgmi::AnalysisResult result;
  std::string work_dir, filename, ign, source_path;
  double created_at = 0.0;
  // A second lookup, because the result must be copied after the lock is held: a copy from the
  // first one could lack the change that the previous holder has just made.
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    if (job.status != JobStatus::Done) throw Refusal(not_done);
    if (job.result) result = *job.result;
    work_dir = job.work_dir;
    filename = job.filename;
    ign = job.ign;
    source_path = job.source_path;
    created_at = job.created_at;
  });
  std::string log_line;
  // A refusal thrown in here costs nothing: only the local copy has been edited.
  Json answer = change(result, log_line);
  const Json written = result.to_json();
  writing("analysis.json", [&] { write_job_file_(work_dir, filename, ign, written, source_path, created_at); });
  std::string text = core::dump_compact(written);
  // The job may have been deleted during the write; the change is then dropped, yet the caller
  // still gets its answer.
  registry_->with_found(job_id, [&](HighlightJob* job) {
    if (!job) return;
    job->set_result(std::move(result), std::move(text));
    append_line(job->logs, log_line, JOB_LOG_LINES);
  });
  return answer;
}

template <class Fn>
auto JobDocuments::with_documents(const std::string& job_id, Fn&& fn, const core::RefusalSpec* not_done) {
  std::optional<DirectoryHold> hold;
  std::shared_ptr<std::mutex> document_lock;
  fs::path work_dir;
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    if (not_done && job.status != JobStatus::Done) throw Refusal(*not_done);
    hold.emplace(job.directory_users);
    document_lock = job.document_lock;
    work_dir = job.work_dir;
  });
  std::lock_guard<std::mutex> one_change(*document_lock);
  return fn(work_dir);
}

Json JobDocuments::add_moment(const std::string& job_id, double raw_time) {
  // Rounded before the comparison with the end: with a duration of 90.0, a time of 90.004 becomes
  // 90.0 and is accepted, while 90.006 becomes 90.01 and is refused.
  const double time = core::round_half_even(raw_time, 2);
  return change_result(job_id, refusals::MOMENTS_NOT_READY, [&](bgmi::AnalysisResult& result, std::string& log_line) {
    // A duration of 0 sets no upper bound.
    if (result.duration > 0.0 && time > result.duration) throw Refusal(refusals::MOMENT_PAST_END);
    // Counted as a restart counts them, others included: a job past the bound is not taken back.
    if (result.listed() >= MAX_RESTORED_CANDIDATES) throw Refusal(refusals::TOO_MANY_MOMENTS);
    auto candidate = bgmi::EventCandidate::manual(result.next_manual_id(), time);
    result.insert_candidate(candidate);
    log_line = "Added a moment by hand at " + core::format_real(time) + " s.";
    return candidate.to_json();
  });
}

Json JobDocuments::keep_other(const std::string& job_id, const std::string& candidate_id) {
  // A job that is not done and an unknown candidate give the same refusal.
  return change_result(job_id, refusals::OTHER_NOT_FOUND, [&](bgmi::AnalysisResult& result, std::string& log_line) {
    auto kept = result.keep_other(candidate_id);
    if (!kept) throw Refusal(refusals::OTHER_NOT_FOUND);
    log_line = "Kept " + candidate_id + " (another player's kill) among the candidates.";
    return kept->to_json();
  });
}

Json JobDocuments::review(const std::string& job_id) {
  return with_documents(job_id, [](const fs::path& dir) { return read_review(dir).view(); });
}

Json JobDocuments::save_review(const std::string& job_id, std::uint64_t base, const Json& review) {
  // Checked before the job is looked up, so a bad review never waits for the lock.
  check_review(review);
  return with_documents(
      job_id, [&](const fs::path& dir) { return write_review(dir, base, review).view(); },
      &refusals::REVIEW_NOT_READY);
}

}  // namespace trovik::jobs
