/*
 * Hands out a limited number of analysis slots in order of submission. A scheduled job either
 * claims a slot and gets its own thread, or joins the line; a thread that ends gives its slot back
 * and starts whoever waits at the front. The line and the count change together under the registry
 * lock, while threads are launched only after it is released.
 */
#include "app/routes/highlights/analysis_queue.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "app/core/log.hpp"
#include "app/core/memory.hpp"
#include "app/core/threads.hpp"
#include "app/routes/highlights/analysis_jobs.hpp"
#include "app/routes/highlights/settings.hpp"

namespace trovik::highlights {

namespace {

// Both guarded by the registry lock, so that a delete sees a job either waiting or started.
std::deque<std::string> g_line;
std::size_t g_running = 0;

std::string queued_phase(std::size_t place) { return "Queued: number " + std::to_string(place) + " in line"; }

// Shows every waiting job its current place. The caller holds the registry lock.
void renumber_line() {
  auto& jobs = registry()._jobs;
  for (std::size_t i = 0; i < g_line.size(); ++i) {
    auto it = jobs.find(g_line[i]);
    if (it != jobs.end()) it->second.phase = queued_phase(i + 1);
  }
}

void release_slot();

// The caller must already have counted the slot in g_running; the thread gives it back as its last
// step, after the memory release, so the next analysis starts later than both.
void launch(const std::string& job_id) {
  core::start_named_thread("bgmi-analysis-" + job_id.substr(0, 8), [job_id] {
    _run_analysis(job_id);
    core::release_free_memory();
    release_slot();
  });
}

void release_slot() {
  std::vector<std::string> next;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    if (g_running > 0) --g_running;
    // Claims the slots before the threads exist, so that a job submitted in between cannot take
    // the same one. With a limit of 2 and 1 still running, one job leaves the line.
    while (g_running < settings().MAX_ANALYSES && !g_line.empty()) {
      next.push_back(g_line.front());
      g_line.pop_front();
      ++g_running;
    }
    if (!next.empty()) renumber_line();
  }
  for (const auto& id : next) launch(id);
}

}  // namespace

void _schedule_analysis(const std::string& job_id) {
  bool start_now = false;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(job_id);
    if (it == reg._jobs.end()) return;
    const std::size_t limit = settings().MAX_ANALYSES;
    if (g_running < limit) {
      ++g_running;
      start_now = true;
    } else {
      // The place is the length after the push: with two jobs already waiting, this one is number
      // 3.
      g_line.push_back(job_id);
      std::size_t place = g_line.size();
      it->second.phase = queued_phase(place);
      _append_log(job_id, "Waiting for a free analysis slot (" + std::to_string(limit) +
                              " at once): number " + std::to_string(place) + " in line.");
      core::log::info("Job " + job_id + " queued: number " + std::to_string(place) + " in line, " +
                      std::to_string(g_running) + " of " + std::to_string(limit) + " analyses running");
    }
  }
  if (start_now) launch(job_id);
}

bool _cancel_waiting(HighlightJob& job) {
  auto found = std::find(g_line.begin(), g_line.end(), job.job_id);
  if (found == g_line.end()) return false;
  g_line.erase(found);
  // Everyone behind the removed job moves up: number 3 becomes number 2.
  renumber_line();
  job.status = "cancelled";
  job.phase = "Cancelled";
  _append_log(job.job_id, "Analysis cancelled.");
  core::log::info("Job " + job.job_id + " cancelled while queued");
  return true;
}

std::size_t _waiting_count() {
  auto& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg._lock);
  return g_line.size();
}

std::size_t _running_count() {
  auto& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg._lock);
  return g_running;
}

}  // namespace trovik::highlights
