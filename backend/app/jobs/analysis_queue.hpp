#pragma once
// The analyses' turns: at most `limit` run at once, each on a thread of its own; the rest wait
// in line, in order, and see their place as their phase.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/jobs/registry.hpp"

namespace trovik::jobs {

class AnalysisQueue : public std::enable_shared_from_this<AnalysisQueue> {
 public:
  // run(job_id) does one analysis on the job's thread; its slot frees when it returns.
  using Run = std::function<void(const std::string& job_id)>;
  AnalysisQueue(std::shared_ptr<Registry> registry, std::size_t limit, Run run);

  // Registers a queued job and schedules its analysis; returns its id.
  std::string submit(HighlightJob job);
  // Takes a waiting job out of the line and ends it "cancelled"; false when it was not waiting.
  // Called inside registry.with_jobs, with its jobs.
  bool cancel_waiting(Registry::Jobs& jobs, HighlightJob& job);

 private:
  // Starts the job's worker when a slot is free; otherwise puts it in line, says so (with its
  // place) in its log and on the console, and shows its place as phase.
  void schedule(const std::string& job_id);
  void launch(const std::string& job_id);
  void release_slot();
  // Shows every waiting job its current place; the caller holds both locks.
  void renumber(Registry::Jobs& jobs);

  const std::shared_ptr<Registry> registry_;
  const std::size_t limit_;
  const Run run_;
  std::mutex mutex_;
  std::deque<std::string> line_;
  std::size_t running_ = 0;
};

}  // namespace trovik::jobs
