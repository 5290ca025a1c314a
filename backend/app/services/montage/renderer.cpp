#include "app/services/montage/renderer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/core/subprocess.hpp"
#include "app/core/text.hpp"
#include "app/services/montage/encoder_ladder_internal.hpp"
#include "app/services/montage/loudness_internal.hpp"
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

void require_clips(const std::vector<ClipWindow>& clips) {
  if (clips.empty()) throw core::EngineError("At least one clip is required for montage export.");
}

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

// The codec ffprobe names for what a rung encodes.
std::string codec_of(const std::string& rung) { return rung == "mpeg4" ? "mpeg4" : "h264"; }

}  // namespace

MontageRenderer::MontageRenderer(std::filesystem::path source_path_, std::filesystem::path output_path_,
                                 const std::vector<ClipWindow>& clips, MontageSettings settings_,
                                 core::ProgressCallback progress_, const core::CancelEvent& cancel_event_)
    : MontageRenderer(source_path_, std::move(output_path_), clips, std::move(settings_), std::move(progress_),
                      cancel_event_, SourceProbe{}) {
  // Opened once: a FIFO, socket or directory swapped in for the source is refused here, and
  // every child reads exactly the file that was checked.
  source_file_.emplace(core::SourceFile::open(source_path.string()));
  SourceStreams streams = _source_streams(core::CHILD_SOURCE_PATH, &*source_file_, cancel_);
  has_audio = streams.has_audio;
  source_video_seconds = streams.video_seconds;
  source_geometry = _source_geometry(source_file_->proc_path());
  // Every real frame of a variable-rate source lands on its own frame of the nominal rate.
  source_geometry.fps = _kept_rate(source_geometry.fps, streams.nominal_fps);
  Geometry out = _output_geometry(settings, source_geometry.width, source_geometry.height, source_geometry.fps);
  width = out.width;
  height = out.height;
  fps = out.fps;
}

MontageRenderer::MontageRenderer(std::filesystem::path source_path_, std::filesystem::path output_path_,
                                 const std::vector<ClipWindow>& clips, MontageSettings settings_,
                                 core::ProgressCallback progress_, const core::CancelEvent& cancel_event_,
                                 const SourceProbe& probe)
    : source_path(std::move(source_path_)),
      output_path(std::move(output_path_)),
      settings(std::move(settings_)),
      progress(std::move(progress_)),
      cancel_event(cancel_event_),
      has_audio(probe.has_audio),
      source_geometry(probe.geometry),
      source_video_seconds(probe.video_seconds),
      cancel_(_borrowed(cancel_event_)) {
  require_clips(clips);
  Geometry out = _output_geometry(settings, probe.geometry.width, probe.geometry.height, probe.geometry.fps);
  width = out.width;
  height = out.height;
  fps = out.fps;
  windows.reserve(clips.size());
  for (const auto& [start, end] : clips) windows.emplace_back(std::max(0.0, start), std::max(start + 0.1, end));
  encoder = ENCODERS.front();
  probe_output = [this](const fs::path& file) { return _probe_output(file, cancel_); };
}

void MontageRenderer::_cleanup() noexcept {
  for (const auto& path : temp_paths) remove_file(path);
  if (cancel_event.is_set()) remove_file(output_path);
}

std::filesystem::path MontageRenderer::_temp(const std::string& name) {
  fs::path path = output_path.parent_path() / ("." + output_path.stem().string() + "." + name);
  std::error_code ec;
  fs::remove(path, ec);
  temp_paths.push_back(path);
  return path;
}

void MontageRenderer::_report(double fraction, const std::string& phase, const std::optional<std::string>& line) {
  reported_ = std::max(reported_, fraction);
  core::report(progress, reported_, phase, line);
}

std::string MontageRenderer::_summary() const {
  return "Rendered " + std::string(settings.draft ? "a draft of " : "") + std::to_string(windows.size()) +
         " clips at " + std::to_string(width) + "x" + std::to_string(height) + " with " + (has_audio ? "original audio" : "no audio track") +
         (_transition_flag() ? ", " + settings.transition + " transitions" : "") +
         (settings.music_path ? ", music" : "") + ".";
}

std::optional<std::filesystem::path> MontageRenderer::_write_title(const RenderPlan& plan) {
  auto title = std::find_if(plan.parts.begin(), plan.parts.end(), [](const PlanPart& p) { return p.title; });
  if (title == plan.parts.end()) return std::nullopt;
  std::vector<TitleUnit> units = _title_units(settings.title_text);
  std::vector<double> widths = _measure_units(units, _temp("title-measure.ass"), [this](const std::vector<std::string>& argv) {
    core::Subprocess::Options options;
    options.cancel = cancel_;
    options.timeout = std::chrono::seconds(60);
    auto result = core::Subprocess::run(argv, options);
    if (result.exit_code != 0 && !cancel_event.is_set())
      core::log::warning("Montage: measuring the title failed; its size is estimated: " +
                         core::log::stderr_tail(result.err));
    return std::make_pair(result.exit_code, std::move(result.out));
  });
  TitleLayout layout = _layout_title(units, widths, width, height);
  fs::path script = _temp("title.ass");
  _write_text_file(script, _title_script(layout, width, height, title->length));
  return script;
}

void MontageRenderer::_check_output(const RenderPlan& plan) const {
  OutputFacts facts = probe_output(output_path);
  auto fail = [](const std::string& what) { throw core::EngineError("The rendered montage " + what); };
  if (!facts.readable) fail("cannot be read: " + core::error_detail(facts.error, 300));
  if (facts.video_streams == 0) fail("has no video stream.");
  if (_output_has_audio() && facts.audio_streams == 0) fail("has no audio stream.");
  if (facts.width != width || facts.height != height)
    fail("is " + std::to_string(facts.width) + "x" + std::to_string(facts.height) + " instead of " +
         std::to_string(width) + "x" + std::to_string(height) + ".");
  if (facts.video_codec != codec_of(encoder))
    fail("holds " + facts.video_codec + " video instead of " + codec_of(encoder) + ".");
  // 4:2:0 is what phones, TVs and browsers decode; blends would otherwise hand the encoder 4:4:4.
  if (facts.pixel_format != "yuv420p") fail("has " + facts.pixel_format + " pictures instead of yuv420p.");
  // Blends are whole frames, so the plan knows its length to the frame: the video may be off by
  // one frame (how a container counts the last one), the audio by one AAC frame more.
  const double frame = 1.0 / _frames_rate(fps);
  const double audio_frame = 1024.0 / 48000.0;
  auto check = [&](double seconds, const char* what) {
    double tolerance = frame + (std::string(what) == "video" ? 0.0 : audio_frame) + 1e-4;
    if (seconds >= 0.0 && std::abs(seconds - plan.total) > tolerance)
      fail("has " + core::format_fixed(seconds, 3) + " s of " + what + " instead of " +
           core::format_fixed(plan.total, 3) + " s.");
  };
  check(facts.video_seconds, "video");
  if (_output_has_audio()) check(facts.audio_seconds, "audio");
  check(facts.seconds, "media");
}

void MontageRenderer::run() {
  remove_file(output_path);
  RenderPlan plan = _plan();
  {
    CleanupOnExit guard{[this] { _cleanup(); }};
    std::optional<fs::path> title_script = _write_title(plan);
    if (cancel_event.is_set()) return;

    std::string loudness;
    double base = 0.0;
    std::optional<GainSearch> gain;
    if (settings.normalize_loudness && _output_has_audio() && settings.draft) {
      // A draft is for looking, not for level: a fixed lift through the same limiter, with no
      // measuring passes and no check of the encoded audio.
      loudness = _loudness_filter(DRAFT_LOUDNESS_GAIN_DB);
    } else if (settings.normalize_loudness && _output_has_audio()) {
      gain = _loudness_gain(plan, 0.0, MEASURE_SPAN);
      if (cancel_event.is_set()) return;
      base = MEASURE_SPAN;
      // A silent mix has no loudness to bring up and stays as it is.
      if (gain && gain->silent) {
        core::log::info("Montage: the mix is silent; its loudness is left as it is.");
        gain.reset();
      }
      if (gain) loudness = _loudness_filter(gain->gain_db);
    }

    fs::path rendered = _temp("render.mp4");
    std::vector<RenderBatch> batches = _batches(plan);
    if (batches.size() > 1) {
      _render_batches(plan, batches, title_script, loudness, rendered, base);
    } else {
      _run_encoded([&](const std::string& rung) { return _render_command(plan, rung, title_script, loudness); },
                   rendered, plan.total, [&](double seconds) { return _phase_at(plan, seconds); }, base,
                   RENDER_END - base, "rendering montage");
    }
    if (cancel_event.is_set()) return;
    if (gain) _check_loudness(plan, rendered, *gain, RENDER_END, LOUDNESS_CHECK_SPAN);
    if (cancel_event.is_set()) return;

    fs::rename(rendered, output_path);
    try {
      _check_output(plan);
    } catch (...) {
      remove_file(output_path);
      throw;
    }
  }
  _report(1.0, "Montage ready", _summary());
}

void MontageRenderer::_render_batches(const RenderPlan& plan, const std::vector<RenderBatch>& batches,
                                      const std::optional<std::filesystem::path>& title_script,
                                      const std::string& loudness, const std::filesystem::path& rendered, double base) {
  const double span = RENDER_END - base;
  // Audio is cheap beside the pictures: a small share of the progress.
  const double audio_span = _output_has_audio() ? span * 0.05 : 0.0;
  std::optional<fs::path> audio;
  if (_output_has_audio()) {
    audio = _temp("audio.m4a");
    ProgressRun run = _run_with_progress(
        _audio_command(plan, loudness, *audio), plan.total, cancel_event,
        [&](double fraction) { _report(base + audio_span * fraction, "Rendering audio"); },
        source_file_ ? &*source_file_ : nullptr);
    if (cancel_event.is_set()) return;
    if (run.exit_code != 0 || !fs::exists(*audio))
      _child_failed("rendering montage audio", run.error_text, run.exit_code);
  }
  const double video_base = base + audio_span;
  const double video_span = span - audio_span;
  std::vector<fs::path> segments;
  for (size_t i = 0; i < batches.size(); ++i) segments.push_back(_temp("video-" + std::to_string(i) + ".mp4"));
  // Every batch is encoded by the same rung: a later batch that moves down the ladder starts them
  // over. The first batch sets the rung, whichever rung the render was asked to start from.
  std::string rung;
  for (size_t i = 0; i < batches.size();) {
    const RenderBatch& batch = batches[i];
    double seconds = static_cast<double>(batch.end_frame - batch.first_frame) / _frames_rate(fps);
    _run_encoded(
        [&](const std::string& r) {
          return _segment_command(batch.plan, r, title_script, batch.first_frame, batch.end_frame);
        },
        segments[i], seconds, [&](double at) { return _phase_at(plan, batch.start + at); },
        video_base + video_span * batch.start / plan.total, video_span * seconds / plan.total,
        "rendering montage", false);
    if (cancel_event.is_set()) return;
    bool moved_down = i > 0 && encoder != rung;
    rung = encoder;
    i = moved_down ? 0 : i + 1;
  }
  fs::path list = _temp("segments.txt");
  _write_text_file(list, _concat_list(segments));
  core::Subprocess::Options options;
  options.cancel = cancel_;
  auto joined = core::Subprocess::run(_join_command(list, audio, rendered), options);
  if (cancel_event.is_set()) return;
  if (joined.exit_code != 0 || !fs::exists(rendered))
    _child_failed("joining the montage", joined.err, joined.exit_code);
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

void render_montage(const std::filesystem::path& source_path, const std::filesystem::path& output_path,
                    const std::vector<std::pair<double, double>>& clips, core::ProgressCallback progress,
                    const core::CancelEvent& cancel_event, std::optional<MontageSettings> settings) {
  MontageRenderer renderer(source_path, output_path, clips, settings.value_or(MontageSettings{}),
                           std::move(progress), cancel_event);
  renderer.run();
}

}  // namespace trovik::montage
