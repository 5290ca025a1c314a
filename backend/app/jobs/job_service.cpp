#include "app/jobs/job_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/ids.hpp"
#include "app/core/log.hpp"
#include "app/core/memory.hpp"
#include "app/core/numbers.hpp"
#include "app/core/text.hpp"
#include "app/core/threads.hpp"
#include "app/jobs/job_service_state.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/montages.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/review.hpp"
#include "app/jobs/saved_result.hpp"
#include "app/jobs/sources.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"
#include "app/services/bgmi_highlights/preview_decoder.hpp"
#include "app/services/bgmi_highlights/preview_frames.hpp"
#include "app/services/bgmi_highlights/signals.hpp"
#include "app/services/bgmi_highlights/source_probe.hpp"
#include "app/services/montage/output_names.hpp"
#include "app/services/montage/renderer.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;
using core::Refusal;

Engines Engines::real(bool preview_in_process) {
  Engines e;
  // What the analyses and renders learn about this machine, for the service's whole life.
  auto environment = std::make_shared<services::EngineEnvironment>();
  e.analyze = [environment](const std::string& source, const std::string& model,
                            const core::ProgressCallback& progress, const core::CancelEvent& cancel,
                            const std::string& player) {
    return bgmi::analyze_bgmi_video(source, model, progress, cancel, *environment, player);
  };
  e.render = [environment](const std::string& source, const std::string& output,
                           const std::vector<std::pair<double, double>>& clips, const core::ProgressCallback& progress,
                           const core::CancelEvent& cancel, const montage::MontageSettings& settings) {
    montage::render_montage(source, output, clips, progress, cancel, *environment, settings);
  };
  // One pool of open decoders for the service's preview frames, closed with the last copy.
  bgmi::PreviewDecoders::Limits limits;
  limits.in_process = preview_in_process;
  auto decoders = std::make_shared<bgmi::PreviewDecoders>(limits);
  e.frames = [decoders](const std::string& job_id, const std::string& source,
                        const std::vector<bgmi::PreviewFrame>& frames, const core::CancelEventPtr& cancel,
                        const std::string& log_label) {
    bgmi::FrameOptions options;
    options.cancel = cancel;
    options.log_label = log_label;
    bgmi::make_preview_frames(*decoders, job_id, source, frames, options);
  };
  e.strip = [decoders](const std::string& job_id, const std::string& source, const std::vector<double>& times,
                       const fs::path& scratch_dir, const core::CancelEventPtr& cancel, const std::string& log_label) {
    bgmi::FrameOptions options;
    options.cancel = cancel;
    options.log_label = log_label;
    return bgmi::make_preview_strip(*decoders, job_id, source, times, scratch_dir, options);
  };
  e.close_frames = [decoders](const std::string& job_id) { decoders->close(job_id); };
  e.holds_video = [](const core::SourceFile& source) { return bgmi::holds_video_stream(source); };
  return e;
}

namespace {

// What the system said when a file could not be written, as the user reads it.
[[noreturn]] void cannot_write(const std::string& what, const std::error_code& code) {
  throw Refusal(refusals::CANNOT_WRITE, {{"what", what}, {"reason", code.message()}});
}

// Runs a step that writes into the work root; a failure of the system becomes a refusal that
// says what could not be written and why.
template <class Step>
auto writing(const std::string& what, Step&& step) {
  try {
    return step();
  } catch (const std::filesystem::filesystem_error& e) {
    cannot_write(what, e.code());
  } catch (const std::system_error& e) {
    cannot_write(what, e.code());
  }
}

std::string megabytes(std::uint64_t bytes) {
  return core::format_fixed(static_cast<double>(bytes) / 1024.0 / 1024.0, 1);
}

std::string elapsed_text(std::chrono::steady_clock::time_point start) {
  return core::format_fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1) + " s";
}

// The final component of a file name as the user gave it ("a/b/clip.mp4" → "clip.mp4").
std::string final_component(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  auto slash = name.find_last_of('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  return last == "." ? std::string() : last;
}

// A preview still is some hundred kilobytes; a file far beyond that in the cache is no frame.
constexpr std::size_t MAX_FRAME_BYTES = 64 * 1024 * 1024;

std::string frame_file_name(double time_value) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "frame-%010lld.jpg", static_cast<long long>(core::round_to_int(time_value * 1000.0)));
  return buf;
}

// A candidate's time plus offset, kept within the video (0 to 0.05 s before its end).
double frame_time(const Json& result, const Json& candidate, double offset) {
  double duration = number_or_zero(result, "duration");
  double candidate_time = number_or_zero(candidate, "time");
  return std::max(0.0, std::min(candidate_time + offset, std::max(0.0, duration - 0.05)));
}

// The next "manual-NNN" id that no candidate and no other player's kill of a result holds: ids
// are unique across both lists.
std::string next_manual_id(const Json& result) {
  size_t highest = 0;
  for (const char* list : {"candidates", "others"}) {
    auto entries = result.find(list);
    if (entries == result.end() || !entries->is_array()) continue;
    for (const auto& c : *entries) {
      if (!c.is_object() || !c.contains("id") || !c["id"].is_string()) continue;
      const std::string& id = c["id"].get_ref<const std::string&>();
      if (id.rfind("manual-", 0) != 0) continue;
      try {
        highest = std::max(highest, static_cast<size_t>(std::stoul(id.substr(7))));
      } catch (const std::exception&) {
      }
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "manual-%03zu", highest + 1);
  return text;
}

Json manual_candidate(const std::string& id, double time) {
  Json c = Json::object();
  c["time"] = time;
  c["score"] = 0.0;
  c["reason"] = "manual";
  c["evidence_count"] = 0;
  c["signals"] = bgmi::CandidateSignals{}.to_json();
  c["model"] = bgmi::ModelScores{}.to_json();
  c["id"] = id;
  c["feed"] = nullptr;
  c["group"] = nullptr;
  return c;
}

}  // namespace

// ---- State ----------------------------------------------------------------------------------

HighlightJob& JobService::State::job(const std::string& job_id) {
  auto it = jobs.find(job_id);
  if (it == jobs.end()) throw Refusal(refusals::JOB_NOT_FOUND);
  return it->second;
}

HighlightJob* JobService::State::find(const std::string& job_id) {
  auto it = jobs.find(job_id);
  return it == jobs.end() ? nullptr : &it->second;
}

void JobService::State::log_job(const std::string& job_id, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex);
  if (auto* job = find(job_id)) append_line(job->logs, message, JOB_LOG_LINES);
}

core::ProgressCallback JobService::State::analysis_progress(const std::string& job_id) {
  auto self = shared_from_this();
  auto last_phase = std::make_shared<std::string>();
  return [self, job_id, last_phase](double progress, const std::string& phase, const std::optional<std::string>& line) {
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (auto* job = self->find(job_id)) {
        job->progress = progress_value(progress);
        job->phase = phase;
        if (line && !line->empty()) {
          append_line(job->logs, *line, JOB_LOG_LINES);
        } else if (phase != *last_phase) {
          append_line(job->logs, phase, JOB_LOG_LINES);
        }
      }
    }
    if (phase != *last_phase) core::log::info("Job " + job_id + ": " + phase);
    *last_phase = phase;
  };
}

core::ProgressCallback JobService::State::render_progress(const std::string& job_id) {
  auto self = shared_from_this();
  return [self, job_id](double progress, const std::string& phase, const std::optional<std::string>& line) {
    std::lock_guard<std::mutex> lock(self->mutex);
    auto* job = self->find(job_id);
    if (!job || !job->render) return;
    MontageRender& render = *job->render;
    render.progress = progress_value(progress);
    render.phase = phase;
    render.time_left = render_time_left(render.progress, std::chrono::steady_clock::now() - render.started);
    if (line && !line->empty()) {
      render.logs.push_back(stamp(*line));
      while (render.logs.size() > RENDER_LOG_LINES) render.logs.pop_front();
    }
  };
}

// ---- The analysis queue ---------------------------------------------------------------------

namespace {

std::string queued_phase(std::size_t place) { return "Queued: number " + std::to_string(place) + " in line"; }

}  // namespace

void JobService::State::renumber_line() {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (auto* job = find(line[i])) job->phase = queued_phase(i + 1);
  }
}

void JobService::State::schedule(const std::string& job_id) {
  bool start_now = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto* job = find(job_id);
    if (!job) return;
    const std::size_t limit = settings.MAX_ANALYSES;
    if (running < limit) {
      ++running;
      start_now = true;
    } else {
      line.push_back(job_id);
      std::size_t place = line.size();
      job->phase = queued_phase(place);
      append_line(job->logs,
                  "Waiting for a free analysis slot (" + std::to_string(limit) + " at once): number " +
                      std::to_string(place) + " in line.",
                  JOB_LOG_LINES);
      core::log::info("Job " + job_id + " queued: number " + std::to_string(place) + " in line, " +
                      std::to_string(running) + " of " + std::to_string(limit) + " analyses running");
    }
  }
  if (start_now) launch(job_id);
}

void JobService::State::launch(const std::string& job_id) {
  auto self = shared_from_this();
  core::start_named_thread("bgmi-analysis-" + job_id.substr(0, 8), [self, job_id] {
    self->run_analysis(job_id);
    core::release_free_memory();
    self->release_slot();
  });
}

void JobService::State::release_slot() {
  std::vector<std::string> next;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (running > 0) --running;
    while (running < settings.MAX_ANALYSES && !line.empty()) {
      next.push_back(line.front());
      line.pop_front();
      ++running;
    }
    if (!next.empty()) renumber_line();
  }
  for (const auto& id : next) launch(id);
}

bool JobService::State::cancel_waiting(HighlightJob& job) {
  auto found = std::find(line.begin(), line.end(), job.job_id);
  if (found == line.end()) return false;
  line.erase(found);
  renumber_line();
  job.status = JobStatus::Cancelled;
  job.phase = "Cancelled";
  append_line(job.logs, "Analysis cancelled.", JOB_LOG_LINES);
  core::log::info("Job " + job.job_id + " cancelled while queued");
  return true;
}

// ---- Analyses ---------------------------------------------------------------------------------

std::string JobService::State::register_job(HighlightJob job) {
  std::string id = job.job_id;
  std::string name = job.filename;
  {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.emplace(id, std::move(job));
  }
  core::log::info("Job " + id + " created: " + name);
  schedule(id);
  return id;
}

HighlightJob JobService::State::new_job(const std::string& job_id, std::shared_ptr<JobDirectory> directory,
                                       const std::string& source_path, SourceKind kind, const std::string& player_name,
                                       const std::string& filename, const std::string& initial_log) {
  HighlightJob job;
  job.job_id = job_id;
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

void JobService::State::run_analysis(const std::string& job_id) {
  std::string source_path, work_dir, filename, ign;
  std::optional<core::FileIdentity> identity;
  SourceKind kind = SourceKind::LocalFile;
  double created_at = 0.0;
  core::CancelEventPtr cancel;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto* job = find(job_id);
    if (!job) return;
    source_path = job->source_path;
    identity = job->source_identity;
    work_dir = job->work_dir;
    filename = job->filename;
    ign = job->ign;
    kind = job->source_kind;
    created_at = job->created_at;
    cancel = job->cancel_event;
    job->status = JobStatus::Processing;
    job->phase = "Starting BGMI scan";
    append_line(job->logs, "BGMI owned-event analysis started.", JOB_LOG_LINES);
  }
  core::log::info("Job " + job_id + ": Starting BGMI scan");
  const auto started = std::chrono::steady_clock::now();
  auto fail = [&](const std::string& message) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (auto* job = find(job_id)) {
        job->status = JobStatus::Error;
        job->phase = "Analysis failed";
        job->error = message;
        append_line(job->logs, "Error: " + message, JOB_LOG_LINES);
      }
    }
    core::log::warning("Job " + job_id + " failed after " + elapsed_text(started) + ": " + message);
  };
  try {
    // A file named by path is analysed only while it is the file the job was made from.
    std::optional<core::SourceFile> source;
    if (identity) source.emplace(open_job_source(source_path, identity));
    Json result = engines.analyze(source ? source->proc_path() : source_path, settings.MODEL_PATH.string(),
                                  analysis_progress(job_id), *cancel, ign);
    if (cancel->is_set()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto* job = find(job_id)) {
          job->status = JobStatus::Cancelled;
          job->phase = "Cancelled";
          append_line(job->logs, "Analysis cancelled.", JOB_LOG_LINES);
        }
      }
      core::log::info("Job " + job_id + " cancelled after " + elapsed_text(started));
      return;
    }
    // Every card's still is in the cache when the job turns done; a failure leaves them to be
    // made on request.
    if (engines.frames && candidate_count(result) > 0) {
      analysis_progress(job_id)(0.99, "Making preview frames", std::string("Making the candidates' preview frames."));
      try {
        make_card_frames(job_id, source ? source->proc_path() : source_path, work_dir, result, cancel);
      } catch (const std::exception& e) {
        if (!cancel->is_set())
          core::log::warning("Job " + job_id + ": the candidates' preview frames were not made ahead: " + e.what());
      }
    }
    if (cancel->is_set()) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto* job = find(job_id)) {
          job->status = JobStatus::Cancelled;
          job->phase = "Cancelled";
          append_line(job->logs, "Analysis cancelled.", JOB_LOG_LINES);
        }
      }
      core::log::info("Job " + job_id + " cancelled after " + elapsed_text(started));
      return;
    }
    write_job_file(work_dir, filename, ign, result, source_path, created_at);
    size_t count = candidate_count(result);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (auto* job = find(job_id)) {
        job->status = JobStatus::Done;
        job->progress = 1.0;
        job->phase = "Analysis complete";
        job->set_result(std::move(result));
        append_line(job->logs,
                    "Analysis complete: " + std::to_string(count) +
                        " visual candidates returned for ownership verification.",
                    JOB_LOG_LINES);
      }
    }
    core::log::info("Job " + job_id + " done in " + elapsed_text(started) + ": " + std::to_string(count) +
                    " candidates");
  } catch (const bgmi::SourceUnreadable& e) {
    // An upload is spoken of as one; a file on the disk as the gameplay video it is.
    fail(kind == SourceKind::Upload ? e.upload_message() : std::string(e.what()));
  } catch (const std::exception& e) {
    fail(core::utf8_sanitize(e.what()));
  } catch (...) {
    fail("Unknown error");
  }
}

// ---- Uploads ------------------------------------------------------------------------------------

namespace {

// Writes an upload into the job directory as it arrives; removes the directory on failure.
class UploadJob : public Upload {
 public:
  UploadJob(std::shared_ptr<JobService::State> state, std::string job_id, std::shared_ptr<JobDirectory> directory,
            fs::path file, int fd, std::string player, std::string filename)
      : state_(std::move(state)), job_id_(std::move(job_id)), directory_(std::move(directory)),
        work_dir_(directory_->path()), file_(std::move(file)), fd_(fd), player_(std::move(player)),
        filename_(std::move(filename)) {
    std::lock_guard<std::mutex> lock(state_->uploads_mutex);
    state_->uploads.insert(this);
  }

  ~UploadJob() override {
    {
      std::lock_guard<std::mutex> lock(state_->uploads_mutex);
      state_->uploads.erase(this);
    }
    if (!done_) abort();
  }

  void write(std::string_view chunk) override {
    if (chunk.empty()) return;
    count_ += chunk.size();
    if (count_ > MAX_SOURCE_BYTES) throw Refusal(refusals::UPLOAD_TOO_LARGE);
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        cannot_write("the upload", std::error_code(errno, std::generic_category()));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  std::string finish() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      int e = errno;
      abort();
      cannot_write("the upload", std::error_code(e, std::generic_category()));
    }
    if (count_ == 0) {
      abort();
      throw Refusal(refusals::UPLOAD_EMPTY);
    }
    done_ = true;
    try {
      return state_->register_job(state_->new_job(job_id_, directory_, file_.string(), SourceKind::Upload, player_,
                                                  filename_,
                                                  "Uploaded " + megabytes(count_) + " MB. Preparing BGMI scan."));
    } catch (...) {
      done_ = false;
      abort();
      throw;
    }
  }

  void abort() noexcept override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    core::remove_quietly(work_dir_);
    done_ = true;
  }

 private:
  std::shared_ptr<JobService::State> state_;
  std::string job_id_;
  std::shared_ptr<JobDirectory> directory_;
  fs::path work_dir_;
  fs::path file_;
  int fd_;
  std::string player_;
  std::string filename_;
  std::uint64_t count_ = 0;
  bool done_ = false;
};

}  // namespace

// ---- Renders --------------------------------------------------------------------------------------

std::size_t JobService::State::take_render_slot(const std::string& job_id, const std::string& montage_id) {
  if (renders_running < settings.MAX_RENDERS && render_line.empty()) {
    ++renders_running;
    return 0;
  }
  render_line.emplace_back(job_id, montage_id);
  return render_line.size();
}

void JobService::State::release_render_slot() {
  std::lock_guard<std::mutex> lock(mutex);
  // The slot passes straight to the first in line, which sees it has left the line.
  if (!render_line.empty()) {
    render_line.pop_front();
    renumber_render_line();
  } else if (renders_running > 0) {
    --renders_running;
  }
  render_turn.notify_all();
}

void JobService::State::renumber_render_line() {
  for (std::size_t i = 0; i < render_line.size(); ++i) {
    auto* job = find(render_line[i].first);
    if (job && job->render && job->render->id == render_line[i].second) job->render->phase = queued_phase(i + 1);
  }
}

void JobService::State::run_render(const std::string& job_id, const std::string& montage_id,
                                   const std::vector<std::pair<double, double>>& clips, const std::string& output_path,
                                   const montage::MontageSettings& render_settings) {
  std::string source_path, work_dir;
  std::optional<core::FileIdentity> identity;
  core::CancelEventPtr cancel;
  {
    std::unique_lock<std::mutex> lock(mutex);
    const auto entry = std::make_pair(job_id, montage_id);
    auto waiting = [&] { return std::find(render_line.begin(), render_line.end(), entry) != render_line.end(); };
    // A queued render waits for its slot; a cancel (also through a delete, which only sets the
    // event) ends the wait within a poll.
    while (waiting()) {
      auto* job = find(job_id);
      const bool ours = job && job->render && job->render->id == montage_id;
      if (!ours || job->render->cancel_event->is_set()) {
        render_line.erase(std::find(render_line.begin(), render_line.end(), entry));
        renumber_render_line();
        if (ours) {
          job->render->status = JobStatus::Cancelled;
          job->render->phase = "Cancelled";
          core::remove_quietly(montage_directory(job->work_dir, montage_id));
        }
        core::log::info("Job " + job_id + " montage cancelled while queued");
        return;
      }
      render_turn.wait_for(lock, std::chrono::milliseconds(100));
    }
    auto* job = find(job_id);
    if (!job || !job->render || job->render->id != montage_id) {
      lock.unlock();
      release_render_slot();
      return;
    }
    source_path = job->source_path;
    identity = job->source_identity;
    work_dir = job->work_dir;
    MontageRender& render = *job->render;
    cancel = render.cancel_event;
    if (render.status == JobStatus::Queued) {
      render.status = JobStatus::Processing;
      render.phase = "Preparing montage";
      render.started = std::chrono::steady_clock::now();
      render.logs.push_back(stamp("A render slot is free: rendering."));
      core::log::info("Job " + job_id + " montage leaves the line");
    }
  }
  // The slot is held from here to the end of the render, whichever way it ends.
  struct SlotHold {
    State* state;
    ~SlotHold() { state->release_render_slot(); }
  } slot{this};
  const auto started = std::chrono::steady_clock::now();
  auto fail = [&](const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    auto* job = find(job_id);
    if (!job || !job->render) return;
    MontageRender& render = *job->render;
    // A montage that did not come to be leaves no directory behind.
    core::remove_quietly(montage_directory(work_dir, render.id));
    // A cancel that arrives as the render ends may make its last step fail: it was cancelled.
    if (cancel->is_set()) {
      render.status = JobStatus::Cancelled;
      render.phase = "Cancelled";
      core::log::info("Job " + job_id + " montage cancelled after " + elapsed_text(started));
      return;
    }
    core::log::warning("Job " + job_id + " montage failed after " + elapsed_text(started) + ": " + message);
    render.status = JobStatus::Error;
    render.phase = "Render failed";
    render.error = message;
    render.logs.push_back(stamp("Error: " + message));
  };
  try {
    std::optional<core::SourceFile> source;
    if (identity) source.emplace(open_job_source(source_path, identity));
    engines.render(source ? source->proc_path() : source_path, output_path, clips, render_progress(job_id), *cancel,
                   render_settings);
    // The record makes the montage one of the job's lasting files.
    std::optional<MontageRecord> record;
    if (!cancel->is_set()) {
      std::lock_guard<std::mutex> lock(mutex);
      auto* job = find(job_id);
      if (!job || !job->render) return;
      const MontageRender& render = *job->render;
      record = MontageRecord{render.id, render.title, render.filename, render.settings, render.created_at,
                             now_seconds(), 0, 0.0};
    }
    if (record) {
      std::error_code ec;
      record->size = static_cast<std::uint64_t>(fs::file_size(output_path, ec));
      record->length = core::round_half_even(bgmi::media_length_seconds(output_path), 3);
      writing(MONTAGE_RECORD, [&] { write_montage_record(work_dir, *record); });
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto* job = find(job_id);
    if (!job || !job->render) return;
    MontageRender& render = *job->render;
    if (cancel->is_set()) {
      render.status = JobStatus::Cancelled;
      render.phase = "Cancelled";
      // Cancelled, also as it ended: the montage is not kept.
      core::remove_quietly(montage_directory(work_dir, render.id));
      core::log::info("Job " + job_id + " montage cancelled after " + elapsed_text(started));
    } else {
      render.status = JobStatus::Done;
      render.progress = 1.0;
      render.time_left = 0.0;
      render.phase = "Montage ready";
      ++job->montage_count;
      render.output_path = output_path;
      core::log::info("Job " + job_id + " montage done in " + elapsed_text(started) + ": " + render.filename);
    }
  } catch (const montage::DiskFullError&) {
    // The user knows the work root, not the montage's folder inside it.
    fail(core::utf8_sanitize(montage::disk_full_message("the work root (" + settings.WORK_ROOT.string() + ")")));
  } catch (const std::exception& e) {
    fail(core::utf8_sanitize(e.what()));
  } catch (...) {
    fail("Unknown error");
  }
}

// ---- Preview frames -------------------------------------------------------------------------------

void JobService::State::make_frame(const std::string& job_id, double time_value, const std::string& file_name,
                                   const FrameDone& done) {
  std::shared_ptr<DirectoryUsers> users;
  core::CancelEventPtr cancel;
  std::string source_path;
  std::optional<core::FileIdentity> identity;
  fs::path work_dir, output;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto* job = find(job_id);
    // Deleted while the request waited for its turn.
    if (!job) {
      done({}, std::make_exception_ptr(Refusal(refusals::JOB_NOT_FOUND)));
      return;
    }
    users = job->directory_users;
    users->enter();
    cancel = job->cancel_event;
    source_path = job->source_path;
    identity = job->source_identity;
    work_dir = job->work_dir;
    output = work_dir / FRAMES_DIR / file_name;
  }
  struct Leave {
    DirectoryUsers& users;
    ~Leave() { users.leave(); }
  };
  std::string bytes;
  std::exception_ptr failure;
  {
    Leave leave{*users};
    try {
      std::optional<core::SourceFile> source;
      if (identity) source.emplace(open_job_source(source_path, identity));
      // The cache holds only frames the service wrote: anything else in a frame's place (a link
      // to another file, a FIFO) is dropped and the frame made again.
      struct stat st {};
      if (::lstat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        core::log::warning("Job " + job_id + ": " + output.string() + " is not a preview frame; made again");
        ::unlink(output.c_str());
      }
      engines.frames(job_id, source ? source->proc_path() : source_path, {{time_value, output}}, cancel,
                     "Job " + job_id);
      // The bytes are read while the directory still counts this request as a user, from the
      // file opened without following a link.
      bytes = core::read_work_file(work_dir, fs::path(FRAMES_DIR) / file_name, MAX_FRAME_BYTES);
    } catch (const Refusal&) {
      failure = cancel->is_set() ? std::make_exception_ptr(Refusal(refusals::JOB_NOT_FOUND)) : std::current_exception();
    } catch (const std::exception& e) {
      // A frame stopped by its job's cancel event: the job is going away.
      failure = cancel->is_set() ? std::make_exception_ptr(Refusal(refusals::JOB_NOT_FOUND))
                                 : std::make_exception_ptr(Refusal(refusals::FRAME_FAILED, {{"reason", e.what()}}));
    }
  }
  done(std::move(bytes), failure);
}

void JobService::State::make_card_frames(const std::string& job_id, const std::string& source_path,
                                         const std::string& work_dir, const Json& result,
                                         const core::CancelEventPtr& cancel) {
  std::vector<bgmi::PreviewFrame> frames;
  std::set<std::string> names;
  if (result.is_object() && result.contains("candidates") && result["candidates"].is_array()) {
    for (const auto& candidate : result["candidates"]) {
      if (!candidate.is_object()) continue;
      double time_value = frame_time(result, candidate, 0.0);
      std::string name = frame_file_name(time_value);
      if (names.insert(name).second) frames.push_back({time_value, fs::path(work_dir) / FRAMES_DIR / name});
    }
  }
  if (frames.empty()) return;
  // One decoder walks them forward: close times decode on instead of seeking.
  std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  const auto started = std::chrono::steady_clock::now();
  engines.frames(job_id, source_path, frames, cancel, "Job " + job_id);
  core::log::info("Job " + job_id + ": " + std::to_string(frames.size()) + " preview frames made in " +
                  elapsed_text(started));
}

void JobService::State::make_strip(const std::string& job_id, std::uint64_t sequence,
                                   const std::vector<double>& times) {
  StripDone done;
  {
    std::lock_guard<std::mutex> lock(strips_mutex);
    auto job_strips = pending_strips.find(job_id);
    if (job_strips == pending_strips.end()) return;
    auto it = job_strips->second.find(sequence);
    // Answered already: a newer strip superseded it.
    if (it == job_strips->second.end()) return;
    done = std::move(it->second->done);
    job_strips->second.erase(it);
    if (job_strips->second.empty()) pending_strips.erase(job_strips);
  }
  std::shared_ptr<DirectoryUsers> users;
  core::CancelEventPtr cancel;
  std::string source_path;
  std::optional<core::FileIdentity> identity;
  fs::path frames_dir;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto* job = find(job_id);
    if (!job) {
      done({}, {}, std::make_exception_ptr(Refusal(refusals::JOB_NOT_FOUND)));
      return;
    }
    users = job->directory_users;
    users->enter();
    cancel = job->cancel_event;
    source_path = job->source_path;
    identity = job->source_identity;
    frames_dir = fs::path(job->work_dir) / FRAMES_DIR;
  }
  struct Leave {
    DirectoryUsers& users;
    ~Leave() { users.leave(); }
  };
  std::string bytes;
  std::exception_ptr failure;
  {
    Leave leave{*users};
    try {
      std::optional<core::SourceFile> source;
      if (identity) source.emplace(open_job_source(source_path, identity));
      bytes = engines.strip(job_id, source ? source->proc_path() : source_path, times, frames_dir, cancel,
                            "Job " + job_id);
    } catch (const Refusal&) {
      failure = cancel->is_set() ? std::make_exception_ptr(Refusal(refusals::JOB_NOT_FOUND)) : std::current_exception();
    } catch (const std::exception& e) {
      failure = cancel->is_set() ? std::make_exception_ptr(Refusal(refusals::JOB_NOT_FOUND))
                                 : std::make_exception_ptr(Refusal(refusals::FRAME_FAILED, {{"reason", e.what()}}));
    }
  }
  if (failure) {
    done({}, {}, failure);
  } else {
    done(std::move(bytes), times, nullptr);
  }
}

// ---- JobService -------------------------------------------------------------------------------------

JobService::JobService(Settings settings) : JobService(settings, Engines::real(settings.PREVIEW_IN_PROCESS)) {}

JobService::JobService(Settings settings, Engines engines) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->engines = std::move(engines);
}

JobService::~JobService() { shutdown(std::chrono::seconds(3)); }

const Settings& JobService::settings() const { return state_->settings; }

std::string JobService::analyze_local(const std::string& raw_path, const std::string& ign) {
  CheckedSource source = check_local_source(raw_path);
  std::string name = source.path.filename().string();
  std::string id = core::new_job_id();
  auto directory = writing("a job directory in " + state_->settings.WORK_ROOT.string(),
                           [&] { return JobDirectory::create(state_->settings.WORK_ROOT / id); });
  HighlightJob job = state_->new_job(
      id, directory, source.path.string(), SourceKind::LocalFile, core::trim(ign), name,
      "Opened " + name + " in place (" + megabytes(source.size) + " MB). No gameplay was uploaded.");
  job.source_identity = source.identity;
  return state_->register_job(std::move(job));
}

std::unique_ptr<Upload> JobService::begin_upload(const std::string& ign, const std::string& raw_filename,
                                                 const std::optional<std::string>& declared_length) {
  std::string player = core::trim(ign);
  if (core::char_count(player) < 3) throw Refusal(refusals::PLAYER_NAME_MISSING);
  std::string filename = core::first_chars(final_component(raw_filename.empty() ? "gameplay.mp4" : raw_filename), 255);
  std::string extension = core::video_extension(filename);
  if (!allowed_video_extension(extension)) throw Refusal(refusals::UPLOAD_TYPE);
  // A declared length beyond the limit is refused before a byte is written; the transport has
  // refused one that is not a number.
  if (declared_length) {
    std::string text = core::trim(*declared_length);
    bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits && (text.size() > 19 || std::stoull(text) > MAX_SOURCE_BYTES)) throw Refusal(refusals::UPLOAD_TOO_LARGE);
  }
  {
    // Each upload holds a job directory and a buffer while it arrives: a bounded number at once.
    std::lock_guard<std::mutex> lock(state_->uploads_mutex);
    if (state_->uploads.size() >= state_->settings.MAX_UPLOADS) throw Refusal(refusals::UPLOADS_BUSY);
  }
  std::string job_id = core::new_job_id();
  auto directory = writing("a job directory in " + state_->settings.WORK_ROOT.string(),
                           [&] { return JobDirectory::create(state_->settings.WORK_ROOT / job_id); });
  const fs::path& work_dir = directory->path();
  fs::path file = work_dir / ("source" + extension);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    core::remove_quietly(work_dir);
    cannot_write("the upload", std::error_code(e, std::generic_category()));
  }
  return std::make_unique<UploadJob>(state_, job_id, directory, file, fd, player, filename);
}

std::string JobService::restore(const std::string& raw_path, const std::string& ign, const Json& result) {
  CheckedSource source = check_local_source(raw_path);
  check_saved_result(result);
  // A quick look at the file's header: a text file named .mp4 is no video to restore a review of.
  if (!state_->engines.holds_video(open_job_source(source.path.string(), source.identity))) {
    throw Refusal(refusals::SOURCE_NOT_VIDEO);
  }

  std::string job_id = core::new_job_id();
  // Held for as long as the job is registered, so no other service takes it back.
  auto directory = writing("a job directory in " + state_->settings.WORK_ROOT.string(),
                           [&] { return JobDirectory::create(state_->settings.WORK_ROOT / job_id); });
  const fs::path& work_dir = directory->path();

  std::string name = source.path.filename().string();
  HighlightJob job;
  job.job_id = job_id;
  job.status = JobStatus::Done;
  job.progress = 1.0;
  job.phase = "Restored from the last review";
  job.logs.push_back(stamp("Restored the saved review of " + name + "; no rescan was needed."));
  job.ign = core::first_chars(core::trim(ign), 64);
  job.filename = core::first_chars(name, 255);
  job.source_path = source.path.string();
  job.source_identity = source.identity;
  job.work_dir = work_dir.string();
  job.directory_claim = directory;
  job.set_result(result);
  job.created_at = now_seconds();

  try {
    writing("analysis.json", [&] {
      write_job_file(work_dir, job.filename, job.ign, job.result, job.source_path, job.created_at);
    });
  } catch (...) {
    core::remove_quietly(work_dir);
    throw;
  }
  std::string log_line = "Job " + job_id + " restored: " + job.filename;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->jobs.emplace(job_id, std::move(job));
  }
  core::log::info(log_line);
  return job_id;
}

void JobService::require(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->job(job_id);
}

std::string JobService::status_text(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return public_job_text(state_->job(job_id));
}

Json JobService::list() const {
  struct Row {
    double created_at;
    Json entry;
  };
  std::vector<Row> rows;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    rows.reserve(state_->jobs.size());
    for (const auto& [id, job] : state_->jobs) {
      Json entry = Json::object();
      entry["job_id"] = id;
      entry["status"] = status_name(job.status);
      entry["filename"] = job.filename;
      entry["created_at"] = job.created_at;
      entry["candidate_count"] = candidate_count(job.result);
      entry["montage_count"] = job.montage_count;
      entry["duration"] = number_or_zero(job.result.is_object() ? job.result : Json::object(), "duration");
      entry["thumbnail_candidate"] = job.thumbnail_candidate;
      rows.push_back({job.created_at, std::move(entry)});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.created_at > b.created_at; });
  Json jobs = Json::array();
  for (auto& row : rows) jobs.push_back(std::move(row.entry));
  return jobs;
}

void JobService::remove(const std::string& job_id, std::function<void(Removal)> done) {
  bool active;
  std::string work_dir;
  std::shared_ptr<DirectoryUsers> users;
  std::shared_ptr<JobDirectory> claim;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    HighlightJob& job = state_->job(job_id);
    // What runs is stopped: the analysis, or the render of a finished job, whose frames and
    // files stay whole until it is deleted again once nothing runs.
    if (is_running(job.status)) job.cancel_event->set();
    if (job.render) job.render->cancel_event->set();
    active = job.active();
    // Deleted now: the frames being made for it stop too.
    if (!active) job.cancel_event->set();
    // A job still waiting for its turn ends at once; nothing ever runs for it.
    if (job.status == JobStatus::Queued) state_->cancel_waiting(job);
    work_dir = job.work_dir;
    users = job.directory_users;
    if (!active) {
      claim = job.directory_claim;
      state_->jobs.erase(job_id);
    }
  }
  if (active) {
    core::log::info("Job " + job_id + " cancelling");
    done(Removal::Cancelling);
    return;
  }
  // Out of the registry, nothing new can enter the directory; frames being made are stopped by
  // the cancel event, and the directory goes once the last of them has left it.
  // Nobody is inside once it runs, so every decoder of the job is idle and closes now. The claim
  // is held until the directory is gone: no service starting meanwhile takes the job back.
  State* state = state_.get();
  users->when_idle([state, job_id, work_dir, done, claim]() mutable {
    state->engines.close_frames(job_id);
    if (!work_dir.empty()) remove_job_directory(work_dir);
    claim.reset();
    core::log::info("Job " + job_id + " deleted");
    done(Removal::Deleted);
  });
}

namespace {

// Holds a job's directory for a read or write of its files: a delete removes the directory only
// once every holder has left.
class DirectoryHold {
 public:
  explicit DirectoryHold(std::shared_ptr<DirectoryUsers> users) : users_(std::move(users)) { users_->enter(); }
  ~DirectoryHold() { users_->leave(); }
  DirectoryHold(const DirectoryHold&) = delete;
  DirectoryHold& operator=(const DirectoryHold&) = delete;

 private:
  std::shared_ptr<DirectoryUsers> users_;
};

// Puts a candidate into a list kept in time order: after every entry at or before its time.
void insert_in_time_order(Json& list, Json candidate) {
  const double time = candidate.contains("time") && candidate["time"].is_number() ? candidate["time"].get<double>() : 0.0;
  auto pos = std::find_if(list.begin(), list.end(), [&](const Json& c) {
    return c.is_object() && c.contains("time") && c["time"].is_number() && c["time"].get<double>() > time;
  });
  list.insert(pos, std::move(candidate));
}

// One change of a finished job's result, from reading it to writing it, one at a time per job.
// change(result, log_line) edits the result and returns the answer; the file is written first,
// so when it cannot be, nothing has changed.
template <class Change>
Json change_result(JobService::State& state, const std::string& job_id, const core::RefusalSpec& not_done, Change&& change) {
  // Holding the directory: a delete that comes meanwhile removes it only after the write.
  std::optional<DirectoryHold> hold;
  std::shared_ptr<std::mutex> document_lock;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    const HighlightJob& job = state.job(job_id);
    hold.emplace(job.directory_users);
    document_lock = job.document_lock;
  }
  std::lock_guard<std::mutex> one_change(*document_lock);
  Json result;
  std::string work_dir, filename, ign, source_path;
  double created_at = 0.0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    HighlightJob& job = state.job(job_id);
    if (job.status != JobStatus::Done) throw Refusal(not_done);
    result = job.result.is_object() ? job.result : Json::object();
    work_dir = job.work_dir;
    filename = job.filename;
    ign = job.ign;
    source_path = job.source_path;
    created_at = job.created_at;
  }
  if (!result.contains("candidates") || !result["candidates"].is_array()) result["candidates"] = Json::array();
  std::string log_line;
  Json answer = change(result, log_line);
  writing("analysis.json", [&] { state.engines.write_job_file(work_dir, filename, ign, result, source_path, created_at); });
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (auto* job = state.find(job_id)) {
      job->set_result(std::move(result));
      append_line(job->logs, log_line, JOB_LOG_LINES);
    }
  }
  return answer;
}

}  // namespace

Json JobService::add_moment(const std::string& job_id, double raw_time) {
  const double time = core::round_half_even(raw_time, 2);
  return change_result(*state_, job_id, refusals::MOMENTS_NOT_READY, [&](Json& result, std::string& log_line) {
    double duration = number_or_zero(result, "duration");
    if (duration > 0.0 && time > duration) throw Refusal(refusals::MOMENT_PAST_END);
    Json& candidates = result["candidates"];
    // Counted as a restart counts them, others included: a job past the bound is not taken back.
    const auto others = result.find("others");
    const std::size_t kept_apart = others != result.end() && others->is_array() ? others->size() : 0;
    if (candidates.size() + kept_apart >= MAX_RESTORED_CANDIDATES) throw Refusal(refusals::TOO_MANY_MOMENTS);
    Json candidate = manual_candidate(next_manual_id(result), time);
    insert_in_time_order(candidates, candidate);
    log_line = "Added a moment by hand at " + core::format_real(time) + " s.";
    return candidate;
  });
}

Json JobService::keep_other(const std::string& job_id, const std::string& candidate_id) {
  return change_result(*state_, job_id, refusals::OTHER_NOT_FOUND, [&](Json& result, std::string& log_line) {
    auto others = result.find("others");
    if (others == result.end() || !others->is_array()) throw Refusal(refusals::OTHER_NOT_FOUND);
    auto found = std::find_if(others->begin(), others->end(), [&](const Json& c) {
      return c.is_object() && c.contains("id") && id_text(c["id"]) == candidate_id;
    });
    if (found == others->end()) throw Refusal(refusals::OTHER_NOT_FOUND);
    Json candidate = *found;
    others->erase(found);
    insert_in_time_order(result["candidates"], candidate);
    if (auto stats = result.find("stats"); stats != result.end() && stats->is_object() && stats->contains("others")) {
      (*stats)["others"] = others->size();
    }
    log_line = "Kept " + candidate_id + " (another player's kill) among the candidates.";
    return candidate;
  });
}

namespace {

// Runs fn(work_dir) holding the job's directory (a delete waits for it) and the lock of its
// documents: one read or change of them at a time, from reading to writing. With not_done, a job
// that is not done is refused with it: only a finished job's directory is kept across restarts.
template <class Fn>
auto with_job_documents(JobService::State& state, const std::string& job_id, Fn&& fn,
                        const core::RefusalSpec* not_done = nullptr) {
  std::optional<DirectoryHold> hold;
  std::shared_ptr<std::mutex> document_lock;
  fs::path work_dir;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    const HighlightJob& job = state.job(job_id);
    if (not_done && job.status != JobStatus::Done) throw Refusal(*not_done);
    hold.emplace(job.directory_users);
    document_lock = job.document_lock;
    work_dir = job.work_dir;
  }
  std::lock_guard<std::mutex> one_change(*document_lock);
  return fn(work_dir);
}

}  // namespace

Json JobService::review(const std::string& job_id) const {
  return with_job_documents(*state_, job_id, [](const fs::path& dir) { return read_review(dir).view(); });
}

Json JobService::save_review(const std::string& job_id, std::uint64_t base, const Json& review) {
  check_review(review);
  return with_job_documents(
      *state_, job_id, [&](const fs::path& dir) { return write_review(dir, base, review).view(); },
      &refusals::REVIEW_NOT_READY);
}

FileToSend JobService::source_file(const std::string& job_id) const {
  std::string source;
  std::optional<core::FileIdentity> identity;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const HighlightJob& job = state_->job(job_id);
    source = job.source_path;
    identity = job.source_identity;
  }
  auto open = std::make_shared<core::SourceFile>(open_job_source(source, identity));
  return {source, fs::path(source).filename().string(), std::move(open)};
}

void JobService::frame(const std::string& job_id, const std::string& candidate_id, double offset, FrameDone done) {
  double time_value = 0.0;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const HighlightJob& job = state_->job(job_id);
    if (job.status != JobStatus::Done) throw Refusal(refusals::FRAMES_NOT_READY);
    const Json* candidate = find_candidate(job.result, candidate_id);
    if (!candidate) throw Refusal(refusals::CANDIDATE_NOT_FOUND);
    time_value = frame_time(job.result, *candidate, offset);
  }
  std::string file_name = frame_file_name(time_value);
  // Frame tasks hold the state by plain pointer: the workers belong to the state and are joined
  // before it goes.
  State* state = state_.get();
  bool queued = state_->frame_workers.submit(
      job_id, [state, job_id, time_value, file_name, done] { state->make_frame(job_id, time_value, file_name, done); });
  if (!queued) throw Refusal(refusals::SHUTTING_DOWN);
}

void JobService::strip(const std::string& job_id, const std::string& candidate_id, double from, double to, int count,
                       StripDone done) {
  if (!(from < to)) throw Refusal(refusals::STRIP_RANGE);
  count = std::clamp(count, 2, 12);
  std::vector<double> times;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const HighlightJob& job = state_->job(job_id);
    if (job.status != JobStatus::Done) throw Refusal(refusals::FRAMES_NOT_READY);
    const Json* candidate = find_candidate(job.result, candidate_id);
    if (!candidate) throw Refusal(refusals::CANDIDATE_NOT_FOUND);
    for (int i = 0; i < count; ++i) {
      double offset = from + i * (to - from) / (count - 1);
      times.push_back(core::round_half_even(frame_time(job.result, *candidate, offset), 3));
    }
  }
  std::uint64_t sequence;
  std::vector<StripDone> superseded;
  {
    std::lock_guard<std::mutex> lock(state_->strips_mutex);
    sequence = ++state_->strip_sequence;
    auto& waiting = state_->pending_strips[job_id];
    // The user has moved to another card: its strips still waiting are of no use.
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->second->candidate_id != candidate_id) {
        superseded.push_back(std::move(it->second->done));
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
    waiting.emplace(sequence, std::make_shared<State::PendingStrip>(State::PendingStrip{candidate_id, std::move(done)}));
  }
  for (auto& answer : superseded) answer({}, {}, std::make_exception_ptr(Refusal(refusals::STRIP_SUPERSEDED)));
  State* state = state_.get();
  bool queued = state_->frame_workers.submit(
      job_id, [state, job_id, sequence, times] { state->make_strip(job_id, sequence, times); });
  if (!queued) {
    std::lock_guard<std::mutex> lock(state_->strips_mutex);
    auto job_strips = state_->pending_strips.find(job_id);
    if (job_strips != state_->pending_strips.end()) {
      job_strips->second.erase(sequence);
      if (job_strips->second.empty()) state_->pending_strips.erase(job_strips);
    }
    throw Refusal(refusals::SHUTTING_DOWN);
  }
}

std::string JobService::start_render(const std::string& job_id, const Json& request) {
  std::vector<std::pair<double, double>> windows;
  std::vector<PlannedClip> plan;
  std::string output_path;
  montage::MontageSettings render_settings;
  const std::string montage_id = core::new_job_id();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    HighlightJob& job = state_->job(job_id);
    if (job.status != JobStatus::Done) throw Refusal(refusals::MONTAGE_NOT_READY);

    const Json empty = Json::object();
    const Json& result = job.result.is_object() ? job.result : empty;
    plan = montage_plan(result, request["clips"]);
    for (const PlannedClip& clip : plan) windows.emplace_back(clip.start, clip.end);
    render_settings = montage_settings(request["settings"]);

    if (job.render && is_running(job.render->status)) throw Refusal(refusals::RENDER_RUNNING);

    // Each montage lives in a directory of its own (its MP4, the renderer's temporary files and,
    // once done, its record), so no title can name a file the job owns, such as an uploaded
    // source.mp4, and a second montage never replaces the first.
    std::string name = montage::output_file_name(request["title"].get<std::string>(), render_settings.draft);
    fs::path output = montage_directory(job.work_dir, montage_id) / name;
    writing("the montage's directory", [&] { fs::create_directories(output.parent_path()); });
    output_path = output.string();

    MontageRender render;
    render.id = montage_id;
    render.title = request["title"].get<std::string>();
    render.settings = request.contains("settings") && request["settings"].is_object() ? request["settings"] : Json::object();
    render.created_at = now_seconds();
    render.logs.push_back(stamp("Rendering " + std::to_string(windows.size()) + " reviewed event clips."));
    for (const PlannedClip& clip : plan) {
      if (clip.ids.size() < 2) continue;
      std::string names;
      for (std::size_t i = 0; i < clip.ids.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == clip.ids.size() ? " and " : ", ") + clip.ids[i];
      }
      char span[64];
      std::snprintf(span, sizeof span, "%.2f-%.2f s", clip.start, clip.end);
      render.logs.push_back(stamp("Merged " + names + " into one clip (" + span + "): they overlap in the source."));
    }
    for (const PlannedClip& clip : plan) {
      render.plan.push_back(Json{{"start", clip.start}, {"end", clip.end}, {"ids", clip.ids}});
    }
    render.filename = name;
    render.output_path = output_path;
    // Renders beyond the limit wait their turn, across all jobs.
    if (std::size_t place = state_->take_render_slot(job_id, montage_id)) {
      render.status = JobStatus::Queued;
      render.phase = queued_phase(place);
      render.logs.push_back(stamp("Waiting for a free render slot (" + std::to_string(state_->settings.MAX_RENDERS) +
                                  " at once): number " + std::to_string(place) + " in line."));
      core::log::info("Job " + job_id + " montage queued: number " + std::to_string(place) + " in line");
    }
    job.render = std::move(render);
  }
  core::log::info("Job " + job_id + " montage started: " + std::to_string(windows.size()) + " clips to " +
                  fs::path(output_path).filename().string());
  auto state = state_;
  core::start_named_thread("bgmi-montage-" + job_id.substr(0, 8),
                            [state, job_id, montage_id, windows, output_path, render_settings] {
                              state->run_render(job_id, montage_id, windows, output_path, render_settings);
                            });
  return montage_id;
}

std::pair<std::string, std::size_t> JobService::start_reel(const std::string& job_id, const ReelOptions& options) {
  Json result;
  std::string player, date;
  fs::path work_dir;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const HighlightJob& job = state_->job(job_id);
    if (job.status != JobStatus::Done) throw Refusal(refusals::MONTAGE_NOT_READY);
    result = job.result;
    player = job.ign;
    work_dir = job.work_dir;
    // The match's date: when the recording was last written, else when the job was made.
    double when = job.source_identity ? static_cast<double>(job.source_identity->modified_ns) / 1e9 : job.created_at;
    std::time_t t = static_cast<std::time_t>(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d %b %Y", &local);
    date = text;
  }
  Json review_doc = review(job_id)["review"];
  Json request = reel_request(result, review_doc, player, date, options);
  const std::size_t clips = request["clips"].size();
  return {start_render(job_id, request), clips};
}

Json JobService::render_view(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const HighlightJob& job = state_->job(job_id);
  if (!job.render) throw Refusal(refusals::RENDER_NOT_STARTED);
  return jobs::render_view(*job.render);
}

void JobService::cancel_render(const std::string& job_id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  HighlightJob& job = state_->job(job_id);
  if (!job.render) throw Refusal(refusals::RENDER_NOT_STARTED);
  if (!is_running(job.render->status)) throw Refusal(refusals::RENDER_NOT_RUNNING);
  job.render->cancel_event->set();
  state_->render_turn.notify_all();  // a queued render ends now
}

FileToSend JobService::montage_file(const std::string& job_id) const {
  std::optional<DirectoryHold> hold;
  fs::path work_dir;
  std::string montage_id;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto* job = state_->find(job_id);
    if (!job || !job->render) throw Refusal(refusals::MONTAGE_NOT_FOUND);
    const MontageRender& render = *job->render;
    if (render.status != JobStatus::Done) throw Refusal(refusals::MONTAGE_PENDING);
    hold.emplace(job->directory_users);
    work_dir = job->work_dir;
    montage_id = render.id;
  }
  // What is sent is the file the montage's record describes, opened and checked now.
  auto record = read_montage_record(work_dir, montage_id);
  if (!record) throw Refusal(refusals::MONTAGE_GONE);
  auto open = open_montage_file(work_dir, *record);
  if (!open) throw Refusal(refusals::MONTAGE_GONE);
  return {montage_directory(work_dir, montage_id) / record->filename, record->filename, std::move(open)};
}

Json JobService::montages(const std::string& job_id) const {
  std::optional<DirectoryHold> hold;
  fs::path work_dir;
  Json current = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const HighlightJob& job = state_->job(job_id);
    hold.emplace(job.directory_users);
    work_dir = job.work_dir;
    if (job.render && job.render->status != JobStatus::Done) {
      const MontageRender& r = *job.render;
      current = Json{{"montage_id", r.id},     {"title", r.title},   {"filename", r.filename},
                     {"settings", r.settings}, {"status", status_name(r.status)}, {"size", 0},
                     {"length", 0.0},          {"created_at", r.created_at},      {"finished_at", nullptr}};
    }
  }
  Json list = Json::array();
  if (!current.is_null()) list.push_back(std::move(current));
  for (const MontageRecord& record : read_montage_records(work_dir)) list.push_back(record.view());
  return Json{{"montages", std::move(list)}};
}

FileToSend JobService::montage_file(const std::string& job_id, const std::string& montage_id) const {
  std::optional<DirectoryHold> hold;
  fs::path work_dir;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto* job = state_->find(job_id);
    if (!job) throw Refusal(refusals::MONTAGE_NOT_FOUND);
    if (job->render && job->render->id == montage_id && job->render->status != JobStatus::Done) {
      throw Refusal(refusals::MONTAGE_PENDING);
    }
    hold.emplace(job->directory_users);
    work_dir = job->work_dir;
  }
  auto record = read_montage_record(work_dir, montage_id);
  if (!record) throw Refusal(refusals::MONTAGE_NOT_FOUND);
  auto open = open_montage_file(work_dir, *record);
  if (!open) throw Refusal(refusals::MONTAGE_NOT_FOUND);
  return {montage_directory(work_dir, montage_id) / record->filename, record->filename, std::move(open)};
}

void JobService::delete_montage(const std::string& job_id, const std::string& montage_id) {
  std::optional<DirectoryHold> hold;
  fs::path work_dir;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    HighlightJob& job = state_->job(job_id);
    if (job.render && job.render->id == montage_id && is_running(job.render->status)) {
      throw Refusal(refusals::MONTAGE_RENDERING);
    }
    hold.emplace(job.directory_users);
    work_dir = job.work_dir;
  }
  const fs::path dir = montage_directory(work_dir, montage_id);
  std::error_code ec;
  if (!montage_id_valid(montage_id) || !fs::is_directory(dir, ec)) throw Refusal(refusals::MONTAGE_NOT_FOUND);
  writing("the montage's directory", [&] { fs::remove_all(dir); });
  std::vector<MontageRecord> left = read_montage_records(work_dir);
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (auto* job = state_->find(job_id)) {
    // The single-render routes follow the latest montage that is still there.
    if (job->render && job->render->id == montage_id) {
      job->render.reset();
      if (!left.empty()) job->render = finished_render(left.front(), work_dir);
    }
    job->montage_count = left.size();
  }
  core::log::info("Job " + job_id + " montage " + montage_id + " deleted");
}

bool JobService::any_active() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const auto& [id, job] : state_->jobs)
    if (job.active()) return true;
  return false;
}

void JobService::shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(state_->uploads_mutex);
    for (Upload* upload : state_->uploads) upload->abort();
  }
  state_->frame_workers.shutdown();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& [id, job] : state_->jobs) {
      job.cancel_event->set();
      if (job.render) job.render->cancel_event->set();
      if (job.status == JobStatus::Queued) state_->cancel_waiting(job);
    }
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  while ((any_active() || state_->frame_workers.running() > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& [id, job] : state_->jobs) ids.push_back(id);
  }
  for (const auto& id : ids) state_->engines.close_frames(id);
}

}  // namespace trovik::jobs
