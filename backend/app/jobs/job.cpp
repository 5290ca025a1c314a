/*
 * Keeps a job's record consistent and turns it into the views that are sent out. The status view
 * exists twice, as a Json value and as text, and both are put together from the same head and tail
 * around the result. Setting a result also prepares its text and its thumbnail, so that later
 * views need not work them out again. The directory's users are counted here too, which lets a
 * removal wait for the last of them.
 */
#include "app/jobs/job.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "app/core/numbers.hpp"
#include "app/core/text.hpp"
#include "app/jobs/job_directory.hpp"
#include "app/jobs/steps.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"

namespace trovik::jobs {

std::string_view status_name(JobStatus status) {
  switch (status) {
    case JobStatus::Queued: return "queued";
    case JobStatus::Processing: return "processing";
    case JobStatus::Done: return "done";
    case JobStatus::Error: return "error";
    case JobStatus::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enum, since each state returns above.
  return "error";
}

bool is_running(JobStatus status) { return status == JobStatus::Queued || status == JobStatus::Processing; }

// A job whose analysis is done is active again while its render is queued or processing.
bool HighlightJob::active() const { return is_running(status) || (render && is_running(render->status)); }

void HighlightJob::set_result(bgmi::AnalysisResult value) {
  // Serialised before the value is moved from on the next line.
  std::string text = core::dump_compact(value.to_json());
  set_result(std::move(value), std::move(text));
}

void HighlightJob::set_result(bgmi::AnalysisResult value, std::string text) {
  result = std::move(value);
  result_text = std::make_shared<const std::string>(std::move(text));
  // Points into the stored result, so it is taken only after the assignment above.
  const bgmi::EventCandidate* first = result->earliest();
  thumbnail_candidate = first ? Json(bgmi::id_as_written(*first)) : Json(nullptr);
}

std::string stamp(const std::string& message) {
  std::time_t now = std::time(nullptr);
  // localtime_r fills this local value, so threads that stamp lines at once share no buffer.
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(buf) + "  " + message;
}

void append_line(std::deque<std::string>& logs, const std::string& message, size_t keep) {
  std::string line = stamp(message);
  // Only the last line is compared: A, B, A within one second keeps all three.
  if (!logs.empty() && logs.back() == line) return;
  logs.push_back(std::move(line));
  while (logs.size() > keep) logs.pop_front();
}

// For example 1.2 becomes 1.0 and 0.123456 becomes 0.1235.
double progress_value(double progress) { return core::round_half_even(core::clamp(progress, 0.0, 1.0), 4); }

double now_seconds() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json lines(const std::deque<std::string>& logs) {
  Json out = Json::array();
  for (const auto& l : logs) out.push_back(l);
  return out;
}

// The status view is the keys before `result`, the result, and the keys after it.
Json view_head(const HighlightJob& job) {
  Json head = Json::object();
  head["job_id"] = job.job_id;
  head["status"] = status_name(job.status);
  head["progress"] = job.progress;
  head["phase"] = job.phase;
  head["logs"] = lines(job.logs);
  head["ign"] = job.ign;
  head["filename"] = job.filename;
  return head;
}

Json seconds_or_null(const std::optional<double>& seconds) { return seconds ? Json(*seconds) : Json(nullptr); }

// Adds the render only when there is one; the other keys are present in every tail, which
// public_job_text relies on.
Json view_tail(const HighlightJob& job) {
  Json tail = Json::object();
  tail["error"] = optional_text(job.error);
  tail["created_at"] = job.created_at;
  tail["step"] = analysis_step(job.phase);
  tail["time_left"] = seconds_or_null(analysis_time_left(job, std::chrono::steady_clock::now()));
  if (job.render) tail["render"] = render_view(*job.render);
  return tail;
}

}  // namespace

std::optional<double> analysis_time_left(const HighlightJob& job, std::chrono::steady_clock::time_point now) {
  // Done tells 0; queued, failed and cancelled jobs tell no value.
  if (job.status == JobStatus::Done) return 0.0;
  if (job.status != JobStatus::Processing) return std::nullopt;
  return job.pace.time_left(now);
}

std::optional<double> render_time_left(const MontageRender& render, std::chrono::steady_clock::time_point now) {
  // A render that is not processing tells its stored value, which may be none.
  if (render.status != JobStatus::Processing) return render.time_left;
  return render.pace.time_left(now);
}

Json render_view(const MontageRender& render) {
  Json view = Json::object();
  view["status"] = status_name(render.status);
  view["progress"] = render.progress;
  view["phase"] = render.phase;
  view["logs"] = lines(render.logs);
  view["error"] = optional_text(render.error);
  view["filename"] = render.filename;
  view["montage_id"] = render.id;
  view["plan"] = render.plan;
  view["time_left"] = seconds_or_null(render_time_left(render, std::chrono::steady_clock::now()));
  return view;
}

Json public_job(const HighlightJob& job) {
  Json view = view_head(job);
  view["result"] = job.result ? job.result->to_json() : Json(nullptr);
  Json tail = view_tail(job);
  for (auto& [key, value] : tail.items()) view[key] = value;
  return view;
}

// Joins two serialised objects without parsing them. A head {"job_id":"a"} loses its closing
// brace, gains ,"result":null and a comma, then takes the tail from its second character on, which
// gives {"job_id":"a","result":null,"error":null and so on. The keys must stay the same as in
// public_job.
std::string public_job_text(const HighlightJob& job) {
  std::string text = core::dump_compact(view_head(job));
  text.pop_back();  // the closing brace
  text += ",\"result\":";
  text += job.result_text ? *job.result_text : job.result ? core::dump_compact(job.result->to_json()) : "null";
  text += ",";
  std::string rest = core::dump_compact(view_tail(job));
  // Position 1 skips the tail's opening brace; an empty tail would leave a stray comma.
  text.append(rest, 1, std::string::npos);
  return text;
}

void DirectoryUsers::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++inside_;
}

void DirectoryUsers::leave() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out under the lock but run after it is released, so a slow removal does not block
    // the mutex and a callback may use this object again.
    if (--inside_ == 0) ready.swap(waiting_);
  }
  for (auto& then : ready) then();
}

void DirectoryUsers::when_idle(std::function<void()> then) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inside_ > 0) {
      waiting_.push_back(std::move(then));
      return;
    }
  }
  then();
}

HighlightJob new_job(const std::string& job_id, std::shared_ptr<JobDirectory> directory,
                     const std::string& source_path, SourceKind kind, const std::string& player_name,
                     const std::string& filename, const std::string& initial_log) {
  HighlightJob job;
  job.job_id = job_id;
  // Read before the directory is moved from on the next line.
  job.work_dir = directory->path().string();
  job.directory_claim = std::move(directory);
  job.logs.push_back(stamp(initial_log));
  job.ign = core::first_chars(player_name, 64);
  job.filename = core::first_chars(filename, 255);
  job.source_path = source_path;
  job.source_kind = kind;
  job.created_at = now_seconds();
  return job;
}

std::string queued_phase(std::size_t place) { return "Queued: number " + std::to_string(place) + " in line"; }

std::string elapsed_text(std::chrono::steady_clock::time_point start) {
  return core::format_fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1) + " s";
}

// Divides by 1024 twice: 1572864 bytes give "1.5".
std::string megabytes(std::uint64_t bytes) {
  return core::format_fixed(static_cast<double>(bytes) / 1024.0 / 1024.0, 1);
}

}  // namespace trovik::jobs
