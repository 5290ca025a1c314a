/*
 * Turns a candidate of a finished job into a still or a strip of stills and hands the result to a
 * callback. The public calls check the job and work out the times on the caller's thread, then
 * queue a task; a refusal there is thrown, and later failures reach the callback as an exception
 * pointer. The worker looks the job up again by id, because it may be deleted while the task
 * waits. Strips also go through a table of waiting answers, guarded by a mutex, from which an
 * entry is taken before it is answered.
 */
#include "app/jobs/previews.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/sources.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;
using core::Refusal;

namespace {

// A preview still is some hundred kilobytes; a file far beyond that in the cache is no frame.
constexpr std::size_t MAX_FRAME_BYTES = 64 * 1024 * 1024;

}  // namespace

// Times that round to the same millisecond share one cache file. The buffer has room for the
// longest 64-bit number, which may exceed the ten padded digits.
std::string frame_file_name(double time_value) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "frame-%010lld.jpg", static_cast<long long>(core::round_to_int(time_value * 1000.0)));
  return buf;
}

// With a 60 s video, a candidate at 59 s and an offset of 3 give 62, cut to 59.95. The inner max
// keeps the upper bound from going negative for a video shorter than 0.05 s.
double frame_time(const bgmi::AnalysisResult& result, const bgmi::EventCandidate& candidate, double offset) {
  return std::max(0.0, std::min(bgmi::time_or_zero(candidate) + offset, std::max(0.0, result.duration - 0.05)));
}

Previews::Previews(std::shared_ptr<Registry> registry, Engines::Frames frames, Engines::Strip strip)
    : registry_(std::move(registry)), frames_(std::move(frames)), strip_(std::move(strip)) {}

void Previews::shutdown() { workers_.shutdown(); }

std::size_t Previews::running() { return workers_.running(); }

std::exception_ptr Previews::in_job_directory(const std::string& job_id,
                                              const std::function<void(const Source&)>& make) {
  // Declared outside the callback and before the other locals, so the directory stays held until
  // the function returns, after the source file has been closed.
  std::optional<DirectoryHold> hold;
  std::string source_path;
  std::optional<core::FileIdentity> identity;
  Source source;
  const bool found = registry_->with_found(job_id, [&](HighlightJob* job) {
    // Deleted while the request waited for its turn.
    if (!job) return false;
    // The hold is taken in the callback that finds the job, and the fields needed later are copied
    // there, as the job pointer is not used after it.
    hold.emplace(job->directory_users);
    source.cancel = job->cancel_event;
    source_path = job->source_path;
    identity = job->source_identity;
    source.work_dir = job->work_dir;
    return true;
  });
  if (!found) return std::make_exception_ptr(Refusal(refusals::JOB_NOT_FOUND));
  const core::CancelEventPtr& cancel = source.cancel;
  try {
    std::optional<core::SourceFile> file;
    // The opened file must outlive make, because the path handed to the engine comes from it.
    // Without a recorded identity the stored path is used as it is.
    if (identity) file.emplace(open_job_source(source_path, identity));
    source.path = file ? file->proc_path() : source_path;
    make(source);
  } catch (const Refusal&) {
    // A refusal keeps its own code unless the job was cancelled; other exceptions are wrapped as
    // FRAME_FAILED below.
    return cancel->is_set() ? std::make_exception_ptr(Refusal(refusals::JOB_NOT_FOUND)) : std::current_exception();
  } catch (const std::exception& e) {
    // Stopped by its job's cancel event: the job is going away.
    return cancel->is_set() ? std::make_exception_ptr(Refusal(refusals::JOB_NOT_FOUND))
                            : std::make_exception_ptr(Refusal(refusals::FRAME_FAILED, {{"reason", e.what()}}));
  }
  return nullptr;
}

void Previews::make_frame(const std::string& job_id, double time_value, const std::string& file_name,
                          const JobService::FrameDone& done) {
  std::string bytes;
  std::exception_ptr failure = in_job_directory(job_id, [&](const Source& source) {
    const fs::path output = source.work_dir / FRAMES_DIR / file_name;
    // The cache holds only frames the service wrote: anything else in a frame's place (a link
    // to another file, a FIFO) is dropped and the frame made again.
    struct stat st {};
    if (::lstat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      core::log::warning("Job " + job_id + ": " + output.string() + " is not a preview frame; made again");
      ::unlink(output.c_str());
    }
    frames_(job_id, source.path, {{time_value, output}}, source.cancel, "Job " + job_id);
    // The bytes are read while the directory still counts this request as a user, from the
    // file opened without following a link.
    bytes = core::read_work_file(source.work_dir, fs::path(FRAMES_DIR) / file_name, MAX_FRAME_BYTES);
  });
  // Called once on success or failure, after the directory hold is released. Reading the bytes is
  // the last step of the work, so they are empty whenever failure is set.
  done(std::move(bytes), failure);
}

void Previews::make_strip(const std::string& job_id, std::uint64_t sequence, const std::vector<double>& times) {
  JobService::StripDone done;
  {
    std::lock_guard<std::mutex> lock(strips_mutex_);
    auto job_strips = pending_strips_.find(job_id);
    if (job_strips == pending_strips_.end()) return;
    auto it = job_strips->second.find(sequence);
    // Answered already: a newer strip superseded it.
    if (it == job_strips->second.end()) return;
    // Taking the answer out under the lock settles who calls it: from here a newer strip can no
    // longer supersede this one. The lock is released before the slow work starts.
    done = std::move(it->second->done);
    job_strips->second.erase(it);
    if (job_strips->second.empty()) pending_strips_.erase(job_strips);
  }
  std::string bytes;
  std::exception_ptr failure = in_job_directory(job_id, [&](const Source& source) {
    bytes = strip_(job_id, source.path, times, source.work_dir / FRAMES_DIR, source.cancel, "Job " + job_id);
  });
  if (failure) {
    done({}, {}, failure);
  } else {
    done(std::move(bytes), times, nullptr);
  }
}

void Previews::frame(const std::string& job_id, const std::string& candidate_id, double offset,
                     JobService::FrameDone done) {
  const double time_value = registry_->with_job(job_id, [&](const HighlightJob& job) {
    if (job.status != JobStatus::Done) throw Refusal(refusals::FRAMES_NOT_READY);
    const bgmi::EventCandidate* candidate = job.result ? job.result->find(candidate_id) : nullptr;
    if (!candidate) throw Refusal(refusals::CANDIDATE_NOT_FOUND);
    return frame_time(*job.result, *candidate, offset);
  });
  std::string file_name = frame_file_name(time_value);
  // The task copies what it needs, since it may run after this call has returned and the caller's
  // references are gone.
  bool queued = workers_.submit(
      job_id, [this, job_id, time_value, file_name, done] { make_frame(job_id, time_value, file_name, done); });
  if (!queued) throw Refusal(refusals::SHUTTING_DOWN);
}

void Previews::strip(const std::string& job_id, const std::string& candidate_id, double from, double to, int count,
                     JobService::StripDone done) {
  // Written as a negation so that NaN bounds are refused along with equal or reversed ones.
  if (!(from < to)) throw Refusal(refusals::STRIP_RANGE);
  // At least 2, because the spacing below divides by count - 1.
  count = std::clamp(count, 2, 12);
  std::vector<double> times;
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    if (job.status != JobStatus::Done) throw Refusal(refusals::FRAMES_NOT_READY);
    const bgmi::EventCandidate* candidate = job.result ? job.result->find(candidate_id) : nullptr;
    if (!candidate) throw Refusal(refusals::CANDIDATE_NOT_FOUND);
    for (int i = 0; i < count; ++i) {
      // Both ends are included: from -2 to 4 with a count of 4 gives -2, 0, 2 and 4. Near the
      // edges of the video several offsets may be clamped to the same time.
      double offset = from + i * (to - from) / (count - 1);
      times.push_back(core::round_half_even(frame_time(*job.result, *candidate, offset), 3));
    }
  });
  std::uint64_t sequence;
  std::vector<JobService::StripDone> superseded;
  {
    std::lock_guard<std::mutex> lock(strips_mutex_);
    // Incremented under the lock and shared by all jobs, so each strip gets its own number.
    sequence = ++strip_sequence_;
    auto& waiting = pending_strips_[job_id];
    // The user has moved to another card: its strips still waiting are of no use.
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->second->candidate_id != candidate_id) {
        superseded.push_back(std::move(it->second->done));
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
    // Registered before the task is queued: a worker that found no entry would take the strip for
    // superseded and return without answering.
    waiting.emplace(sequence, std::make_shared<PendingStrip>(PendingStrip{candidate_id, std::move(done)}));
  }
  // Answered after the lock is released, so a callback that asks for another strip does not
  // deadlock on the mutex.
  for (auto& answer : superseded) answer({}, {}, std::make_exception_ptr(Refusal(refusals::STRIP_SUPERSEDED)));
  bool queued = workers_.submit(job_id, [this, job_id, sequence, times] { make_strip(job_id, sequence, times); });
  if (!queued) {
    std::lock_guard<std::mutex> lock(strips_mutex_);
    auto job_strips = pending_strips_.find(job_id);
    if (job_strips != pending_strips_.end()) {
      // The caller learns of the failure from the throw, so the waiting entry is removed without
      // calling its callback. Erasing by number does nothing if a newer strip has already taken it
      // out.
      job_strips->second.erase(sequence);
      if (job_strips->second.empty()) pending_strips_.erase(job_strips);
    }
    throw Refusal(refusals::SHUTTING_DOWN);
  }
}

}  // namespace trovik::jobs
