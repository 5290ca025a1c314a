/*
 * Runs montage renders in the background, a bounded number at a time, with the others in a
 * first-come line shared by all jobs. start() checks the request, stores a MontageRender on the
 * job, takes a slot or a place in line_, and starts a thread in run(). That thread waits until its
 * entry has left the line, renders without holding a lock, records how the render ended if the job
 * still exists, and passes its slot on. Other threads follow and stop a render through the job:
 * progress() writes to it, view() reads it, cancel() sets its event. Where both locks are needed,
 * the registry's comes before mutex_.
 */
#include "app/jobs/render_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/ids.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/core/text.hpp"
#include "app/core/threads.hpp"
#include "app/jobs/clip_export.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/montages.hpp"
#include "app/jobs/preset_length.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/sources.hpp"
#include "app/jobs/writing.hpp"
#include "app/services/montage/output_names.hpp"
#include "app/services/montage/renderer.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;
using core::Refusal;

RenderRunner::RenderRunner(std::shared_ptr<Registry> registry, Engines::Render render, std::size_t limit,
                           fs::path work_root)
    : registry_(std::move(registry)), render_(std::move(render)), limit_(limit), work_root_(std::move(work_root)) {}

// The callback keeps the registry alive, not the runner, and looks the job up afresh on each call,
// so an update for a job deleted mid-render is dropped. It takes the registry's lock, which is not
// recursive: calling it from inside with_job or with_jobs would deadlock.
core::ProgressCallback RenderRunner::progress(const std::string& job_id) {
  auto registry = registry_;
  return [registry, job_id](double progress, const std::string& phase, const std::optional<std::string>& line) {
    registry->with_found(job_id, [&](HighlightJob* job) {
      if (!job || !job->render) return;
      MontageRender& render = *job->render;
      render.progress = progress_value(progress);
      render.phase = phase;
      render.pace.record(render.progress, std::chrono::steady_clock::now());
      if (line && !line->empty()) {
        render.logs.push_back(stamp(*line));
        while (render.logs.size() > RENDER_LOG_LINES) render.logs.pop_front();
      }
    });
  };
}

// Returns 0 for a slot taken at once. With limit_ 2 and one render running, the next call raises
// running_ to 2 and returns 0, the one after joins the line and returns 1, and the third returns
// 2.
std::size_t RenderRunner::take_slot(const std::string& job_id, const std::string& montage_id) {
  if (running_ < limit_ && line_.empty()) {
    ++running_;
    return 0;
  }
  line_.emplace_back(job_id, montage_id);
  return line_.size();
}

void RenderRunner::wake() {
  // The counter has to change under the lock the waiters test it under: a notify alone would be
  // lost on a thread that has looked at the line but not yet begun to wait.
  ++turns_;
  turn_.notify_all();
}

void RenderRunner::release_slot() {
  // Takes both locks itself, so the caller must hold neither. The registry's is needed because
  // renumber() writes into the jobs.
  registry_->with_jobs([&](Registry::Jobs& jobs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The slot passes straight to the first in line, which sees it has left the line.
    if (!line_.empty()) {
      // running_ stays as it is, because the slot changes hands without becoming free. With limit_
      // 2, both slots busy and A, B in line, a release leaves running_ at 2, lets A render and
      // moves B to place 1.
      line_.pop_front();
      renumber(jobs);
    } else if (running_ > 0) {
      --running_;
    }
    wake();
  });
}

void RenderRunner::renumber(Registry::Jobs& jobs) {
  for (std::size_t i = 0; i < line_.size(); ++i) {
    auto* job = find_job(jobs, line_[i].first);
    // The id test skips a job that was deleted or that now carries another montage.
    if (job && job->render && job->render->id == line_[i].second) job->render->phase = queued_phase(i + 1);
  }
}

std::string RenderRunner::start(const std::string& job_id, const MontageRequest& request, bool clip_files) {
  Clips plan;
  std::string output_path;
  montage::MontageSettings render_settings;
  const std::string montage_id = core::new_job_id();
  // One hold of the registry's lock spans everything from the checks to storing the render, so two
  // calls for the same job cannot both pass the running test below. A refusal thrown on the way
  // leaves the job's earlier render in place.
  registry_->with_jobs([&](Registry::Jobs& jobs) {
    HighlightJob* found = find_job(jobs, job_id);
    if (!found) throw Refusal(refusals::JOB_NOT_FOUND);
    HighlightJob& job = *found;
    if (job.status != JobStatus::Done) throw Refusal(refusals::MONTAGE_NOT_READY);

    const bgmi::AnalysisResult none;
    const bgmi::AnalysisResult& result = job.result ? *job.result : none;
    plan = montage_plan(result, request.clips);
    render_settings = checked_settings(request);
    // An export's clips are posted one by one: each has to fit, not all of them together.
    if (clip_files) check_each_clip_fits(result, plan, render_settings);
    else check_preset_length(result, plan, render_settings);

    if (job.render && is_running(job.render->status)) throw Refusal(refusals::RENDER_RUNNING);

    // Each montage lives in a directory of its own (its MP4, the renderer's temporary files and,
    // once done, its record), so no title can name a file the job owns, such as an uploaded
    // source.mp4, and a second montage never replaces the first.
    std::string name = request.file_name.empty() ? montage::output_file_name(request.title, render_settings.draft) : request.file_name;
    // Only the last extension is dropped: "cup.final.mp4" becomes "cup.final-clips.zip".
    if (clip_files) name = fs::path(name).stem().string() + "-clips.zip";
    fs::path output = montage_directory(job.work_dir, montage_id) / name;
    writing("the montage's directory", [&] { fs::create_directories(output.parent_path()); });
    output_path = output.string();

    MontageRender render;
    render.id = montage_id;
    render.title = request.title;
    render.settings = request.settings_record;
    render.created_at = now_seconds();
    render.logs.push_back(stamp(clip_files ? "Exporting " + std::to_string(plan.size()) + " reviewed event clips, each as its own file."
                                           : "Rendering " + std::to_string(plan.size()) + " reviewed event clips."));
    for (const montage::PlanClip& clip : plan) {
      // A clip with a single id was not merged and gets no log line. Ids a, b, c are named as "a,
      // b and c", and two ids as "a and b".
      if (clip.ids.size() < 2) continue;
      std::string names;
      for (std::size_t i = 0; i < clip.ids.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == clip.ids.size() ? " and " : ", ") + clip.ids[i];
      }
      char span[64];
      std::snprintf(span, sizeof span, "%.2f-%.2f s", clip.start, clip.end);
      render.logs.push_back(stamp("Merged " + names + " into one clip (" + span + "): they overlap in the source."));
    }
    for (const montage::PlanClip& clip : plan) {
      render.plan.push_back(Json{{"start", clip.start}, {"end", clip.end}, {"ids", clip.ids}});
    }
    render.filename = name;
    render.output_path = output_path;
    // Renders beyond the limit wait their turn, across all jobs.
    std::lock_guard<std::mutex> lock(mutex_);
    // Place 0 means the slot is already held, and the render keeps its initial status. The
    // registry's lock is still held here, so no release_slot() can hand over a slot or renumber
    // the line before job.render is set below.
    if (std::size_t place = take_slot(job_id, montage_id)) {
      render.status = JobStatus::Queued;
      render.phase = queued_phase(place);
      render.logs.push_back(stamp("Waiting for a free render slot (" + std::to_string(limit_) +
                                  " at once): number " + std::to_string(place) + " in line."));
      core::log::info("Job " + job_id + " montage queued: number " + std::to_string(place) + " in line");
    }
    job.render = std::move(render);
  });
  core::log::info("Job " + job_id + " montage started: " + std::to_string(plan.size()) + " clips to " +
                  fs::path(output_path).filename().string());
  // The thread shares ownership of the runner and copies its arguments, since start() returns
  // while the render is still going. The runner must itself be owned by a shared_ptr, or
  // shared_from_this() throws.
  auto self = shared_from_this();
  core::start_named_thread("bgmi-montage-" + job_id.substr(0, 8),
                            [self, job_id, montage_id, plan, output_path, render_settings, clip_files] {
                              self->run(job_id, montage_id, plan, output_path, render_settings, clip_files);
                            });
  return montage_id;
}

Json RenderRunner::view(const std::string& job_id) {
  return registry_->with_job(job_id, [](const HighlightJob& job) {
    if (!job.render) throw Refusal(refusals::RENDER_NOT_STARTED);
    return render_view(*job.render);
  });
}

void RenderRunner::cancel(const std::string& job_id) {
  registry_->with_job(job_id, [&](HighlightJob& job) {
    if (!job.render) throw Refusal(refusals::RENDER_NOT_STARTED);
    if (!is_running(job.render->status)) throw Refusal(refusals::RENDER_NOT_RUNNING);
    // This only asks for the end: run() changes the status later, so until then the render still
    // counts as running and start() refuses another for this job.
    job.render->cancel_event->set();
    std::lock_guard<std::mutex> lock(mutex_);
    wake();  // a queued render ends now
  });
}

void RenderRunner::run(const std::string& job_id, const std::string& montage_id, const Clips& clips,
                       const std::string& output_path, const montage::MontageSettings& render_settings,
                       bool clip_files) {
  std::string source_path, work_dir;
  std::optional<core::FileIdentity> identity;
  core::CancelEventPtr cancel;
  // A queued render waits for its slot; a cancel (also through a delete, which only sets the
  // event) ends the wait within a poll.
  enum class Next { Wait, Render, Gone, Cancelled };
  for (;;) {
    std::uint64_t seen = 0;
    const Next next = registry_->with_jobs([&](Registry::Jobs& jobs) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Read under the same lock as the line, so any wake-up after this look makes turns_ differ
      // from seen.
      seen = turns_;
      const auto entry = std::make_pair(job_id, montage_id);
      auto* job = find_job(jobs, job_id);
      const bool ours = job && job->render && job->render->id == montage_id;
      auto waiting = std::find(line_.begin(), line_.end(), entry);
      if (waiting != line_.end()) {
        if (ours && !job->render->cancel_event->is_set()) return Next::Wait;
        // Reached when the render was cancelled, or its job is gone, while still in line. The
        // entry is removed by value, from whatever place it has, and those behind it move up.
        line_.erase(waiting);
        renumber(jobs);
        if (ours) {
          job->render->status = JobStatus::Cancelled;
          job->render->phase = "Cancelled";
          core::remove_quietly(montage_directory(job->work_dir, montage_id));
        }
        core::log::info("Job " + job_id + " montage cancelled while queued");
        return Next::Cancelled;
      }
      // An entry no longer in line owns a slot, taken in start() or handed over by release_slot().
      // With the job gone, that slot still has to be given back.
      if (!ours) return Next::Gone;
      // Copied out under the lock, because the job may be deleted during the render. The event is
      // shared, so it can still be tested after that.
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
      return Next::Render;
    });
    // A render cancelled in line never had a slot, so releasing one here would let one render too
    // many run.
    if (next == Next::Cancelled) return;
    if (next == Next::Gone) {
      release_slot();
      return;
    }
    if (next == Next::Render) break;
    // The registry's lock is not held while waiting, so other renders can report progress. If
    // turns_ went from 7 to 8 since the look, the predicate is already true and the thread does
    // not sleep.
    std::unique_lock<std::mutex> lock(mutex_);
    turn_.wait_for(lock, std::chrono::milliseconds(100), [&] { return turns_ != seen; });
  }
  // The slot is held from here to the end of the render, whichever way it ends.
  struct SlotHold {
    // Declared only after the loop, whose early returns deal with the slot themselves. From here
    // on its destructor releases the slot exactly once, after the try block and its handlers have
    // finished.
    RenderRunner* runner;
    ~SlotHold() { runner->release_slot(); }
  } slot{this};
  const auto started = std::chrono::steady_clock::now();
  auto fail = [&](const std::string& message) {
    registry_->with_found(job_id, [&](HighlightJob* job) {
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
    });
  };
  try {
    std::optional<core::SourceFile> source;
    // The opened source stays in scope until the end of the try block, so it outlasts the render
    // that reads it through its proc path.
    if (identity) source.emplace(open_job_source(source_path, identity));
    const std::string from = source ? source->proc_path() : source_path;
    const montage::RenderedMontage rendered =
        clip_files ? export_clips_zip(render_, from, output_path, clips, progress(job_id), *cancel, render_settings)
                   : render_(from, output_path, clips, progress(job_id), *cancel, render_settings);
    // The record makes the montage one of the job's lasting files.
    std::optional<MontageRecord> record;
    // The record is filled from the job under the lock but written to disk outside it. Its two
    // zeros are replaced below by the rendered size and length.
    if (!cancel->is_set()) {
      const bool found = registry_->with_found(job_id, [&](HighlightJob* job) {
        if (!job || !job->render) return false;
        const MontageRender& render = *job->render;
        record = MontageRecord{render.id, render.title, render.filename, render.settings, render.created_at,
                               now_seconds(), 0, 0.0};
        return true;
      });
      if (!found) return;
    }
    if (record) {
      record->size = rendered.size_bytes;
      record->length = core::round_half_even(rendered.length_seconds, 3);
      // Written before the status becomes Done, so a failed write ends in fail(), which removes
      // the directory and reports an error.
      writing(MONTAGE_RECORD, [&] { write_montage_record(work_dir, *record); });
    }
    registry_->with_found(job_id, [&](HighlightJob* job) {
      if (!job || !job->render) return;
      MontageRender& render = *job->render;
      // Tested again because a cancel may arrive while the record is being written. cancel() runs
      // under this same lock, so it either sets the event before this test or finds the render
      // finished and is refused.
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
    });
  } catch (const montage::DiskFullError&) {
    // The user knows the work root, not the montage's folder inside it.
    fail(core::utf8_sanitize(montage::disk_full_message("the work root (" + work_root_.string() + ")")));
  } catch (const std::exception& e) {
    fail(core::utf8_sanitize(e.what()));
  } catch (...) {
    // Something thrown that is no std::exception must also settle the render: left as running, it
    // would make start() refuse every later one for this job.
    fail("Unknown error");
  }
}

}  // namespace trovik::jobs
