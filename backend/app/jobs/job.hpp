#pragma once
// A job as the service keeps it: its analysis, its result and its montage render.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/source_file.hpp"
#include "app/jobs/progress_pace.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"

namespace trovik::jobs {

using core::Json;
class JobDirectory;

// A job directory holds the uploaded source ("source" + extension), analysis.json, FRAMES_DIR
// with the preview stills and MONTAGE_DIR with the montage outputs.
inline constexpr const char* FRAMES_DIR = "frames";
inline constexpr const char* MONTAGE_DIR = "montage";
inline constexpr const char* JOB_FILE = "analysis.json";

inline constexpr size_t JOB_LOG_LINES = 120;
inline constexpr size_t RENDER_LOG_LINES = 80;

// The states of an analysis and of a render.
enum class JobStatus { Queued, Processing, Done, Error, Cancelled };

// "queued", "processing", "done", "error", "cancelled": the documents' words.
std::string_view status_name(JobStatus status);
// Every status, in the order above.
inline constexpr JobStatus ALL_STATUSES[] = {JobStatus::Queued, JobStatus::Processing, JobStatus::Done,
                                             JobStatus::Error, JobStatus::Cancelled};
// Queued or processing.
bool is_running(JobStatus status);

// Work that reads or writes a job's directory besides the job's own workers: preview frames,
// reviews and montages. A delete removes the directory only once every such piece of work has
// left it, so nothing is ever written into (or recreates) the directory of a deleted job.
class DirectoryUsers {
 public:
  // Called while the job is registered: once a delete has taken the job out of the registry,
  // nothing can enter any more.
  void enter();
  void leave();
  // Runs then() once nobody is inside: at once, or on the thread of the last leave().
  void when_idle(std::function<void()> then);

 private:
  std::mutex mutex_;
  int inside_ = 0;
  std::vector<std::function<void()>> waiting_;
};

// One user of a job's directory for as long as it lives; entered while the job is registered.
class DirectoryHold {
 public:
  explicit DirectoryHold(std::shared_ptr<DirectoryUsers> users) : users_(std::move(users)) { users_->enter(); }
  ~DirectoryHold() { users_->leave(); }
  DirectoryHold(const DirectoryHold&) = delete;
  DirectoryHold& operator=(const DirectoryHold&) = delete;

 private:
  std::shared_ptr<DirectoryUsers> users_;
};

struct MontageRender {
  std::string id;  // the montage's id: its directory under the job's montage directory
  std::string title;
  Json settings = Json::object();
  // The clips as rendered, after merging: [{start, end, ids}].
  Json plan = Json::array();
  double created_at = 0.0;
  JobStatus status = JobStatus::Processing;
  double progress = 0.0;
  std::string phase = "Preparing montage";
  std::deque<std::string> logs;
  std::optional<std::string> error;
  std::string filename;
  std::string output_path;
  core::CancelEventPtr cancel_event = core::make_cancel_event();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Seconds left of a finished render (0); while it runs, the view tells it from the pace.
  std::optional<double> time_left;
  ProgressPace pace;
};

// Where a job's source came from: the user's own file, read in place, or an upload kept in the
// job's directory.
enum class SourceKind { LocalFile, Upload };

struct HighlightJob {
  std::string job_id;
  // Finished montages kept in the job's directory.
  std::size_t montage_count = 0;
  JobStatus status = JobStatus::Queued;
  double progress = 0.0;
  std::string phase = "Source ready";
  std::deque<std::string> logs;
  std::string ign;
  std::string filename;
  std::string source_path;
  // The file the job was made from; every later use of the source checks it is still that file
  // (no value: the service's own upload).
  std::optional<core::FileIdentity> source_identity;
  SourceKind source_kind = SourceKind::LocalFile;
  std::string work_dir;
  core::CancelEventPtr cancel_event = core::make_cancel_event();
  // The analysis's result: no value until the job is done (or restored, or taken back).
  std::optional<bgmi::AnalysisResult> result;
  std::optional<std::string> error;
  double created_at = 0.0;
  // The analysis' recent progress, for the time left its view tells.
  ProgressPace pace;
  std::optional<MontageRender> render;
  std::shared_ptr<DirectoryUsers> directory_users = std::make_shared<DirectoryUsers>();
  // This process's claim on the job's directory (job_directory.hpp), held for as long as the job
  // is registered (made, restored or taken back) and until a delete has removed the directory.
  std::shared_ptr<JobDirectory> directory_claim;
  // Held from reading the result to writing analysis.json when the result changes, so that two
  // changes of one job never interleave.
  std::shared_ptr<std::mutex> document_lock = std::make_shared<std::mutex>();
  // The result as compact JSON, made once when the result is set: the status is polled often and
  // the result changes rarely.
  std::shared_ptr<const std::string> result_text;

  // The earliest candidate, whose frame pictures the job in the list (null when none); kept by
  // set_result, so listing never walks the candidates.
  Json thumbnail_candidate = nullptr;
  void set_result(bgmi::AnalysisResult value);
  // The same with the result's compact JSON made already (outside the registry's lock).
  void set_result(bgmi::AnalysisResult value, std::string text);
  // While its analysis or its render is queued or processing.
  bool active() const;
};

// A queued job as an analysis of a new source starts it, with its first log line.
HighlightJob new_job(const std::string& job_id, std::shared_ptr<JobDirectory> directory,
                     const std::string& source_path, SourceKind kind, const std::string& player_name,
                     const std::string& filename, const std::string& initial_log);

// "Queued: number N in line", the phase of a job or render waiting for its turn.
std::string queued_phase(std::size_t place);
// Seconds since start, as the logs say them ("12.3 s").
std::string elapsed_text(std::chrono::steady_clock::time_point start);
// Bytes as megabytes with one decimal.
std::string megabytes(std::uint64_t bytes);

// "HH:MM:SS  message" in local time.
std::string stamp(const std::string& message);
// Appends a stamped line, keeping at most `keep` lines; the same line twice in a row (within one
// second) is written once.
void append_line(std::deque<std::string>& logs, const std::string& message, size_t keep);
// Progress clamped to 0..1 and rounded to 4 decimals.
double progress_value(double progress);
// Seconds since the epoch, with fraction.
double now_seconds();

// The status view and the render view of the documents.
Json public_job(const HighlightJob& job);
// The same status view as compact JSON text, reusing the job's serialised result.
std::string public_job_text(const HighlightJob& job);
Json render_view(const MontageRender& render);
// Seconds left of a running analysis (0 once done), from the pace of its recent progress; no value
// while it cannot be told.
std::optional<double> analysis_time_left(const HighlightJob& job, std::chrono::steady_clock::time_point now);
std::optional<double> render_time_left(const MontageRender& render, std::chrono::steady_clock::time_point now);

}  // namespace trovik::jobs
