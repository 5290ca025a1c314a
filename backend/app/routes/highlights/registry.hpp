#pragma once
// The in-memory job registry: job records, their render records, time-stamped logs, the
// progress adapters and the status view.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/progress.hpp"

namespace trovik::highlights {

using core::Json;

inline constexpr size_t JOB_LOG_LINES = 120;
inline constexpr size_t RENDER_LOG_LINES = 80;

struct MontageRender {
  std::string status = "processing";
  double progress = 0.0;
  std::string phase = "Preparing montage";
  std::deque<std::string> logs;
  std::optional<std::string> error;
  std::string filename;
  std::string output_path;
  core::CancelEventPtr cancel_event = core::make_cancel_event();
};

struct HighlightJob {
  std::string job_id;
  std::string status = "queued";
  double progress = 0.0;
  std::string phase = "Source ready";
  std::deque<std::string> logs;
  std::string ign;
  std::string filename;
  std::string source_path;
  std::string work_dir;
  core::CancelEventPtr cancel_event = core::make_cancel_event();
  Json result = nullptr;
  std::optional<std::string> error;
  double created_at = 0.0;
  std::optional<MontageRender> render;
  // The result as compact JSON, made once when the result is set: the status route is polled
  // often and the result never changes afterwards.
  std::shared_ptr<const std::string> result_text;

  void set_result(Json value);
};

struct JobRegistry {
  std::map<std::string, HighlightJob> _jobs;
  std::recursive_mutex _lock;
};

JobRegistry& registry();

// Fields that _set_job writes; unset members are left alone.
struct JobUpdate {
  std::optional<std::string> status;
  std::optional<double> progress;
  std::optional<std::string> phase;
  std::optional<Json> result;
  std::optional<std::optional<std::string>> error;
};

// "HH:MM:SS  message" in local time.
std::string _stamp(const std::string& message);
void _set_job(const std::string& job_id, const JobUpdate& fields);
void _append_log(const std::string& job_id, const std::string& message);
// The progress adapter of an analysis job.
core::ProgressCallback _analysis_progress(const std::string& job_id);
// The progress adapter of a job's current render.
core::ProgressCallback _render_progress(const std::string& job_id);
// Progress clamped to 0..1 and rounded to 4 decimals.
double _progress_value(double progress);
// The status view; the caller holds the lock.
Json _public_job(const HighlightJob& job);
// The same view as compact JSON text, reusing the job's serialised result.
std::string _public_job_text(const HighlightJob& job);
Json _render_view(const MontageRender& render);
// A job is active while its analysis or its render is queued or processing.
bool _is_running(const std::string& status);
bool _job_active(const HighlightJob& job);
// Seconds since the epoch, with fraction.
double _now();

}  // namespace trovik::highlights
