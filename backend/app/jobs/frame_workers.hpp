#pragma once
// The threads that make preview frames. Each job has at most PER_JOB extractions running at
// once and the jobs take turns (the job served longest ago, or never, goes first), so requests
// on a slow or broken source never hold up another job's frames; requests beyond the bound
// wait in their job's queue and hold no thread meanwhile.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trovik::jobs {

class FrameWorkers {
 public:
  static constexpr std::size_t THREADS = 4;
  static constexpr std::size_t PER_JOB = 2;

  explicit FrameWorkers(std::size_t threads = THREADS, std::size_t per_job = PER_JOB);
  // Shuts down and waits for the running tasks and the threads to end.
  ~FrameWorkers();
  FrameWorkers(const FrameWorkers&) = delete;
  FrameWorkers& operator=(const FrameWorkers&) = delete;
  // Queues work for a job; a worker thread runs it once fewer than per_job tasks of that job
  // run. After shutdown() nothing is queued and false is returned.
  bool submit(const std::string& job_id, std::function<void()> task);
  // Drops the queued work (never run), refuses new work and lets the threads end once their
  // current task is done. Running tasks are stopped by their own cancel events.
  void shutdown();
  // The number of tasks running now.
  std::size_t running();

 private:
  struct Queue {
    std::deque<std::function<void()>> pending;
    std::size_t running = 0;
    std::uint64_t arrived = 0;  // order of arrival
    std::uint64_t served = 0;   // order of its last turn; 0 before the first
  };
  void work();
  // The job whose turn it is among those that may run one more task; end() when none.
  std::map<std::string, Queue>::iterator next_ready();

  const std::size_t threads_;
  const std::size_t per_job_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Queue> queues_;  // jobs with work pending or running
  std::uint64_t clock_ = 0;
  std::size_t pending_ = 0;
  std::vector<std::thread> threads_started_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace trovik::jobs
