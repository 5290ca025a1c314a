/*
 * Holds the jobs of the whole process in one registry and gives worker threads and routes their
 * ways to update and show them. Progress callbacks find a job by id under the registry's recursive
 * mutex and drop the update when the job has gone. The view functions take no lock themselves, so
 * a caller showing a shared job must hold it. DirectoryUsers stands apart, with its own mutex, and
 * postpones actions until nobody is inside.
 */
#include "app/routes/highlights/registry.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "app/core/log.hpp"
#include "app/core/numbers.hpp"

namespace trovik::highlights {

// A function-local static is built on the first call, and the language makes that safe when
// several threads call at once.
JobRegistry& registry() {
  static JobRegistry instance;
  return instance;
}

// Gives lines such as "14:03:09  Ready". localtime_r fills a local struct, so threads stamping at
// the same time don't share a buffer.
std::string _stamp(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(buf) + "  " + message;
}

double _now() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// Clamps before rounding: 1.2 becomes 1.0 and 0.123456 becomes 0.1235.
double _progress_value(double progress) { return core::round_half_even(core::clamp(progress, 0.0, 1.0), 4); }

// Fields left unset keep their values. The result goes through set_result so that its stored text
// changes with it.
void _set_job(const std::string& job_id, const JobUpdate& fields) {
  auto& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg._lock);
  auto it = reg._jobs.find(job_id);
  if (it == reg._jobs.end()) return;
  HighlightJob& job = it->second;
  if (fields.status) job.status = *fields.status;
  if (fields.progress) job.progress = *fields.progress;
  if (fields.phase) job.phase = *fields.phase;
  if (fields.result) job.set_result(*fields.result);
  if (fields.error) job.error = *fields.error;
}

void _append_log(const std::string& job_id, const std::string& message) {
  auto& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg._lock);
  auto it = reg._jobs.find(job_id);
  if (it == reg._jobs.end()) return;
  auto& logs = it->second.logs;
  std::string line = _stamp(message);
  // The time stamp is part of the comparison, so a repeated message is dropped within the same
  // second and kept in a later one.
  if (!logs.empty() && logs.back() == line) return;
  logs.push_back(std::move(line));
  while (logs.size() > JOB_LOG_LINES) logs.pop_front();
}

core::ProgressCallback _analysis_progress(const std::string& job_id) {
  // Held by shared pointer because the callback may be copied: the copies then agree on the last
  // phase, and the lambda can change it without being mutable.
  auto last_phase = std::make_shared<std::string>();
  return [job_id, last_phase](double progress, const std::string& phase, const std::optional<std::string>& line) {
    JobUpdate update;
    update.progress = _progress_value(progress);
    update.phase = phase;
    _set_job(job_id, update);
    if (line && !line->empty()) {
      // A given line takes the place of the phase in the job's log. Without one, the phase is
      // logged when it changes, so three reports of the same phase add one entry.
      _append_log(job_id, *line);
    } else if (phase != *last_phase) {
      _append_log(job_id, phase);
    }
    if (phase != *last_phase) core::log::info("Job " + job_id + ": " + phase);
    *last_phase = phase;
  };
}

// Unlike the analysis callback, this logs no phase changes, just the lines it is given. It leaves
// the status alone; the render thread sets that at the end.
core::ProgressCallback _render_progress(const std::string& job_id) {
  return [job_id](double progress, const std::string& phase, const std::optional<std::string>& line) {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(job_id);
    if (it == reg._jobs.end() || !it->second.render) return;
    MontageRender& render = *it->second.render;
    render.progress = _progress_value(progress);
    render.phase = phase;
    if (line && !line->empty()) {
      render.logs.push_back(_stamp(*line));
      while (render.logs.size() > RENDER_LOG_LINES) render.logs.pop_front();
    }
  };
}

namespace {
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json lines(const std::deque<std::string>& logs) {
  Json out = Json::array();
  for (const auto& l : logs) out.push_back(l);
  return out;
}
}  // namespace

Json _render_view(const MontageRender& render) {
  Json view = Json::object();
  view["status"] = render.status;
  view["progress"] = render.progress;
  view["phase"] = render.phase;
  view["logs"] = lines(render.logs);
  view["error"] = optional_text(render.error);
  view["filename"] = render.filename;
  return view;
}

namespace {

// The status view is the keys before `result`, the result, and the keys after it.
Json view_head(const HighlightJob& job) {
  Json head = Json::object();
  head["job_id"] = job.job_id;
  head["status"] = job.status;
  head["progress"] = job.progress;
  head["phase"] = job.phase;
  head["logs"] = lines(job.logs);
  head["ign"] = job.ign;
  head["filename"] = job.filename;
  return head;
}

Json view_tail(const HighlightJob& job) {
  Json tail = Json::object();
  tail["error"] = optional_text(job.error);
  tail["created_at"] = job.created_at;
  // The key is absent, not null, until a montage has been started.
  if (job.render) tail["render"] = _render_view(*job.render);
  return tail;
}

}  // namespace

// Takes its keys from the same two helpers as _public_job_text, so a key added to either helper
// appears in both forms.
Json _public_job(const HighlightJob& job) {
  Json view = view_head(job);
  view["result"] = job.result;
  Json tail = view_tail(job);
  for (auto& [key, value] : tail.items()) view[key] = value;
  return view;
}

// Serialises the result once, so that later status requests can reuse the text. Assigning result
// directly would leave the old text in use.
void HighlightJob::set_result(Json value) {
  result = std::move(value);
  result_text = std::make_shared<const std::string>(core::dump_compact(result));
}

// Joins three pieces of JSON text so that a large result is not serialised per request: the head
// without its closing brace, the stored result, and the tail from its second character, past the
// opening brace. The commas are right because head and tail are never empty: {"job_id":...
// ,"result":... ,"error":...}.
std::string _public_job_text(const HighlightJob& job) {
  std::string text = core::dump_compact(view_head(job));
  text.pop_back();  // the closing brace
  text += ",\"result\":";
  text += job.result_text ? *job.result_text : core::dump_compact(job.result);
  text += ",";
  std::string rest = core::dump_compact(view_tail(job));
  text.append(rest, 1, std::string::npos);
  return text;
}

void DirectoryUsers::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++inside_;
}

// The last one out takes the waiting actions under the lock and runs them after releasing it. The
// mutex is not recursive, so an action that called enter or when_idle under it would deadlock.
void DirectoryUsers::leave() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--inside_ == 0) ready.swap(waiting_);
  }
  for (auto& then : ready) then();
}

// Runs the action at once on the caller's thread when nobody is inside; otherwise it runs later,
// on the thread whose leave brings the count to 0.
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

bool _is_running(const std::string& status) { return status == "queued" || status == "processing"; }

// A job whose analysis is done still counts as active while its montage is queued or processing.
bool _job_active(const HighlightJob& job) {
  return _is_running(job.status) || (job.render && _is_running(job.render->status));
}

}  // namespace trovik::highlights
