/*
 * Ties the parts of the job service together around one shared registry. The constructor builds
 * the queue, the runners, the previews, the uploads and the document and montage stores, and most
 * methods only pass a call on to one of them. What is done here itself is opening a local source,
 * restoring a saved review, listing, deleting, planning a reel and shutting down. These methods
 * copy what they need inside a registry callback and do file work after it returns. A new
 * directory belongs to its job through a claim, which must last until the directory is gone.
 */
#include "app/jobs/job_service.hpp"

#include <algorithm>
#include <ctime>
#include <thread>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/ids.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/jobs/analysis_queue.hpp"
#include "app/jobs/analysis_runner.hpp"
#include "app/jobs/clip_rules.hpp"
#include "app/jobs/documents.hpp"
#include "app/jobs/job_directory.hpp"
#include "app/jobs/montage_store.hpp"
#include "app/jobs/previews.hpp"
#include "app/jobs/recovery.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/registry.hpp"
#include "app/jobs/render_runner.hpp"
#include "app/jobs/saved_result.hpp"
#include "app/jobs/sources.hpp"
#include "app/jobs/uploads.hpp"
#include "app/jobs/writing.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"
#include "app/services/bgmi_highlights/preview_decoder.hpp"
#include "app/services/bgmi_highlights/preview_frames.hpp"
#include "app/services/bgmi_highlights/source_probe.hpp"
#include "app/services/montage/renderer.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;
using core::Refusal;

// Builds the engines as closures that own what they share: the analysis and the render hold one
// environment, while frames, strips and closing hold one set of decoders. Copies of the returned
// object therefore go on using the same ones, and they live until the last closure is gone.
Engines Engines::real(bool preview_in_process) {
  Engines e;
  // What the analyses and renders learn about this machine, for the service's whole life.
  auto environment = std::make_shared<services::EngineEnvironment>();
  // Set before the closures exist, so no analysis can start without it.
  environment->set_ocr_model_dir(resolve_ocr_model_dir().string());
  e.analyze = [environment](const std::string& source, const std::string& model,
                            const core::ProgressCallback& progress, const core::CancelEvent& cancel,
                            const std::string& player) {
    return bgmi::AnalysisResult::read(bgmi::analyze_bgmi_video(source, model, progress, cancel, *environment, player));
  };
  e.render = [environment](const std::string& source, const std::string& output,
                           const std::vector<montage::PlanClip>& clips, const core::ProgressCallback& progress,
                           const core::CancelEvent& cancel, const montage::MontageSettings& settings) {
    return montage::render_montage(source, output, clips, progress, cancel, *environment, settings);
  };
  // One pool of open decoders for the service's preview frames, closed with the last copy.
  bgmi::PreviewDecoders::Limits limits;
  limits.in_process = preview_in_process;
  auto decoders = std::make_shared<bgmi::PreviewDecoders>(limits);
  e.frames = [decoders](const std::string& job_id, const std::string& source,
                        const std::vector<bgmi::PreviewFrame>& frames, const core::CancelEventPtr& cancel,
                        const std::string& log_label) {
    bgmi::FrameOptions options;
    // Each call carries its own cancel event and log label, although the decoders are shared by
    // all jobs.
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

// The settings are copied into the first argument, not moved, because the second argument reads
// them too and the order in which arguments are evaluated is not fixed.
JobService::JobService(Settings settings) : JobService(settings, Engines::real(settings.PREVIEW_IN_PROCESS)) {}

// The order of the body follows the dependencies: the queue needs the runner, and the uploads need
// the queue. Each part gets the same registry pointer or a closure over a part made earlier.
JobService::JobService(Settings settings, Engines engines)
    : settings_(std::move(settings)), close_frames_(engines.close_frames), holds_video_(engines.holds_video),
      registry_(std::make_shared<Registry>()) {
  auto runner = std::make_shared<AnalysisRunner>(registry_, engines.analyze, engines.frames, settings_.MODEL_PATH);
  // The closure shares ownership of the runner, which nothing else keeps once the constructor
  // returns.
  analyses_ = std::make_shared<AnalysisQueue>(registry_, settings_.MAX_ANALYSES,
                                              [runner](const std::string& job_id) { runner->run(job_id); });
  renders_ = std::make_shared<RenderRunner>(registry_, engines.render, settings_.MAX_RENDERS, settings_.WORK_ROOT);
  previews_ = std::make_unique<Previews>(registry_, engines.frames, engines.strip);
  // A local copy lets the upload closure capture the queue itself and not this service, so the
  // queue lives as long as the closure that submits to it.
  auto analyses = analyses_;
  uploads_ = std::make_shared<Uploads>(settings_.WORK_ROOT, settings_.MAX_UPLOADS,
                                       [analyses](HighlightJob job) { return analyses->submit(std::move(job)); });
  documents_ = std::make_unique<JobDocuments>(registry_, engines.write_job_file);
  montage_store_ = std::make_unique<MontageStore>(registry_);
}

// Gives running work three seconds to react to its cancel event before this wait is given up.
JobService::~JobService() { shutdown(std::chrono::seconds(3)); }

const Settings& JobService::settings() const { return settings_; }

RecoveryCount JobService::recover() { return recover_work_root(settings_.WORK_ROOT, *registry_); }

// Queues an analysis of a file that stays where it is. The source is checked before the directory
// is made, so a refused path leaves nothing behind in the work root.
std::string JobService::analyze_local(const std::string& raw_path, const std::string& ign) {
  CheckedSource source = check_local_source(raw_path);
  std::string name = source.path.filename().string();
  std::string id = core::new_job_id();
  auto directory = writing("a job directory in " + settings_.WORK_ROOT.string(),
                           [&] { return JobDirectory::create(settings_.WORK_ROOT / id); });
  HighlightJob job = new_job(
      id, directory, source.path.string(), SourceKind::LocalFile, core::trim(ign), name,
      "Opened " + name + " in place (" + megabytes(source.size) + " MB). No gameplay was uploaded.");
  // new_job does not set the identity; without it the job would count as the service's own upload
  // and later uses of the source could not tell a replaced file.
  job.source_identity = source.identity;
  return analyses_->submit(std::move(job));
}

std::unique_ptr<Upload> JobService::begin_upload(const std::string& ign, const std::string& raw_filename,
                                                 const std::optional<std::string>& declared_length) {
  return uploads_->begin(ign, raw_filename, declared_length);
}

std::unique_ptr<Upload> JobService::begin_music_upload(const std::string& job_id, const std::string& raw_filename,
                                                       const std::optional<std::string>& declared_length) {
  fs::path work_dir;
  // A hold can be neither copied nor moved, so it lives behind a pointer that can be handed to the
  // upload. The directory then stays for as long as the upload keeps it.
  std::unique_ptr<DirectoryHold> hold;
  core::CancelEventPtr cancel;
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    if (job.status != JobStatus::Done) throw Refusal(refusals::MONTAGE_NOT_READY);
    work_dir = job.work_dir;
    // The same event that remove() sets when it deletes an idle job, passed on with the upload.
    cancel = job.cancel_event;
    hold = std::make_unique<DirectoryHold>(job.directory_users);
  });
  return uploads_->begin_music(work_dir, std::move(hold), std::move(cancel), raw_filename, declared_length);
}

// Makes a finished job from a result that the caller kept, without any analysis. All checks of the
// source and the result come before the directory is made, and the job is registered last, so a
// failure at any step leaves no half-made job in the list.
std::string JobService::restore(const std::string& raw_path, const std::string& ign, const Json& result) {
  CheckedSource source = check_local_source(raw_path);
  bgmi::AnalysisResult saved = saved_result(result);
  // A quick look at the file's header: a text file named .mp4 is no video to restore a review of.
  if (!holds_video_(open_job_source(source.path.string(), source.identity))) {
    throw Refusal(refusals::SOURCE_NOT_VIDEO);
  }

  std::string job_id = core::new_job_id();
  // Held for as long as the job is registered, so no other service takes it back.
  auto directory = writing("a job directory in " + settings_.WORK_ROOT.string(),
                           [&] { return JobDirectory::create(settings_.WORK_ROOT / job_id); });
  // Refers into the directory object, which the local pointer keeps alive to the end of this
  // method, even after the job has been moved into the registry.
  const fs::path& work_dir = directory->path();

  std::string name = source.path.filename().string();
  // Filled by hand and not through new_job, which would give a queued job; this one starts as done
  // with full progress and never enters the queue.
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
  // Made before the result is moved into the job, and used twice: for the job's status text and
  // for the file, so both tell the same.
  const Json written = saved.to_json();
  job.set_result(std::move(saved), core::dump_compact(written));
  job.created_at = now_seconds();

  // Written before the job is registered: once it can be seen, its analysis.json exists. If the
  // write fails, the new directory is removed and the error goes on to the caller.
  try {
    writing("analysis.json", [&] {
      write_job_file(work_dir, job.filename, job.ign, written, job.source_path, job.created_at);
    });
  } catch (...) {
    core::remove_quietly(work_dir);
    throw;
  }
  // Put together before the job is moved from on the next line.
  std::string log_line = "Job " + job_id + " restored: " + job.filename;
  registry_->add(std::move(job));
  core::log::info(log_line);
  return job_id;
}

void JobService::require(const std::string& job_id) const {
  // The callback has nothing to do; the lookup itself is the check.
  registry_->with_job(job_id, [](const HighlightJob&) {});
}

std::string JobService::status_text(const std::string& job_id) const {
  // The text is built inside the lookup so that status, progress and result belong to one moment;
  // the stored result text keeps that short.
  return registry_->with_job(job_id, [](const HighlightJob& job) { return public_job_text(job); });
}

Json JobService::list() const {
  // Keeps the sort key beside the entry, so sorting need not read it back from the Json.
  struct Row {
    double created_at;
    Json entry;
  };
  std::vector<Row> rows;
  registry_->with_jobs([&](const Registry::Jobs& jobs) {
    rows.reserve(jobs.size());
    for (const auto& [id, job] : jobs) {
      Json entry = Json::object();
      entry["job_id"] = id;
      entry["status"] = status_name(job.status);
      entry["filename"] = job.filename;
      entry["created_at"] = job.created_at;
      // A job without a result counts as zero candidates, zero moments and zero seconds.
      entry["candidate_count"] = job.result ? job.result->candidates.size() : 0;
      entry["moment_count"] = job.result ? job.result->moment_count() : 0;
      entry["montage_count"] = job.montage_count;
      entry["duration"] = job.result ? job.result->duration : 0.0;
      entry["thumbnail_candidate"] = job.thumbnail_candidate;
      rows.push_back({job.created_at, std::move(entry)});
    }
  });
  // Newest first, after the registry has been left: times 10, 30, 20 come out as 30, 20, 10. Jobs
  // with equal times keep the registry's order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.created_at > b.created_at; });
  Json jobs = Json::array();
  for (auto& row : rows) jobs.push_back(std::move(row.entry));
  return jobs;
}

// Deleting an active job takes two calls. The first only cancels and answers Cancelling, with the
// job still registered; a later one, when nothing runs any more, takes it out and answers Deleted.
// That second answer comes once the directory has no users, so done may be called after this
// method has returned and on another thread.
void JobService::remove(const std::string& job_id, std::function<void(Removal)> done) {
  bool active = false;
  std::string work_dir;
  std::shared_ptr<DirectoryUsers> users;
  std::shared_ptr<JobDirectory> claim;
  registry_->with_jobs([&](Registry::Jobs& jobs) {
    HighlightJob* found = find_job(jobs, job_id);
    // Thrown before anything is changed.
    if (!found) throw Refusal(refusals::JOB_NOT_FOUND);
    HighlightJob& job = *found;
    // What runs is stopped: the analysis, or the render of a finished job, whose frames and
    // files stay whole until it is deleted again once nothing runs.
    if (is_running(job.status)) job.cancel_event->set();
    if (job.render) job.render->cancel_event->set();
    // Read before cancel_waiting below, so a job that was still queued also answers Cancelling and
    // stays listed until it is deleted again.
    active = job.active();
    // Deleted now: the frames being made for it stop too.
    if (!active) job.cancel_event->set();
    // A job still waiting for its turn ends at once; nothing ever runs for it.
    if (job.status == JobStatus::Queued) analyses_->cancel_waiting(jobs, job);
    // Copied out because erasing the job below destroys its fields.
    work_dir = job.work_dir;
    users = job.directory_users;
    if (!active) {
      // Without this copy, erasing the job could drop the last claim and free the directory's lock
      // while its files are still there.
      claim = job.directory_claim;
      jobs.erase(job_id);
    }
  });
  // Answered outside the registry callback, so done may call the service again.
  if (active) {
    core::log::info("Job " + job_id + " cancelling");
    done(Removal::Cancelling);
    return;
  }
  // Out of the registry, nothing new can enter the directory; frames being made are stopped by
  // the cancel event, and the directory goes once the last of them has left it.
  // Nobody is inside once it runs, so every decoder of the job is idle and closes now. The claim
  // is held until the directory is gone: no service starting meanwhile takes the job back.
  users->when_idle([close_frames = close_frames_, job_id, work_dir, done, claim]() mutable {
    close_frames(job_id);
    // An empty path means there is no directory to remove.
    if (!work_dir.empty()) remove_job_directory(work_dir);
    claim.reset();
    core::log::info("Job " + job_id + " deleted");
    done(Removal::Deleted);
  });
}

Json JobService::add_moment(const std::string& job_id, double time) { return documents_->add_moment(job_id, time); }

Json JobService::keep_other(const std::string& job_id, const std::string& candidate_id) {
  return documents_->keep_other(job_id, candidate_id);
}

Json JobService::review(const std::string& job_id) const { return documents_->review(job_id); }

Json JobService::save_review(const std::string& job_id, std::uint64_t base, const Json& review) {
  return documents_->save_review(job_id, base, review);
}

// Copies the path and the identity in the lookup and opens the file after it, so a slow disk does
// not hold up the registry.
FileToSend JobService::source_file(const std::string& job_id) const {
  std::string source;
  std::optional<core::FileIdentity> identity;
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    source = job.source_path;
    identity = job.source_identity;
  });
  // The opened file travels with the answer, so what is sent is the file that was checked, even if
  // the path is replaced afterwards.
  auto open = std::make_shared<core::SourceFile>(open_job_source(source, identity));
  return {source, fs::path(source).filename().string(), std::move(open)};
}

void JobService::frame(const std::string& job_id, const std::string& candidate_id, double offset, FrameDone done) {
  previews_->frame(job_id, candidate_id, offset, std::move(done));
}

void JobService::strip(const std::string& job_id, const std::string& candidate_id, double from, double to, int count,
                       StripDone done) {
  previews_->strip(job_id, candidate_id, from, to, count, std::move(done));
}

std::string JobService::start_render(const std::string& job_id, const MontageRequest& request) {
  return renders_->start(job_id, request);
}

std::string JobService::start_clip_export(const std::string& job_id, const MontageRequest& request) {
  // Takes the same way as start_render; only the flag differs.
  return renders_->start(job_id, request, /*clip_files=*/true);
}

// Plans a reel from the result and the review, then starts it as an ordinary render. The answer
// holds the render's id, the number of clips and the plan.
std::tuple<std::string, std::size_t, Json> JobService::start_reel(const std::string& job_id, const ReelRequest& options) {
  bgmi::AnalysisResult result;
  std::string player, date;
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    if (job.status != JobStatus::Done) throw Refusal(refusals::MONTAGE_NOT_READY);
    if (job.result) result = *job.result;
    player = job.ign;
    // The match's date: when the recording was last written, else when the job was made.
    double when = job.source_identity ? static_cast<double>(job.source_identity->modified_ns) / 1e9 : job.created_at;
    // The cast drops the fraction: 1700000000500000000 ns become 1700000000.5 s and then
    // 1700000000.
    date = title_date(static_cast<std::time_t>(when));
  });
  // Asked for outside the callback above, because review() makes its own lookup and may wait for
  // the documents' lock.
  Json review_doc = review(job_id)["review"];
  ReelPlan plan;
  MontageRequest request = reel_request(result, review_doc, player, date, options, &plan);
  const std::size_t clips = request.clips.size();
  // Values in braces are evaluated from left to right, so the render is started first, and if it
  // is refused no plan is returned.
  return {start_render(job_id, request), clips, plan.to_json()};
}

Json JobService::render_view(const std::string& job_id) const { return renders_->view(job_id); }

void JobService::cancel_render(const std::string& job_id) { renders_->cancel(job_id); }

FileToSend JobService::montage_file(const std::string& job_id) const { return montage_store_->latest_file(job_id); }

Json JobService::montages(const std::string& job_id) const { return montage_store_->list(job_id); }

FileToSend JobService::montage_file(const std::string& job_id, const std::string& montage_id) const {
  return montage_store_->file(job_id, montage_id);
}

void JobService::delete_montage(const std::string& job_id, const std::string& montage_id) {
  montage_store_->remove(job_id, montage_id);
}

// Stops at the first active job; a render alone is enough.
bool JobService::any_active() const {
  return registry_->with_jobs([](const Registry::Jobs& jobs) {
    for (const auto& [id, job] : jobs)
      if (job.active()) return true;
    return false;
  });
}

// Stops the sources of new work first, then cancels what is there, waits up to the limit and
// closes the decoders. The destructor calls it too, so it must bear a second run after an explicit
// call.
void JobService::shutdown(std::chrono::milliseconds limit) {
  // Uploads go first, because a completed one would submit another job to the queue.
  uploads_->abort_all();
  previews_->shutdown();
  registry_->with_jobs([&](Registry::Jobs& jobs) {
    for (auto& [id, job] : jobs) {
      // Set for finished jobs as well, since their preview frames stop on the same event.
      job.cancel_event->set();
      if (job.render) job.render->cancel_event->set();
      // A queued job counts as active, so leaving it in line would use up the whole wait. The loop
      // is walking the map here, so cancel_waiting must not erase the job.
      if (job.status == JobStatus::Queued) analyses_->cancel_waiting(jobs, job);
    }
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Looks again every 20 ms, which is about 150 times at most for a limit of three seconds.
  // Previews are asked separately, as they do not make a job active.
  while ((any_active() || previews_->running() > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The ids are collected first so that closing decoders, which may take time, happens outside the
  // registry callback. They are closed even when the limit ran out.
  std::vector<std::string> ids;
  registry_->with_jobs([&](const Registry::Jobs& jobs) {
    for (const auto& [id, job] : jobs) ids.push_back(id);
  });
  for (const auto& id : ids) close_frames_(id);
}

}  // namespace trovik::jobs
