// Submission of analysis jobs (local file or upload) and the analysis worker.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/ids.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/core/text.hpp"
#include "app/routes/highlights/analysis_jobs.hpp"
#include "app/routes/highlights/analysis_queue.hpp"
#include "app/routes/highlights/frame_workers.hpp"
#include "app/routes/highlights/handlers.hpp"
#include "app/routes/highlights/job_common.hpp"
#include "app/routes/highlights/local_source.hpp"
#include "app/routes/highlights/job_file.hpp"
#include "app/routes/highlights/registry.hpp"
#include "app/routes/highlights/settings.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"

namespace trovik::highlights {

namespace fs = std::filesystem;
using core::InvalidInput;
using http::Request;
using http::Response;

namespace {

// Binary megabytes with one decimal: 1572864 bytes give "1.5".
std::string megabytes(std::uint64_t bytes) {
  return core::format_fixed(static_cast<double>(bytes) / 1024.0 / 1024.0, 1);
}

// The final component of a file name as the user gave it ("a/b/clip.mp4" → "clip.mp4").
std::string final_component(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Trailing slashes are gone by now, so "a/b/" yields "b". A lone "/" keeps its slash and yields
  // an empty name, as "." does.
  auto slash = name.find_last_of('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  return last == "." ? std::string() : last;
}

const char* const UPLOAD_TOO_LARGE = "The gameplay video exceeds the 50 GB local upload limit.";

class UploadJobSink;

// Uploads still arriving. The process ends without destructors, so shutdown removes them.
std::mutex g_uploads_mutex;
// Plain pointers that own nothing: a sink enters in its constructor and leaves in its destructor,
// both under g_uploads_mutex.
std::set<UploadJobSink*> g_uploads;

// Writes an upload into the job directory as it arrives; removes the directory on failure.
class UploadJobSink : public http::UploadSink {
 public:
  UploadJobSink(std::string job_id, fs::path work_dir, fs::path file, int fd, std::string player,
                std::string filename)
      : job_id_(std::move(job_id)), work_dir_(std::move(work_dir)), file_(std::move(file)), fd_(fd),
        player_(std::move(player)), filename_(std::move(filename)) {
    std::lock_guard<std::mutex> lock(g_uploads_mutex);
    g_uploads.insert(this);
  }

  ~UploadJobSink() override {
    {
      // Leaves the set before any cleanup, so that shutdown, which walks the set under the same
      // mutex, cannot reach a sink that is being destroyed.
      std::lock_guard<std::mutex> lock(g_uploads_mutex);
      g_uploads.erase(this);
    }
    if (!done_) abort();
  }

  // At shutdown: an upload that has not become a job leaves nothing behind.
  void abandon() noexcept {
    if (!done_) abort();
  }

  void write(std::string_view chunk) override {
    if (chunk.empty()) return;
    // Counts the bytes that really arrive, because the request may carry no content length. The
    // limit is tested before writing, so the chunk that crosses it never reaches the disk.
    count_ += chunk.size();
    if (count_ > MAX_UPLOAD_BYTES) throw InvalidInput(413, UPLOAD_TOO_LARGE);
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
      // A write may take only part of the chunk, so the loop moves on by what was accepted; an
      // interrupted call is simply repeated.
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "Cannot write the upload");
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  // Turns the complete upload into a job. The file is closed first because a close can still
  // report a failed write, and an empty file is refused before anything is registered.
  Response finish() override {
    int fd = fd_;
    // Cleared before the close, so that abort() does not close the same descriptor number a second
    // time.
    fd_ = -1;
    if (::close(fd) != 0) {
      int e = errno;
      abort();
      throw std::system_error(e, std::generic_category(), "Cannot write the upload");
    }
    if (count_ == 0) {
      abort();
      throw InvalidInput(422, "The uploaded video is empty.");
    }
    // From here the directory belongs to the job. Setting the flag before registration keeps the
    // destructor and abandon() from deleting the source of a job that is already known.
    done_ = true;
    std::string id;
    try {
      id = _start_job(file_.string(), player_, filename_, "Uploaded " + megabytes(count_) + " MB. Preparing BGMI scan.",
                      job_id_, work_dir_.string());
    } catch (...) {
      // No job came of it, so the directory is the sink's again and is removed before the error
      // goes on.
      done_ = false;
      abort();
      throw;
    }
    Response r = Response::json(Json{{"job_id", id}});
    r.set_header("X-Highlight-Job-Id", id);
    return r;
  }

  // Closes the file if it is still open and removes the whole job directory. It ends by setting
  // done_, so the destructor does not repeat the removal after an explicit abort.
  void abort() noexcept override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    core::remove_quietly(work_dir_);
    done_ = true;
  }

 private:
  std::string job_id_;
  fs::path work_dir_;
  fs::path file_;
  int fd_;
  std::string player_;
  std::string filename_;
  std::uint64_t count_ = 0;
  bool done_ = false;
};

// Shared ending of a failed analysis: the state changes first, then the job's own log and the
// console get the message, the latter with the elapsed time.
void fail_analysis(const std::string& job_id, const std::string& message, const std::string& took) {
  JobUpdate failed;
  failed.status = "error";
  failed.phase = "Analysis failed";
  failed.error = std::optional<std::string>(message);
  _set_job(job_id, failed);
  _append_log(job_id, "Error: " + message);
  core::log::warning("Job " + job_id + " failed after " + took + ": " + message);
}

}  // namespace

// Both ways of submitting meet here. An upload passes the id and directory it already made; a
// local file leaves them empty and gets a new id and a directory of that name under the work root.
// The directory exists before the job is visible in the registry.
std::string _start_job(const std::string& source_path, const std::string& player_name, const std::string& filename,
                       const std::string& initial_log, const std::string& job_id, const std::string& work_dir) {
  std::string id = job_id.empty() ? core::new_job_id() : job_id;
  fs::path dir = work_dir.empty() ? settings().WORK_ROOT / id : fs::path(work_dir);
  fs::create_directories(dir);

  HighlightJob job;
  job.job_id = id;
  job.logs.push_back(_stamp(initial_log));
  job.ign = core::first_chars(player_name, 64);
  job.filename = core::first_chars(filename, 255);
  job.source_path = source_path;
  job.work_dir = dir.string();
  job.created_at = _now();
  // Kept for the log line below, since the job itself is moved into the registry.
  std::string name = job.filename;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    reg._jobs.emplace(id, std::move(job));
  }
  core::log::info("Job " + id + " created: " + name);
  // Must follow the registration: _schedule_analysis() quietly returns for an id it cannot find,
  // and the job would never run.
  _schedule_analysis(id);
  return id;
}

// Runs on the job's own thread. It copies its inputs under the lock and then works without it, so
// requests are served during a long scan. Each outcome, whether done, cancelled or failed, is
// written back through _set_job(), and exceptions end here as a failed job instead of leaving the
// thread.
void _run_analysis(const std::string& job_id) {
  std::string source_path, work_dir, filename, ign;
  double created_at = 0.0;
  core::CancelEventPtr cancel;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(job_id);
    // The job can be gone by the time the thread gets here; there is then nothing to update.
    if (it == reg._jobs.end()) return;
    source_path = it->second.source_path;
    work_dir = it->second.work_dir;
    filename = it->second.filename;
    ign = it->second.ign;
    created_at = it->second.created_at;
    cancel = it->second.cancel_event;
  }
  JobUpdate starting;
  starting.status = "processing";
  starting.phase = "Starting BGMI scan";
  _set_job(job_id, starting);
  _append_log(job_id, "BGMI owned-event analysis started.");
  core::log::info("Job " + job_id + ": Starting BGMI scan");
  const auto started = std::chrono::steady_clock::now();
  auto took = [&started] { return elapsed_text(started); };
  try {
    Json result = bgmi::analyze_bgmi_video(source_path, settings().MODEL_PATH.string(), _analysis_progress(job_id),
                                           *cancel);
    // A result that returns after the flag was set is dropped: no analysis.json is written and the
    // job ends "cancelled".
    if (cancel->is_set()) {
      JobUpdate cancelled;
      cancelled.status = "cancelled";
      cancelled.phase = "Cancelled";
      _set_job(job_id, cancelled);
      _append_log(job_id, "Analysis cancelled.");
      core::log::info("Job " + job_id + " cancelled after " + took());
      return;
    }
    // Written before the job is shown as done. If the write throws, the job ends in "error", so a
    // job marked done here has its file on disk.
    write_job_file(work_dir, filename, ign, result, source_path, created_at);
    size_t count = 0;
    // Counted before the result is moved into the update below; a result without a candidates
    // array counts as 0.
    if (result.is_object() && result.contains("candidates") && result["candidates"].is_array()) {
      count = result["candidates"].size();
    }
    JobUpdate done;
    done.status = "done";
    done.progress = 1.0;
    done.phase = "Analysis complete";
    done.result = std::move(result);
    _set_job(job_id, done);
    _append_log(job_id,
                "Analysis complete: " + std::to_string(count) + " visual candidates returned for ownership verification.");
    core::log::info("Job " + job_id + " done in " + took() + ": " + std::to_string(count) + " candidates");
  } catch (const std::exception& e) {
    fail_analysis(job_id, core::utf8_sanitize(e.what()), took());
  } catch (...) {
    fail_analysis(job_id, "Unknown error", took());
  }
}

void cancel_all_jobs() {
  auto& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg._lock);
  for (auto& [id, job] : reg._jobs) {
    job.cancel_event->set();
    if (job.render) job.render->cancel_event->set();
    // A waiting job has no thread that could notice its flag, so it is ended here. That also
    // empties the line, and slots freed during shutdown start nothing new.
    if (job.status == "queued") _cancel_waiting(job);
  }
}

// Uploads go first so that they leave no directories behind, then frame requests, then analyses
// and renders. The wait checks every 20 ms and gives up at the deadline, even if work is still
// running.
void shutdown_jobs(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(g_uploads_mutex);
    for (UploadJobSink* upload : g_uploads) upload->abandon();
  }
  frame_workers().shutdown();
  cancel_all_jobs();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while ((any_job_active() || frame_workers().running() > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool any_job_active() {
  auto& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg._lock);
  for (const auto& [id, job] : reg._jobs)
    if (_job_active(job)) return true;
  return false;
}

// The file is used where it lies; its size serves only the log line. With no id or directory
// passed, _start_job() makes both.
Response start_local_analysis(Request& request) {
  auto [source, size] = _validated_local_source(request.body["source_path"].get<std::string>());
  std::string name = source.filename().string();
  std::string id = _start_job(source.string(), core::trim(request.body["ign"].get<std::string>()), name,
                              "Opened " + name + " in place (" + megabytes(size) + " MB). No gameplay was uploaded.");
  return Response::json(Json{{"job_id", id}});
}

// Checks everything known from the query and headers before a directory or file is created, so a
// refused upload leaves nothing on disk. The returned sink then receives the body and registers
// the job in finish().
http::UploadStart start_analysis(Request& request) {
  std::string player = core::trim(request.query["ign"].get<std::string>());
  if (core::char_count(player) < 3) {
    throw InvalidInput(422, "Enter your BGMI player name so clips can be limited to your own events.");
  }
  std::string raw_name = request.query["filename"].get<std::string>();
  std::string filename = core::first_chars(final_component(raw_name.empty() ? "gameplay.mp4" : raw_name), 255);
  std::string extension = core::video_extension(filename);
  if (!allowed_video_extension(extension)) {
    throw InvalidInput(415, "Upload an MP4, MOV, MKV, WebM, AVI, or M4V gameplay video.");
  }
  if (auto length = request.header("content-length")) {
    std::string text = core::trim(*length);
    if (!text.empty()) {
      bool digits = text.find_first_not_of("0123456789") == std::string::npos;
      if (!digits) throw InvalidInput(400, "The upload has an invalid content length.");
      // Nineteen digits are at most 9999999999999999999, which fits 64 bits, so stoull cannot
      // overflow; longer text is refused without being parsed.
      if (text.size() > 19 || std::stoull(text) > MAX_UPLOAD_BYTES) {
        throw InvalidInput(413, UPLOAD_TOO_LARGE);
      }
    }
  }
  std::string job_id = core::new_job_id();
  fs::path work_dir = settings().WORK_ROOT / job_id;
  // The parent is made separately because create_directory() then reports false for an existing
  // job directory. An id that is already in use is thus an error and never shares or overwrites
  // another job's files.
  if (work_dir.has_parent_path()) fs::create_directories(work_dir.parent_path());
  if (!fs::create_directory(work_dir)) {
    throw std::system_error(EEXIST, std::generic_category(), "Job directory already exists: " + work_dir.string());
  }
  fs::path file = work_dir / ("source" + extension);
  // O_EXCL insists on a new file, and O_CLOEXEC keeps the descriptor out of child programs started
  // while the upload is arriving.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    core::remove_quietly(work_dir);
    throw std::system_error(e, std::generic_category(), "Cannot create " + file.string());
  }
  http::UploadStart start;
  // The sink takes over the descriptor and the directory; from here its abort() does the cleanup
  // that was done by hand above.
  start.sink = std::make_unique<UploadJobSink>(job_id, work_dir, file, fd, player, filename);
  return start;
}

}  // namespace trovik::highlights
