/*
 * Runs tasks of many jobs on a bounded set of threads and shares the turns fairly. submit() queues
 * a task under its job and starts a thread if needed; work() lets next_ready() pick a job, runs
 * one task outside the lock and then picks again. Queues, counters and the stop flag are guarded
 * by one mutex. After shutdown() nothing new is accepted.
 */
#include "app/jobs/frame_workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/core/log.hpp"

namespace trovik::jobs {

FrameWorkers::FrameWorkers(std::size_t threads, std::size_t per_job)
    : threads_(std::max<std::size_t>(1, threads)), per_job_(std::max<std::size_t>(1, per_job)) {}

// Joined without the lock, since a worker needs the mutex to finish. A running task is waited for,
// so a task must not destroy this object.
FrameWorkers::~FrameWorkers() {
  shutdown();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_started_);
  }
  for (auto& t : threads) t.join();
}

bool FrameWorkers::submit(const std::string& job_id, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  auto [it, added] = queues_.try_emplace(job_id);
  if (added) it->second.arrived = ++clock_;
  it->second.pending.push_back(std::move(task));
  ++pending_;
  // Threads are started as work first needs them and then stay.
  const std::size_t started = threads_started_.size();
  // With one thread started, one task running and this one pending, 1 < 2 starts a second thread,
  // up to threads_.
  if (started < threads_ && started < running_ + pending_) {
    threads_started_.emplace_back([this, name = "bgmi-frames-" + std::to_string(started + 1)] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      work();
    });
  }
  wake_.notify_one();
  return true;
}

// The caller must hold mutex_. Picks the job served longest ago, then the one that arrived first,
// and passes over jobs that already run per_job_ tasks.
std::map<std::string, FrameWorkers::Queue>::iterator FrameWorkers::next_ready() {
  auto best = queues_.end();
  for (auto it = queues_.begin(); it != queues_.end(); ++it) {
    const Queue& q = it->second;
    if (q.pending.empty() || q.running >= per_job_) continue;
    if (best == queues_.end() || std::pair(q.served, q.arrived) < std::pair(best->second.served, best->second.arrived))
      best = it;
  }
  return best;
}

void FrameWorkers::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || next_ready() != queues_.end(); });
    if (stopping_) return;
    auto turn = next_ready();
    Queue& queue = turn->second;
    std::function<void()> task = std::move(queue.pending.front());
    queue.pending.pop_front();
    --pending_;
    ++queue.running;
    ++running_;
    queue.served = ++clock_;
    // Copied because the queue is looked up afresh after the task; references into the map are not
    // used while the lock is released.
    const std::string job = turn->first;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      core::log::error(std::string("Preview frame work failed: ") + e.what());
    } catch (...) {
      core::log::error("Preview frame work failed");
    }
    task = nullptr;  // what the task holds goes before the next one starts
    lock.lock();
    --running_;
    auto after = queues_.find(job);
    if (after != queues_.end() && --after->second.running == 0 && after->second.pending.empty()) queues_.erase(after);
    // A finished task may bring its job back under per_job_, so waiting threads must look again.
    wake_.notify_all();
  }
}

// Does not wait for running tasks. Queued ones are dropped without being run, although submit()
// returned true for them.
void FrameWorkers::shutdown() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& [job, queue] : queues_) {
      for (auto& task : queue.pending) dropped.push_back(std::move(task));
      queue.pending.clear();
    }
    pending_ = 0;
  }
  wake_.notify_all();
  // The dropped tasks are destroyed here, outside the lock.
}

std::size_t FrameWorkers::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace trovik::jobs
