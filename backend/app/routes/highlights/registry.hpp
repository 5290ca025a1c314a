#pragma once
// The in-memory job registry: job records, their render records, time-stamped logs, the
// progress adapters and the status view.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/progress.hpp"

namespace trovik::highlights {

using core::Json;

// A job directory holds the uploaded source ("source" + extension), analysis.json, FRAMES_DIR
// with the preview stills and MONTAGE_DIR with the montage outputs.
inline constexpr const char* FRAMES_DIR = "frames";
inline constexpr const char* MONTAGE_DIR = "montage";

inline constexpr size_t JOB_LOG_LINES = 120;
inline constexpr size_t RENDER_LOG_LINES = 80;

// Work that writes into a job's directory besides the job's own workers: preview frames. A
// delete removes the directory only once every such piece of work has left it, so nothing is
// ever written into (or recreates) the directory of a deleted job.
class DirectoryUsers {
 public:
  // Called under the registry lock while the job is registered: once the delete route has
  // taken the job out of the registry, nothing can enter any more.
  void enter();
  void leave();
  // Runs then() once nobody is inside: at once, or on the thread of the last leave().
  void when_idle(std::function<void()> then);

 private:
  std::mutex mutex_;
  int inside_ = 0;
  std::vector<std::function<void()>> waiting_;
};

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
  std::shared_ptr<DirectoryUsers> directory_users = std::make_shared<DirectoryUsers>();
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
