#pragma once
// Registering analysis jobs and running their workers.
#include <chrono>
#include <string>

namespace trovik::highlights {

// Registers a queued job and starts its worker thread; returns the job id.
std::string _start_job(const std::string& source_path, const std::string& player_name, const std::string& filename,
                       const std::string& initial_log, const std::string& job_id = "",
                       const std::string& work_dir = "");
// The analysis worker of one job.
void _run_analysis(const std::string& job_id);
// Sets every job's and render's cancel flag and ends the jobs waiting in line (at shutdown).
void cancel_all_jobs();
// At shutdown: removes the directories of uploads still arriving, drops queued frame requests,
// cancels every analysis, render and frame extraction, and waits at most the given time for
// them to end and reap their children.
void shutdown_jobs(std::chrono::milliseconds limit);
// True while some job's analysis or render still runs.
bool any_job_active();

}  // namespace trovik::highlights
