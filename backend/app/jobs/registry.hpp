#pragma once
// The jobs of the process by id. Its lock is reached only through with_job and with_jobs, held
// for short reads and changes, never while a worker or a child runs. Parts that keep a lock of
// their own (the analysis and render lines) take it inside this one, never the other way round.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app/core/errors.hpp"
#include "app/jobs/job.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::jobs {

class Registry {
 public:
  using Jobs = std::map<std::string, HighlightJob>;

  // fn(job) under the lock; core::Refusal(JOB_NOT_FOUND) when there is no such job.
  template <class Fn>
  decltype(auto) with_job(const std::string& job_id, Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) throw core::Refusal(refusals::JOB_NOT_FOUND);
    return fn(it->second);
  }
  // fn(pointer to the job, or nullptr) under the lock: for workers whose job may be gone.
  template <class Fn>
  decltype(auto) with_found(const std::string& job_id, Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = jobs_.find(job_id);
    return fn(it == jobs_.end() ? static_cast<HighlightJob*>(nullptr) : &it->second);
  }
  // fn(every job) under the lock.
  template <class Fn>
  decltype(auto) with_jobs(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(jobs_);
  }
  // Registers a job under its id (one already registered under it stays).
  void add(HighlightJob job) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string id = job.job_id;
    jobs_.emplace(std::move(id), std::move(job));
  }

 private:
  std::mutex mutex_;
  Jobs jobs_;
};

// A job's entry in Jobs, for code already inside with_jobs: nullptr when there is none.
inline HighlightJob* find_job(Registry::Jobs& jobs, const std::string& job_id) {
  auto it = jobs.find(job_id);
  return it == jobs.end() ? nullptr : &it->second;
}

}  // namespace trovik::jobs
