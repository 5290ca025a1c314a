#include "app/services/montage/renderer.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/core/subprocess.hpp"
#include "app/core/text.hpp"
#include "app/services/montage/encoder_ladder_internal.hpp"
#include "app/services/montage/loudness_internal.hpp"
#include "app/services/montage/overlays.hpp"
#include "app/services/montage/parts_internal.hpp"
#include "app/services/montage/renderer_internal.hpp"
#include "app/services/montage/settings_internal.hpp"
#include "app/services/montage/title_card_internal.hpp"

namespace trovik::montage {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The share of overall progress taken by the loudness measurement, when there is one, and where
// the render run ends (the output check and the final report take the rest).
constexpr double MEASURE_SPAN = 0.15;
constexpr double RENDER_END = 0.95;
// The gain of a draft's normalised mix in place of a measured one (game audio mostly sits
// some 6 LU under the target).
constexpr double DRAFT_LOUDNESS_GAIN_DB = 6.0;
// The check of the encoded audio's loudness and true peak after the render, when normalised.
constexpr double LOUDNESS_CHECK_SPAN = 0.04;

// Removes a file (never a directory tree); a missing file is no error.
void remove_file(const fs::path& path) noexcept {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) fs::remove(path, ec);
}

// Runs the renderer's clean-up when run() leaves, whichever way.
struct CleanupOnExit {
  std::function<void()> cleanup;
  ~CleanupOnExit() { cleanup(); }
};

// Less than a megabyte free where the render writes: nothing of a montage fits there.
bool _no_space_left(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return false;
  return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize < 1024ull * 1024;
}

// The codec ffprobe names for what a rung encodes.
std::string codec_of(const std::string& rung) { return rung == "mpeg4" ? "mpeg4" : "h264"; }

}  // namespace

MontageCommands::MontageCommands(const MontagePlan& plan, std::string input,
                                 std::optional<std::filesystem::path> overlay_script)
    : settings(plan.settings),
      width(plan.output.width),
      height(plan.output.height),
      fps(plan.output.fps),
      source_geometry{plan.source.width, plan.source.height, plan.source.fps},
      has_audio(plan.source.has_audio),
      output_audio(plan.has_audio),
      source(std::move(input)),
      overlay_script_(plan.overlays.track ? std::move(overlay_script) : std::nullopt),
      backdrop_time_((plan.settings.title_backdrop || plan.settings.cover_frame) ? plan.overlays.best_time
                                                                                  : std::nullopt),
      cover_only_(plan.cover_only) {}

MontageRenderer::MontageRenderer(MontagePlan plan, std::filesystem::path source_path,
                                 std::filesystem::path output_path, const core::SourceFile* source,
                                 core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                                 services::EngineEnvironment& environment)
    : plan_(std::move(plan)),
      commands_(plan_, source ? std::string(core::CHILD_SOURCE_PATH) : source_path.string(),
                _temp_path(output_path, "overlays.ass")),
      output_path_(std::move(output_path)),
      source_file_(source),
      progress_(std::move(progress)),
      cancel_event_(cancel_event),
      environment_(environment),
      cancel_(_borrowed(cancel_event)),
      encoder_(ENCODERS.front()),
      probe_output_([this](const fs::path& file) { return _probe_output(file, cancel_); }) {}

void MontageRenderer::_cleanup() noexcept {
  for (const auto& path : temp_paths_) remove_file(path);
  if (cancel_event_.is_set()) remove_file(output_path_);
}

std::filesystem::path _temp_path(const std::filesystem::path& output, const std::string& name) {
  return output.parent_path() / ("." + output.stem().string() + "." + name);
}

std::filesystem::path MontageRenderer::_temp(const std::string& name) {
  fs::path path = _temp_path(output_path_, name);
  std::error_code ec;
  fs::remove(path, ec);
  temp_paths_.push_back(path);
  return path;
}

void MontageRenderer::_report(double fraction, const std::string& phase, const std::optional<std::string>& line) {
  std::lock_guard<std::mutex> lock(report_mutex_);
  reported_ = std::max(reported_, fraction);
  core::report(progress_, reported_, phase, line);
}

std::optional<std::filesystem::path> MontageRenderer::_write_title(const RenderPlan& plan) {
  auto title = std::find_if(plan.parts.begin(), plan.parts.end(), [](const PlanPart& p) { return p.title; });
  if (title == plan.parts.end() || plan_.cover_only) return std::nullopt;
  std::vector<TitleUnit> units = _title_units(plan_.settings.title_text);
  std::vector<double> widths = _measure_units(units, _temp("title-measure.ass"), [this](const std::vector<std::string>& argv) {
    core::Subprocess::Options options;
    options.cancel = cancel_;
    options.timeout = std::chrono::seconds(60);
    auto result = core::Subprocess::run(argv, options);
    if (result.exit_code != 0 && !cancel_event_.is_set())
      core::log::warning("Montage: measuring the title failed; its size is estimated: " +
                         core::log::stderr_tail(result.err));
    return std::make_pair(result.exit_code, std::move(result.out));
  });
  TitleLayout layout = _layout_title(units, widths, plan_.output.width, plan_.output.height);
  fs::path script = _temp("title.ass");
  // A cover frame comes first, clear of the title.
  const bool cover = plan_.settings.cover_frame && plan_.overlays.best_time;
  _write_text_file(script, _title_script(layout, plan_.output.width, plan_.output.height, title->length,
                                         cover ? 1.0 / _frames_rate(plan_.output.fps) : 0.0));
  return script;
}

OutputFacts MontageRenderer::_check_output(const RenderPlan& plan) const {
  OutputFacts facts = probe_output_(output_path_);
  auto fail = [](const std::string& what) { throw core::EngineError("The rendered montage " + what); };
  // A file cut short by a full disk is unreadable for that reason, whatever ffmpeg said.
  if (!facts.readable && _no_space_left(output_path_.parent_path())) throw DiskFullError(output_path_.parent_path());
  if (!facts.readable) fail("cannot be read: " + core::error_detail(facts.error, 300));
  if (facts.video_streams == 0) fail("has no video stream.");
  if (plan_.has_audio && facts.audio_streams == 0) fail("has no audio stream.");
  const Geometry& planned = plan_.output;
  if (facts.width != planned.width || facts.height != planned.height)
    fail("is " + std::to_string(facts.width) + "x" + std::to_string(facts.height) + " instead of " +
         std::to_string(planned.width) + "x" + std::to_string(planned.height) + ".");
  if (facts.video_codec != codec_of(encoder_))
    fail("holds " + facts.video_codec + " video instead of " + codec_of(encoder_) + ".");
  // 4:2:0 is what phones, TVs and browsers decode; blends would otherwise hand the encoder 4:4:4.
  if (facts.pixel_format != "yuv420p") fail("has " + facts.pixel_format + " pictures instead of yuv420p.");
  // Blends are whole frames, so the plan knows its length to the frame: the video may be off by
  // one frame (how a container counts the last one), the audio by one AAC frame more.
  const double frame = 1.0 / _frames_rate(plan_.output.fps);
  const double audio_frame = 1024.0 / 48000.0;
  auto check = [&](double seconds, const char* what) {
    double tolerance = frame + (std::string(what) == "video" ? 0.0 : audio_frame) + 1e-4;
    if (seconds >= 0.0 && std::abs(seconds - plan.total) > tolerance)
      fail("has " + core::format_fixed(seconds, 3) + " s of " + what + " instead of " +
           core::format_fixed(plan.total, 3) + " s.");
  };
  check(facts.video_seconds, "video");
  if (plan_.has_audio) check(facts.audio_seconds, "audio");
  check(facts.seconds, "media");
  return facts;
}

RenderedMontage MontageRenderer::run() {
  try {
    return _run();
  } catch (const DiskFullError& e) {
    if (e.folder().empty()) throw DiskFullError(output_path_.parent_path());
    throw;
  } catch (const std::system_error& e) {
    // A file of ours (or a rename, or a directory) that could not be written for want of space.
    if (e.code() == std::errc::no_space_on_device) throw DiskFullError(output_path_.parent_path());
    throw;
  }
}

RenderedMontage MontageRenderer::_run() {
  remove_file(output_path_);
  OutputFacts facts;
  const RenderPlan& plan = plan_.parts;
  {
    CleanupOnExit guard{[this] { _cleanup(); }};
    std::optional<fs::path> title_script = _write_title(plan);
    if (cancel_event_.is_set()) return {};
    if (plan_.overlays.track) _write_text_file(_temp("overlays.ass"), _overlay_script(plan_));

    std::string loudness;
    double base = 0.0;
    std::optional<GainSearch> gain;
    if (plan_.settings.normalize_loudness && plan_.has_audio && plan_.settings.draft) {
      // A draft is for looking, not for level: a fixed lift through the same limiter, with no
      // measuring passes and no check of the encoded audio.
      loudness = _loudness_filter(DRAFT_LOUDNESS_GAIN_DB);
    } else if (plan_.settings.normalize_loudness && plan_.has_audio) {
      gain = _loudness_gain(plan, 0.0, MEASURE_SPAN);
      if (cancel_event_.is_set()) return {};
      base = MEASURE_SPAN;
      // A silent mix has no loudness to bring up and stays as it is.
      if (gain && gain->silent) {
        core::log::info("Montage: the mix is silent; its loudness is left as it is.");
        gain.reset();
      }
      if (gain) loudness = _loudness_filter(gain->gain_db);
    }

    fs::path rendered = _temp("render.mp4");
    const std::vector<RenderBatch>& batches = plan_.batches;
    if (batches.size() > 1) {
      _render_batches(plan, batches, title_script, loudness, rendered, base);
    } else {
      _run_encoded([&](const std::string& rung) { return commands_._render_command(plan, rung, title_script, loudness); },
                   rendered, plan.total, [&](double seconds) { return phase_at(plan_, plan, seconds); }, base,
                   RENDER_END - base, "rendering montage");
    }
    if (cancel_event_.is_set()) return {};
    if (gain) _check_loudness(plan, rendered, *gain, RENDER_END, LOUDNESS_CHECK_SPAN);
    if (cancel_event_.is_set()) return {};

    fs::rename(rendered, output_path_);
    try {
      facts = _check_output(plan);
    } catch (...) {
      remove_file(output_path_);
      throw;
    }
  }
  RenderedMontage rendered{output_path_, std::max(0.0, facts.seconds), 0};
  std::error_code ec;
  rendered.size_bytes = static_cast<std::uint64_t>(fs::file_size(output_path_, ec));
  _report(1.0, "Montage ready", plan_summary(plan_));
  return rendered;
}

void MontageRenderer::_render_batches(const RenderPlan& plan, const std::vector<RenderBatch>& batches,
                                      const std::optional<std::filesystem::path>& title_script,
                                      const std::string& loudness, const std::filesystem::path& rendered, double base) {
  const double span = RENDER_END - base;
  // A draft's halves are encoded side by side: its small pictures leave a core idle otherwise.
  // A full render's batches go one at a time, so that its memory stays that of one batch.
  const size_t workers = plan_.settings.draft ? DRAFT_WORKERS : 1;
  std::optional<fs::path> audio;
  if (plan_.has_audio) audio = _temp("audio.m4a");
  std::vector<fs::path> segments;
  for (size_t i = 0; i < batches.size(); ++i) segments.push_back(_temp("video-" + std::to_string(i) + ".mp4"));

  // Seconds of the montage each batch keeps.
  std::vector<double> seconds;
  for (const auto& batch : batches)
    seconds.push_back(static_cast<double>(batch.end_frame - batch.first_frame) / _frames_rate(plan_.output.fps));

  // Progress: each task's share of the work done. Audio is cheap beside the pictures.
  const double audio_share = audio ? 0.05 : 0.0;
  const size_t audio_task = batches.size();
  std::mutex mutex;
  std::vector<double> done(batches.size() + 1, 0.0);  // the batches' fractions, then the audio's
  auto task_progress = [&](size_t task, double fraction) {
    std::lock_guard<std::mutex> lock(mutex);
    done[task] = std::clamp(fraction, 0.0, 1.0);
    double video = 0.0;
    for (size_t i = 0; i < batches.size(); ++i) video += done[i] * seconds[i] / plan.total;
    const bool pictures_running = video > 0.0 && video < 1.0 - 1e-9;
    _report(base + span * ((1.0 - audio_share) * video + audio_share * done[audio_task]),
            task == audio_task && !pictures_running ? "Rendering audio" : phase_at(plan_, plan, std::min(video, 1.0) * plan.total));
  };

  // A batch starts on the lowest rung that any batch has reached so far.
  auto depth = [](const std::string& rung) { return std::find(ENCODERS.begin(), ENCODERS.end(), rung) - ENCODERS.begin(); };
  std::string floor_rung = encoder_;
  std::vector<std::string> rungs(batches.size(), encoder_);
  auto encode_batch = [&](size_t i) {
    const RenderBatch& batch = batches[i];
    std::string rung;
    {
      std::lock_guard<std::mutex> lock(mutex);
      rung = depth(floor_rung) > depth(rungs[i]) ? floor_rung : rungs[i];
    }
    _encode_on_ladder(
        rung,
        [&](const std::string& r) {
          return commands_._segment_command(batch.plan, r, title_script, batch.first_frame, batch.end_frame,
                                            batch.start - static_cast<double>(batch.first_frame) / _frames_rate(plan_.output.fps));
        },
        segments[i], seconds[i],
        [&](double fraction, const std::optional<std::string>& retry) {
          if (retry) _report(0.0, "Retrying export", retry);
          else task_progress(i, fraction);
        },
        "rendering montage", false);
    std::lock_guard<std::mutex> lock(mutex);
    rungs[i] = rung;
    if (depth(rung) > depth(floor_rung)) floor_rung = rung;
  };
  auto render_audio = [&] {
    ProgressRun run = _run_with_progress(
        commands_._audio_command(plan, loudness, *audio), plan.total, cancel_event_,
        [&](double fraction) { task_progress(audio_task, fraction); }, source_file_);
    if (cancel_event_.is_set()) return;
    _fail_if_disk_full(run.error_text);
    if (run.exit_code != 0 || !fs::exists(*audio))
      _child_failed("rendering montage audio", run.error_text, run.exit_code);
    task_progress(audio_task, 1.0);
  };
  // One at a time: the audio first, as it was always made. Side by side: the batches first, the
  // audio beside the one that ends last.
  std::vector<std::function<void()>> tasks;
  if (audio && workers == 1) tasks.emplace_back(render_audio);
  for (size_t i = 0; i < batches.size(); ++i) tasks.emplace_back([&, i] { encode_batch(i); });
  if (audio && workers > 1) tasks.emplace_back(render_audio);
  // Side by side, the GPU rung is probed before either starts, not by both at once.
  if (workers > 1) _probe_ladder(encoder_);
  if (cancel_event_.is_set()) return;
  _run_tasks(tasks, workers);
  if (cancel_event_.is_set()) return;

  // Every batch is encoded by the same rung: a batch left above the lowest rung that any batch
  // reached is encoded again on that one.
  for (size_t i = 0; i < batches.size(); ++i) {
    if (rungs[i] == floor_rung) continue;
    encode_batch(i);
    if (cancel_event_.is_set()) return;
  }
  encoder_ = floor_rung;

  fs::path list = _temp("segments.txt");
  _write_text_file(list, _concat_list(segments));
  core::Subprocess::Options options;
  options.cancel = cancel_;
  // The demuxer takes the list's names relative to the list's own URL, which it reads as a URL:
  // a folder with "?" or "#" in its path would be cut short there. Named from its own folder,
  // the list's URL is one plain file name.
  options.working_directory = list.parent_path().string();
  auto joined = core::Subprocess::run(_join_command(list.filename(), audio, rendered), options);
  if (cancel_event_.is_set()) return;
  _fail_if_disk_full(joined.err);
  if (joined.exit_code != 0 || !fs::exists(rendered))
    _child_failed("joining the montage", joined.err, joined.exit_code);
}

void MontageRenderer::_run_tasks(const std::vector<std::function<void()>>& tasks, size_t workers) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    for (size_t task; !failed.load() && !cancel_event_.is_set() && (task = next.fetch_add(1)) < tasks.size();) {
      try {
        tasks[task]();
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        failed.store(true);
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < std::min(workers, tasks.size()); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the tasks run on fewer
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
  // The first failure; a task that was still running when it came ran to its end.
  if (failure) std::rethrow_exception(failure);
}

OutputFacts _probe_output(const std::filesystem::path& file, core::CancelEventPtr cancel) {
  core::Subprocess::Options options;
  options.cancel = std::move(cancel);
  options.timeout = std::chrono::seconds(60);
  auto result = core::Subprocess::run({"ffprobe", "-v", "error", "-show_entries",
                                       "stream=codec_type,codec_name,pix_fmt,width,height,duration:format=duration",
                                       "-of", "json", file.string()},
                                      options);
  OutputFacts facts;
  Json doc = Json::parse(result.out, nullptr, false);
  if (result.exit_code != 0 || doc.is_discarded() || !doc.is_object()) {
    facts.error = result.err.empty() ? "ffprobe could not read it" : result.err;
    return facts;
  }
  facts.readable = true;
  auto seconds = [](const Json& object) {
    auto it = object.find("duration");
    if (it == object.end() || !it->is_string()) return -1.0;
    char* end = nullptr;
    double value = std::strtod(it->get_ref<const std::string&>().c_str(), &end);
    return *end == '\0' && std::isfinite(value) ? value : -1.0;
  };
  if (auto streams = doc.find("streams"); streams != doc.end() && streams->is_array()) {
    for (const Json& stream : *streams) {
      if (!stream.is_object()) continue;
      std::string kind = stream.value("codec_type", "");
      if (kind == "video" && facts.video_streams++ == 0) {
        facts.video_codec = stream.value("codec_name", "");
        facts.pixel_format = stream.value("pix_fmt", "");
        facts.width = stream.value("width", 0);
        facts.height = stream.value("height", 0);
        facts.video_seconds = seconds(stream);
      } else if (kind == "audio" && facts.audio_streams++ == 0) {
        facts.audio_seconds = seconds(stream);
      }
    }
  }
  if (auto format = doc.find("format"); format != doc.end() && format->is_object()) facts.seconds = seconds(*format);
  return facts;
}

DiskFullError::DiskFullError(const std::filesystem::path& folder)
    : core::EngineError(disk_full_message(folder.empty() ? std::string("the montage's folder") : folder.string())),
      folder_(folder) {}

std::string disk_full_message(const std::string& where) {
  return "The disk is full: no space is left on the device that holds " + where + ". Free some space and render again.";
}

SourceFacts probe_source(const core::SourceFile& source, const core::CancelEvent& cancel_event) {
  SourceStreams streams = _source_streams(core::CHILD_SOURCE_PATH, &source, _borrowed(cancel_event));
  Geometry geometry = _source_geometry(source.proc_path());
  // Every real frame of a variable-rate source lands on its own frame of the nominal rate.
  return SourceFacts{geometry.width, geometry.height, _kept_rate(geometry.fps, streams.nominal_fps),
                     streams.video_seconds, streams.has_audio};
}

RenderedMontage render_montage(const MontagePlan& plan, const std::filesystem::path& source_path,
                               const std::filesystem::path& output_path, const core::SourceFile* source,
                               core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                               services::EngineEnvironment& environment) {
  MontageRenderer renderer(plan, source_path, output_path, source, std::move(progress), cancel_event, environment);
  return renderer.run();
}

namespace {

// Opens the source once (a FIFO, socket or directory swapped in for it is refused here, and every
// child reads exactly the file that was checked), probes it, plans with `plan` and renders.
template <typename Clips>
RenderedMontage render_clips(const std::filesystem::path& source_path, const std::filesystem::path& output_path,
                             const Clips& clips, core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                             services::EngineEnvironment& environment, std::optional<MontageSettings> settings) {
  if (clips.empty()) throw core::EngineError("At least one clip is required for montage export.");
  const core::SourceFile source = core::SourceFile::open(source_path.string());
  const SourceFacts facts = probe_source(source, cancel_event);
  // An earlier montage at the output goes before the plan, which may refuse the clips.
  remove_file(output_path);
  const MontagePlan plan = plan_montage(clips, settings.value_or(MontageSettings{}), facts);
  return render_montage(plan, source_path, output_path, &source, std::move(progress), cancel_event, environment);
}

}  // namespace

RenderedMontage render_montage(const std::filesystem::path& source_path, const std::filesystem::path& output_path,
                               const std::vector<PlanClip>& clips, core::ProgressCallback progress,
                               const core::CancelEvent& cancel_event, services::EngineEnvironment& environment,
                               std::optional<MontageSettings> settings) {
  return render_clips(source_path, output_path, clips, std::move(progress), cancel_event, environment,
                      std::move(settings));
}

RenderedMontage render_montage(const std::filesystem::path& source_path, const std::filesystem::path& output_path,
                               const std::vector<ClipWindow>& clips, core::ProgressCallback progress,
                               const core::CancelEvent& cancel_event, services::EngineEnvironment& environment,
                               std::optional<MontageSettings> settings) {
  return render_clips(source_path, output_path, clips, std::move(progress), cancel_event, environment,
                      std::move(settings));
}

}  // namespace trovik::montage
