#pragma once
// Registering analysis jobs and running their workers.
#include <string>

namespace trovik::highlights {

// Registers a queued job and starts its worker thread; returns the job id.
std::string _start_job(const std::string& source_path, const std::string& player_name, const std::string& filename,
                       const std::string& initial_log, const std::string& job_id = "",
                       const std::string& work_dir = "");
// The analysis worker of one job.
void _run_analysis(const std::string& job_id);
// Sets every job's and render's cancel flag (at shutdown).
void cancel_all_jobs();
// True while some job's analysis or render still runs.
bool any_job_active();

}  // namespace trovik::highlights
