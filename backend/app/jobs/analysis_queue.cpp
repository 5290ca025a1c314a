/*
 * Shares a fixed number of analysis slots among jobs and keeps those that find none free in a
 * first-come line. A submitted job either takes a slot and gets a thread or joins the line; when
 * its run returns, the freed slot goes to the front of the line. The count and the line are
 * guarded by mutex_, which is taken inside the registry's with_jobs: registry first, queue second.
 */
#include "app/jobs/analysis_queue.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/core/log.hpp"
#include "app/core/memory.hpp"
#include "app/core/threads.hpp"

namespace trovik::jobs {

AnalysisQueue::AnalysisQueue(std::shared_ptr<Registry> registry, std::size_t limit, Run run)
    : registry_(std::move(registry)), limit_(limit), run_(std::move(run)) {}

std::string AnalysisQueue::submit(HighlightJob job) {
  // Id and name are copied before the job is moved into the registry; afterwards its strings can't
  // be relied on.
  std::string id = job.job_id;
  std::string name = job.filename;
  registry_->add(std::move(job));
  core::log::info("Job " + id + " created: " + name);
  schedule(id);
  return id;
}

void AnalysisQueue::renumber(Registry::Jobs& jobs) {
  for (std::size_t i = 0; i < line_.size(); ++i) {
    if (auto* job = find_job(jobs, line_[i])) job->phase = queued_phase(i + 1);
  }
}

void AnalysisQueue::schedule(const std::string& job_id) {
  const bool start_now = registry_->with_jobs([&](Registry::Jobs& jobs) {
    auto* job = find_job(jobs, job_id);
    if (!job) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ < limit_) {
      // The slot is counted here, not in the thread, so two submits can't both take the last one:
      // with a limit of 2 and 1 running, the first makes it 2 and the second waits.
      ++running_;
      return true;
    }
    line_.push_back(job_id);
    std::size_t place = line_.size();
    job->phase = queued_phase(place);
    append_line(job->logs,
                "Waiting for a free analysis slot (" + std::to_string(limit_) + " at once): number " +
                    std::to_string(place) + " in line.",
                JOB_LOG_LINES);
    core::log::info("Job " + job_id + " queued: number " + std::to_string(place) + " in line, " +
                    std::to_string(running_) + " of " + std::to_string(limit_) + " analyses running");
    return false;
  });
  if (start_now) launch(job_id);
}

void AnalysisQueue::launch(const std::string& job_id) {
  // The thread's copy of self keeps the queue alive until the slot is released; the queue must
  // therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  core::start_named_thread("bgmi-analysis-" + job_id.substr(0, 8), [self, job_id] {
    self->run_(job_id);
    core::release_free_memory();
    self->release_slot();
  });
}

void AnalysisQueue::release_slot() {
  std::vector<std::string> next;
  registry_->with_jobs([&](Registry::Jobs& jobs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ > 0) --running_;
    while (running_ < limit_ && !line_.empty()) {
      next.push_back(line_.front());
      line_.pop_front();
      ++running_;
    }
    if (!next.empty()) renumber(jobs);
  });
  // Threads start after both locks are dropped; their slots are already counted above.
  for (const auto& id : next) launch(id);
}

bool AnalysisQueue::cancel_waiting(Registry::Jobs& jobs, HighlightJob& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find(line_.begin(), line_.end(), job.job_id);
    if (found == line_.end()) return false;
    line_.erase(found);
    renumber(jobs);
  }
  job.status = JobStatus::Cancelled;
  job.phase = "Cancelled";
  append_line(job.logs, "Analysis cancelled.", JOB_LOG_LINES);
  core::log::info("Job " + job.job_id + " cancelled while queued");
  return true;
}

}  // namespace trovik::jobs
