/*
 * Takes one job from its record to an outcome: it copies the inputs out of the registry, runs the
 * engine, makes the preview stills, writes the job file and then stores the result. The record is
 * looked up again by id for each update, so a job that has left the registry meanwhile is passed
 * over. The cancel event is checked between the steps, and exceptions in them end in the job's
 * error state.
 */
#include "app/jobs/analysis_runner.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/jobs/previews.hpp"
#include "app/jobs/saved_result.hpp"
#include "app/jobs/sources.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;

AnalysisRunner::AnalysisRunner(std::shared_ptr<Registry> registry, Engines::Analyze analyze, Engines::Frames frames,
                               fs::path model_path)
    : registry_(std::move(registry)), analyze_(std::move(analyze)), frames_(std::move(frames)),
      model_path_(std::move(model_path)) {}

core::ProgressCallback AnalysisRunner::progress(const std::string& job_id) {
  auto registry = registry_;
  // Held by pointer so that copies of the callback share one last phase. Each call of progress()
  // starts with an empty one, so the first phase reported counts as new.
  auto last_phase = std::make_shared<std::string>();
  return [registry, job_id, last_phase](double progress, const std::string& phase,
                                        const std::optional<std::string>& line) {
    registry->with_found(job_id, [&](HighlightJob* job) {
      if (!job) return;
      job->progress = progress_value(progress);
      job->phase = phase;
      // Reads the progress stored two lines up, so it has to come after it. The steady clock keeps
      // the pace unharmed by changes of the system time.
      job->pace.record(analysis_share(job->progress), std::chrono::steady_clock::now());
      // A line given by the engine goes into the log in place of the phase; without one the phase
      // is logged only when it changes. Phases A, A, B without lines leave A and B.
      if (line && !line->empty()) {
        append_line(job->logs, *line, JOB_LOG_LINES);
      } else if (phase != *last_phase) {
        append_line(job->logs, phase, JOB_LOG_LINES);
      }
    });
    // Compared before last_phase is updated below; the update comes last because the job's log
    // above needs the old value too.
    if (phase != *last_phase) core::log::info("Job " + job_id + ": " + phase);
    *last_phase = phase;
  };
}

// Progress stays where it stood when the cancel was seen; only status, phase and log change.
void AnalysisRunner::cancelled(const std::string& job_id, std::chrono::steady_clock::time_point started) {
  registry_->with_found(job_id, [&](HighlightJob* job) {
    if (!job) return;
    job->status = JobStatus::Cancelled;
    job->phase = "Cancelled";
    append_line(job->logs, "Analysis cancelled.", JOB_LOG_LINES);
  });
  core::log::info("Job " + job_id + " cancelled after " + elapsed_text(started));
}

void AnalysisRunner::run(const std::string& job_id) {
  std::string source_path, work_dir, filename, ign;
  std::optional<core::FileIdentity> identity;
  SourceKind kind = SourceKind::LocalFile;
  double created_at = 0.0;
  core::CancelEventPtr cancel;
  // Everything the analysis needs is copied out in one visit, so the long work runs outside the
  // registry. The copied cancel pointer names the same event as the job's, so a cancel set on the
  // job is seen here.
  const bool found = registry_->with_found(job_id, [&](HighlightJob* job) {
    if (!job) return false;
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
    return true;
  });
  if (!found) return;
  core::log::info("Job " + job_id + ": Starting BGMI scan");
  const auto started = std::chrono::steady_clock::now();
  // The one way into the error state, shared by the catch blocks below. It captures by reference,
  // so it is for use within this call only.
  auto fail = [&](const std::string& message) {
    registry_->with_found(job_id, [&](HighlightJob* job) {
      if (!job) return;
      job->status = JobStatus::Error;
      job->phase = "Analysis failed";
      job->error = message;
      append_line(job->logs, "Error: " + message, JOB_LOG_LINES);
    });
    core::log::warning("Job " + job_id + " failed after " + elapsed_text(started) + ": " + message);
  };
  try {
    // A file named by path is analysed only while it is the file the job was made from.
    std::optional<core::SourceFile> source;
    // Stays open until the try block ends, so the engine and the preview frames read through the
    // same opened file. A job without an identity is read by its plain path.
    if (identity) source.emplace(open_job_source(source_path, identity));
    bgmi::AnalysisResult result =
        analyze_(source ? source->proc_path() : source_path, model_path_.string(), progress(job_id), *cancel, ign);
    // Checked before the result is touched: what the engine returns after a cancel is dropped and
    // no job file is written.
    if (cancel->is_set()) return cancelled(job_id, started);
    // Every card's still is in the cache when the job turns done; a failure leaves them to be
    // made on request.
    if (frames_ && !result.candidates.empty()) {
      // This is a fresh callback with no last phase, so the phase also reaches the console. The
      // 0.99 leaves the full bar to the finished job.
      progress(job_id)(0.99, "Making preview frames", std::string("Making the candidates' preview frames."));
      // The inner try keeps a failed still from turning a finished analysis into a failed job.
      try {
        make_card_frames(job_id, source ? source->proc_path() : source_path, work_dir, result, cancel);
      } catch (const std::exception& e) {
        // An error that comes with a cancel is not worth a warning; the check below ends the job
        // as cancelled.
        if (!cancel->is_set())
          core::log::warning("Job " + job_id + ": the candidates' preview frames were not made ahead: " + e.what());
      }
    }
    // The last look at the cancel event: beyond this point the job file is written and the job
    // turns done.
    if (cancel->is_set()) return cancelled(job_id, started);
    const Json document = result.to_json();
    // Written before the status changes, so an exception here ends the job as failed instead of
    // leaving it done without its file.
    write_job_file(work_dir, filename, ign, document, source_path, created_at);
    // The text and the count are taken while the result is still whole, as it is moved into the
    // job below. Making the text here also keeps that work out of the registry callback.
    std::string text = core::dump_compact(document);
    size_t count = result.candidates.size();
    registry_->with_found(job_id, [&](HighlightJob* job) {
      if (!job) return;
      // Status and result change in the same registry visit, so nobody reading through the
      // registry finds a done job without its result.
      job->status = JobStatus::Done;
      job->progress = 1.0;
      job->phase = "Analysis complete";
      job->set_result(std::move(result), std::move(text));
      append_line(job->logs,
                  "Analysis complete: " + std::to_string(count) +
                      " visual candidates returned for ownership verification.",
                  JOB_LOG_LINES);
    });
    core::log::info("Job " + job_id + " done in " + elapsed_text(started) + ": " + std::to_string(count) +
                    " candidates");
  } catch (const bgmi::SourceUnreadable& e) {
    // An upload is spoken of as one; a file on the disk as the gameplay video it is.
    fail(kind == SourceKind::Upload ? e.upload_message() : std::string(e.what()));
  } catch (const std::exception& e) {
    // An exception's text can hold bytes that are not valid UTF-8, such as a file name, and it
    // goes into the job's error and log.
    fail(core::utf8_sanitize(e.what()));
  } catch (...) {
    // Catches what is not a std::exception. An exception leaving a thread's function would end the
    // whole process, and the queue frees the slot only once run returns.
    fail("Unknown error");
  }
}

void AnalysisRunner::make_card_frames(const std::string& job_id, const std::string& source_path,
                                      const std::string& work_dir, const bgmi::AnalysisResult& result,
                                      const core::CancelEventPtr& cancel) {
  std::vector<bgmi::PreviewFrame> frames;
  std::set<std::string> names;
  for (const auto& candidate : result.candidates) {
    if (!bgmi::is_object_entry(candidate)) continue;
    double time_value = frame_time(result, candidate, 0.0);
    std::string name = frame_file_name(time_value);
    // The file name is made from the time, so candidates that share a name share one still; the
    // first one's time is used.
    if (names.insert(name).second) frames.push_back({time_value, fs::path(work_dir) / FRAMES_DIR / name});
  }
  // With nothing to show, the frame engine is not called at all.
  if (frames.empty()) return;
  // One decoder walks them forward: close times decode on instead of seeking.
  std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  const auto started = std::chrono::steady_clock::now();
  frames_(job_id, source_path, frames, cancel, "Job " + job_id);
  core::log::info("Job " + job_id + ": " + std::to_string(frames.size()) + " preview frames made in " +
                  elapsed_text(started));
}

}  // namespace trovik::jobs
