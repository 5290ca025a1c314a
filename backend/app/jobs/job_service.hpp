#pragma once
// The job service: every job of the process behind one object. It registers analyses (a local
// file analysed in place, an upload, a restored review), runs them in the background (at most
// settings.MAX_ANALYSES at once, the rest queued), serves their status, preview frames, sources
// and moments added by hand, renders their montages, takes finished jobs back from the work root
// after a restart, and stops everything at shutdown. Front ends (the HTTP routes, the command
// line) parse their input, call it, and say its answers and refusals (core::Refusal, from the
// catalogue in refusals.hpp) in their own way.
//
// All methods may be called from any thread. The engines run on worker threads of their own:
// one per running analysis ("bgmi-analysis-" + 8 characters of the id) and per render
// ("bgmi-montage-" ...), preview frames on a small pool shared fairly between jobs.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/progress.hpp"
#include "app/jobs/job.hpp"
#include "app/jobs/reel.hpp"
#include "app/jobs/saved_result.hpp"
#include "app/jobs/settings.hpp"
#include "app/services/bgmi_highlights/preview_frames.hpp"
#include "app/services/montage/renderer.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::jobs {

// The work the service hands to the engines; tests put fakes in their place.
struct Engines {
  // Analyses a source; what it gives is the result as the engine wrote it, read as the type.
  using Analyze = std::function<bgmi::AnalysisResult(const std::string& source_path, const std::string& model_path,
                                                     const core::ProgressCallback& progress,
                                                     const core::CancelEvent& cancel, const std::string& player_name)>;
  // Renders a montage; what it gives is the file as its output check measured it.
  using Render = std::function<montage::RenderedMontage(const std::string& source_path, const std::string& output_path,
                                    const std::vector<montage::PlanClip>& clips,
                                    const core::ProgressCallback& progress, const core::CancelEvent& cancel,
                                    const montage::MontageSettings& settings)>;
  // Writes JPEGs of the source at times to files (kept as a cache), walking one of the job's
  // decoders through them in the order given; throws FrameCancelled-like errors from the engine
  // when the cancel event is set.
  using Frames = std::function<void(const std::string& job_id, const std::string& source_path,
                                    const std::vector<bgmi::PreviewFrame>& frames, const core::CancelEventPtr& cancel,
                                    const std::string& log_label)>;
  // A contact sheet of the source at times (ascending) as JPEG bytes; scratch_dir takes temporary
  // files.
  using Strip = std::function<std::string(const std::string& job_id, const std::string& source_path,
                                          const std::vector<double>& times, const std::filesystem::path& scratch_dir,
                                          const core::CancelEventPtr& cancel, const std::string& log_label)>;
  // Closes the job's decoders (deleted, or the service stops).
  using CloseFrames = std::function<void(const std::string& job_id)>;
  // Whether an open file holds a video stream (a look at its header).
  using Probe = std::function<bool(const core::SourceFile& source)>;
  Analyze analyze;
  Render render;
  Frames frames;
  Strip strip;
  CloseFrames close_frames = [](const std::string&) {};
  Probe holds_video = [](const core::SourceFile&) { return true; };
  // Writes a finished job's analysis.json again when its result changes; tests hold a write here.
  using WriteJobFile = std::function<void(const std::filesystem::path& work_dir, const std::string& filename,
                                          const std::string& ign, const Json& result, const std::string& source_path,
                                          double created_at)>;
  WriteJobFile write_job_file = jobs::write_job_file;

  // The analysis engine, the montage renderer and the preview-frame extraction (in-process
  // decoding, or every picture from an ffmpeg child).
  static Engines real(bool preview_in_process = true);
};

// Jobs taken back from the work root at start.
struct RecoveryCount {
  size_t taken_back = 0;  // finished analyses registered again
  size_t removed = 0;     // directories of analyses that never finished
  size_t skipped = 0;     // directories left alone (unreadable or sourceless analysis.json)
  size_t left = 0;        // directories another running service holds, or unfinished ones no service made
};

// An upload being written into a new job's directory; the job exists once finish() returns.
class Upload {
 public:
  virtual ~Upload() = default;
  // Appends bytes; throws core::Refusal beyond the size limit, std::system_error when the disk
  // refuses them.
  virtual void write(std::string_view chunk) = 0;
  // The body is complete: registers the job and starts its analysis; returns its id. Throws
  // core::Refusal for an empty upload.
  virtual std::string finish() = 0;
  // Drops the upload and its directory (the request failed or the client went away).
  virtual void abort() noexcept = 0;
};

// What a delete did.
enum class Removal { Deleted, Cancelling };

// A file to send: its path and the name it is sent under.
struct FileToSend {
  std::filesystem::path path;
  std::string name;
  // The file, opened and checked; what is sent is read from it, never from the path again.
  std::shared_ptr<core::SourceFile> open;
};

class Registry;
class AnalysisQueue;
class RenderRunner;
class Previews;
class Uploads;
class JobDocuments;
class MontageStore;

class JobService {
 public:
  // The real engines, as the settings ask for them.
  explicit JobService(Settings settings);
  JobService(Settings settings, Engines engines);
  // Stops the workers (see shutdown) and waits a little for them.
  ~JobService();
  JobService(const JobService&) = delete;
  JobService& operator=(const JobService&) = delete;

  const Settings& settings() const;

  // Scans the work root once: every job directory with a readable analysis.json whose source
  // passes the checks of a local source becomes a finished job again; one without it belonged to
  // an analysis that never finished and is removed when this service made it and no running
  // service holds it (job_directory.hpp). Only one service at a time does this for a work root
  // (a lock on the directory); a second one leaves every directory alone.
  RecoveryCount recover();

  // Analyses a video on the local disk in place; returns the new job's id.
  std::string analyze_local(const std::string& raw_path, const std::string& ign);
  // Starts an upload: checks the player's name, the file name and the declared length (the
  // Content-Length header's text when there is one; the transport has checked its syntax), then
  // makes the job's directory and file.
  std::unique_ptr<Upload> begin_upload(const std::string& ign, const std::string& raw_filename,
                                       const std::optional<std::string>& declared_length);
  // Starts the upload of a music file for a finished job's montages (Uploads::begin_music);
  // finish() returns the file's path. Throws core::Refusal (no such job, not done, the name's
  // type, the declared length, too many uploads at once).
  std::unique_ptr<Upload> begin_music_upload(const std::string& job_id, const std::string& raw_filename,
                                             const std::optional<std::string>& declared_length);
  // Registers a finished job from a saved result document; returns its id.
  std::string restore(const std::string& raw_path, const std::string& ign, const Json& result);

  // Throws the refusal of a job that does not exist.
  void require(const std::string& job_id) const;
  // The status view as compact JSON text.
  std::string status_text(const std::string& job_id) const;
  // Every job, newest first: {job_id, status, filename, created_at, candidate_count}.
  Json list() const;
  // Cancels what runs for the job. A job with nothing running is taken out of the registry at
  // once and done(Deleted) is called once its directory is gone (after preview frames being made
  // have finished, on their thread); otherwise done(Cancelling) is called at once.
  void remove(const std::string& job_id, std::function<void(Removal)> done);

  // Adds a moment the analysis missed (reason "manual") to a finished job's result and writes
  // analysis.json again; returns the new candidate.
  Json add_moment(const std::string& job_id, double time);
  // Moves another player's kill (an id among the result's "others") back into the candidates, in
  // time order, and writes analysis.json again; returns the moved candidate.
  Json keep_other(const std::string& job_id, const std::string& candidate_id);
  // The job's review ({revision, review, updated_at}; revision 0 before the first save).
  Json review(const std::string& job_id) const;
  // Saves a review based on revision `base` and returns the saved one (revision base + 1); throws
  // ReviewConflict (holding the current review) when another save came first.
  Json save_review(const std::string& job_id, std::uint64_t base, const Json& review);
  // The job's source video, checked to still be a regular file.
  FileToSend source_file(const std::string& job_id) const;

  // A JPEG still of a candidate at its time plus offset, kept within the video, made on a frame
  // worker (or found in the job's cache). Checks the job and candidate at once (throwing
  // core::Refusal); then done(bytes, nullptr) or done({}, failure) is called once from a worker.
  using FrameDone = std::function<void(std::string jpeg, std::exception_ptr failure)>;
  void frame(const std::string& job_id, const std::string& candidate_id, double offset, FrameDone done);
  // A row of `count` stills of a candidate from offset `from` to `to` (seconds, from < to), at
  // evenly spaced times kept within the video and rounded to the millisecond, as one JPEG made
  // on a frame worker. done(bytes, times, nullptr) or done({}, {}, failure) is called once; a
  // strip still waiting for a worker when a strip of another candidate of the same job is asked
  // for is answered at once with the refusal STRIP_SUPERSEDED.
  using StripDone = std::function<void(std::string jpeg, std::vector<double> times, std::exception_ptr failure)>;
  void strip(const std::string& job_id, const std::string& candidate_id, double from, double to, int count,
             StripDone done);

  // Starts a montage render of a request parsed where it came in (parse_montage_request for a
  // validated body). Returns the new montage's id.
  std::string start_render(const std::string& job_id, const MontageRequest& request);
  // Starts an export of the request's clips, each rendered alone, packed as one zip that is kept
  // as the job's montages are (progress, cancel and download as a render's). Returns its id.
  std::string start_clip_export(const std::string& job_id, const MontageRequest& request);
  // Starts the render of the job's reel (see reel.hpp); returns the new montage's id and the
  // number of clips asked for.
  // The render's id, the clips asked for and the reel's plan (ReelPlan::to_json).
  std::tuple<std::string, std::size_t, Json> start_reel(const std::string& job_id, const ReelRequest& options);
  // The job's current or last render.
  Json render_view(const std::string& job_id) const;
  void cancel_render(const std::string& job_id);
  // The finished montage.
  FileToSend montage_file(const std::string& job_id) const;
  // The job's montages, newest first: the finished ones kept in its directory, and a render that
  // runs or failed ({montage_id, title, filename, settings, status, size, length, created_at}).
  Json montages(const std::string& job_id) const;
  // One finished montage's file.
  FileToSend montage_file(const std::string& job_id, const std::string& montage_id) const;
  // Removes a finished (or failed) montage with its file; a montage still rendering is refused.
  void delete_montage(const std::string& job_id, const std::string& montage_id);

  // True while some job's analysis or render still runs.
  bool any_active() const;
  // At shutdown: removes uploads still arriving, drops queued frame requests, cancels every
  // analysis, render and frame extraction, and waits at most `limit` for them to end.
  void shutdown(std::chrono::milliseconds limit);

 private:
  Settings settings_;
  Engines::CloseFrames close_frames_;
  Engines::Probe holds_video_;
  // The parts, each owning its state. Worker threads (and uploads still arriving) hold what they
  // use by shared pointer, so it outlives the service object while they run; the frame workers
  // belong to the previews and are joined when they go.
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<AnalysisQueue> analyses_;
  std::shared_ptr<RenderRunner> renders_;
  std::unique_ptr<Previews> previews_;
  std::shared_ptr<Uploads> uploads_;
  std::unique_ptr<JobDocuments> documents_;
  std::unique_ptr<MontageStore> montage_store_;
};

}  // namespace trovik::jobs
