#include "app/services/montage/encoder_ladder_internal.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/subprocess.hpp"
#include "app/core/text.hpp"
#include "app/services/montage/presets.hpp"
#include "app/services/montage/renderer_internal.hpp"

namespace trovik::montage {
namespace {

// Quality values in the order high, balanced, small.
using QualityRow = std::array<const char*, 3>;

// The result indexes a QualityRow, so the order here must match the order of the values in each
// row.
size_t quality_index(const std::string& quality) {
  if (quality == "high") return 0;
  if (quality == "balanced") return 1;
  if (quality == "small") return 2;
  throw core::EngineError("Unknown montage quality: " + quality);
}

// One "key=value" line of ffmpeg's -progress output.
void handle_progress_line(std::string_view raw, double expected_seconds,
                          const std::function<void(double)>& on_progress) {
  std::string line = core::trim(raw);
  auto eq = line.find('=');
  std::string key = line.substr(0, eq);
  // Without a '=' the key is the whole line, so a bare "out_time_us" would match; the npos test
  // rejects it.
  if (key != "out_time_us" || eq == std::string::npos) return;
  std::string value = line.substr(eq + 1);
  if (value.empty()) return;
  char* end = nullptr;
  double microseconds = std::strtod(value.c_str(), &end);
  // The number must fill the whole value: "N/A" stops the parse at its first letter and the line
  // is dropped. strtod also accepts "nan" and "inf", hence the finite test.
  if (*end != '\0' || !std::isfinite(microseconds)) return;
  // With 10 s expected, 2500000 gives 0.25 and 12000000 is capped at 1. The 0.1 floor keeps a zero
  // length from dividing by zero.
  double fraction = std::min(1.0, microseconds / 1000000.0 / std::max(expected_seconds, 0.1));
  if (on_progress) on_progress(fraction);
}

}  // namespace

std::vector<std::string> _encoder_args(const std::string& encoder, const std::string& quality, int max_kbps) {
  size_t q = quality_index(quality);
  const std::string cap = std::to_string(max_kbps) + "k";
  const bool capped = max_kbps > 0;
  if (encoder == "videotoolbox") {
    static const QualityRow bitrates = {"20M", "12M", "6M"};
    static const std::array<int, 3> kbps = {20000, 12000, 6000};
    if (capped && kbps[q] > max_kbps) return {"-c:v", "h264_videotoolbox", "-b:v", cap, "-maxrate", cap, "-allow_sw", "1"};
    std::vector<std::string> args = {"-c:v", "h264_videotoolbox", "-b:v", bitrates[q], "-allow_sw", "1"};
    if (capped) args.insert(args.begin() + 4, {"-maxrate", cap});
    return args;
  }
  if (encoder == "libx264") {
    static const QualityRow crf = {"18", "23", "28"};
    std::vector<std::string> args = {"-c:v", "libx264", "-preset", "medium", "-crf", crf[q]};
    if (capped) args.insert(args.end(), {"-maxrate", cap, "-bufsize", cap});
    return args;
  }
  if (encoder == "nvenc") {
    static const QualityRow cq = {"18", "23", "28"};
    return {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", cq[q],
            "-b:v", "0", "-maxrate", capped ? cap : "40M", "-bufsize", capped ? cap : "80M"};
  }
  if (encoder == "mediafoundation") {
    static const QualityRow level = {"92", "85", "70"};
    if (capped) return {"-c:v", "h264_mf", "-rate_control", "pc_vbr", "-b:v", cap, "-scenario", "archive"};
    return {"-c:v", "h264_mf", "-rate_control", "quality", "-quality", level[q],
            "-scenario", "archive"};
  }
  static const QualityRow qscale = {"2", "4", "7"};
  if (capped) return {"-c:v", "mpeg4", "-b:v", cap, "-maxrate", cap, "-bufsize", cap};
  return {"-c:v", "mpeg4", "-q:v", qscale[q]};
}

// Takes no quality: settings.quality plays no part in a draft's arguments.
std::vector<std::string> _draft_encoder_args(const std::string& encoder) {
  if (encoder == "libx264") return {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "30"};
  if (encoder == "nvenc") return {"-c:v", "h264_nvenc", "-preset", "p1", "-rc", "vbr", "-cq", "32", "-b:v", "0"};
  if (encoder == "videotoolbox") return {"-c:v", "h264_videotoolbox", "-b:v", "2M", "-allow_sw", "1"};
  if (encoder == "mediafoundation")
    return {"-c:v", "h264_mf", "-rate_control", "quality", "-quality", "50", "-scenario", "archive"};
  return {"-c:v", "mpeg4", "-q:v", "10"};
}

core::CancelEventPtr _borrowed(const core::CancelEvent& cancel_event) {
  // The aliasing constructor with an empty owner: a non-owning pointer. Children only read the
  // flag, and every child is reaped before the renderer that owns the reference returns.
  return core::CancelEventPtr(std::shared_ptr<void>(), const_cast<core::CancelEvent*>(&cancel_event));
}

ProgressRun _run_with_progress(const std::vector<std::string>& command, double expected_seconds,
                               const core::CancelEvent& cancel_event,
                               const std::function<void(double)>& on_progress,
                               const core::SourceFile* source) {
  core::Subprocess::Options options;
  options.source = source;
  options.cancel = _borrowed(cancel_event);
  core::Subprocess child(command, options);
  if (!child.has_stdout()) {
    child.stop();
    // Reported as a failed run, not thrown, so the ladder goes on to its next rung.
    return {1, "FFmpeg progress stream was unavailable."};
  }
  // Holds an unfinished line between reads: "out_time_us=25" and then "00000\n" must be parsed as
  // one value, not as 25.
  std::string pending;
  char buffer[4096];
  // A cancel stops the child; the read then reports the end of the stream.
  for (size_t n; (n = child.read_some(buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Leaves the remaining lines in pending; the cancel test after the read loop keeps them from
      // being reported.
      if (cancel_event.is_set()) break;
      handle_progress_line(std::string_view(pending).substr(start, nl - start), expected_seconds, on_progress);
    }
    // Drops the finished lines once per read and keeps the partial one for the next.
    pending.erase(0, start);
  }
  // A last line without a line end.
  if (!pending.empty() && !cancel_event.is_set()) handle_progress_line(pending, expected_seconds, on_progress);
  child.close_stdout();
  std::string error_text = child.stderr_text();
  int code = child.wait();
  return {code, std::move(error_text)};
}

bool _encoder_absent(const std::string& error_text) {
  static const char* const MARKERS[] = {
      "unknown encoder",          "cannot load libcuda",   "cannot load nvcuda",    "cannot load libnvidia-encode",
      "no nvenc capable devices", "no capable devices found", "could not dynamically load cuda",
      "cuinit",                   "device creation failed", "driver does not support the required nvenc api",
  };
  // The markers are matched against lowered text, so a new marker must be written in lower case.
  const std::string text = core::to_lower_ascii(error_text);
  for (const char* marker : MARKERS) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> _probe_command(const std::string& encoder) {
  // A synthetic black picture needs no input file, and the null muxer appended below writes none.
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                      "-i", "color=c=black:s=256x256:r=30:d=0.1", "-frames:v", "1"};
  std::vector<std::string> args = _encoder_args(encoder, "balanced");
  command.insert(command.end(), args.begin(), args.end());
  command.insert(command.end(), {"-f", "null", "-"});
  return command;
}

void _probe_rung(const std::string& encoder, const core::CancelEventPtr& cancel,
                 services::EngineEnvironment& environment) {
  if (!environment.claim_encoder_probe(encoder)) return;
  core::Subprocess::Options options;
  options.cancel = cancel;
  options.timeout = std::chrono::seconds(20);
  // Unanswered (cancelled, or ffmpeg cannot be started): the next render asks again.
  auto unanswered = [&] { environment.release_encoder_probe(encoder); };
  core::Subprocess::Result result;
  try {
    result = core::Subprocess::run(_probe_command(encoder), options);
  } catch (...) {
    unanswered();
    throw;
  }
  if (cancel && cancel->is_set()) return unanswered();
  if (result.exit_code != 0 && _encoder_absent(result.err)) {
    core::log::info("Montage: the " + encoder + " encoder is not available here: " + core::log::stderr_tail(result.err));
    environment.remember_absent_encoder(encoder);
  }
}

std::string _exit_description(int exit_code) {
  // A negative code is a signal number: -9 is described as signal 9, with the system's name for it
  // if there is one.
  if (exit_code < 0) {
    const char* name = ::strsignal(-exit_code);
    return "ffmpeg was killed by signal " + std::to_string(-exit_code) + (name ? std::string(" (") + name + ")" : "") +
           " before it wrote an error message.";
  }
  if (exit_code == 0) return "ffmpeg ended without writing the output file.";
  return "ffmpeg exited with status " + std::to_string(exit_code) + " without an error message.";
}

bool _disk_full(const std::string& error_text) {
  return core::to_lower_ascii(error_text).find("no space left on device") != std::string::npos;
}

void _fail_if_disk_full(const std::string& error_text) {
  if (!_disk_full(error_text)) return;
  core::log::error("Montage: the disk is full: " + core::log::stderr_tail(error_text));
  throw DiskFullError({});
}

void _child_failed(const std::string& pass, const std::string& error_text, int exit_code) {
  _fail_if_disk_full(error_text);
  std::string detail = core::trim(error_text);
  if (detail.empty()) detail = _exit_description(exit_code);
  core::log::error("Montage: ffmpeg " + pass + " failed: " + core::log::stderr_tail(detail));
  throw core::EngineError("FFmpeg " + pass + " failed: " + core::error_detail(detail, 500));
}

std::vector<std::string> MontageCommands::_output_args(bool audio, const std::string& rung) const {
  // A draft is a look, not an upload: its small pictures are never near a preset's cap.
  const Preset* preset = preset_of(settings);
  std::vector<std::string> args =
      settings.draft ? _draft_encoder_args(rung) : _encoder_args(rung, settings.quality, preset ? preset->video_kbps : 0);
  // Every output 4:2:0, whatever the filter graph ends in (xfade hands over 4:4:4).
  for (const char* a : {"-pix_fmt", "yuv420p"}) args.emplace_back(a);
  if (audio && output_audio) args.insert(args.end(), AUDIO_ARGS.begin(), AUDIO_ARGS.end());
  for (const char* a : {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats"}) args.emplace_back(a);
  return args;
}

void MontageRenderer::_probe_ladder(const std::string& from_rung) {
  auto from = std::find(ENCODERS.begin(), ENCODERS.end(), from_rung);
  if (from == ENCODERS.end()) from = ENCODERS.begin();
  // A hardware rung is tried on a one-frame picture once per environment: a machine without it
  // then never starts a whole render (every input opened and sought) only to see it refused.
  for (auto rung = from; std::next(rung) != ENCODERS.end() && *rung != "libx264"; ++rung)
    _probe_rung(*rung, cancel_, environment_);
}

void MontageRenderer::_run_encoded(const HeadBuilder& command_head, const std::filesystem::path& output,
                                   double expected_seconds, const PhaseAt& phase, double base, double span,
                                   const std::string& pass, bool audio) {
  _encode_on_ladder(
      encoder_, command_head, output, expected_seconds,
      [&](double fraction, const std::optional<std::string>& retry) {
        if (retry) _report(base, "Retrying export", retry);
        else _report(base + span * fraction, phase(std::max(0.0, fraction) * expected_seconds));
      },
      pass, audio);
}

void MontageRenderer::_encode_on_ladder(std::string& rung_state, const HeadBuilder& command_head,
                                        const std::filesystem::path& output, double expected_seconds,
                                        const LadderReport& report, const std::string& pass, bool audio) {
  auto from = std::find(ENCODERS.begin(), ENCODERS.end(), rung_state);
  if (from == ENCODERS.end()) from = ENCODERS.begin();
  (void)commands_._output_args(audio, *from);  // an unknown quality fails here, before any child
  _probe_ladder(*from);
  if (cancel_event_.is_set()) return;
  // Rungs that an earlier attempt or render found missing are not tried again (the last one always is).
  while (std::next(from) != ENCODERS.end() && environment_.encoder_absent(*from)) ++from;
  std::string last_error;
  bool last_was_absent = false;
  int attempt = 0;
  for (auto rung = from; rung != ENCODERS.end(); ++rung, ++attempt) {
    rung_state = *rung;
    if (attempt > 0 && std::next(rung) != ENCODERS.end() && environment_.encoder_absent(*rung)) continue;
    // Falling back from an encoder this machine lacks is no retry of the render.
    if (attempt > 0 && !last_was_absent) report(0.0, "Retrying with the " + *rung + " encoder.");
    std::error_code ec;
    std::filesystem::remove(output, ec);
    // The head is built per attempt: a hardware-decoding request belongs to the nvenc attempt
    // alone, and a machine without CUDA refuses it before any encoder is tried.
    std::vector<std::string> command = command_head(*rung);
    std::vector<std::string> tail = commands_._output_args(audio, *rung);
    command.insert(command.end(), tail.begin(), tail.end());
    command.push_back(output.string());
    ProgressRun run = _run_with_progress(
        command, expected_seconds, cancel_event_, [&](double fraction) { report(fraction, std::nullopt); },
        source_file_);
    if (cancel_event_.is_set()) return;
    // A full disk is no encoder's failure: the next rung would only meet it again.
    _fail_if_disk_full(run.error_text);
    if (run.exit_code == 0 && std::filesystem::exists(output, ec)) return;
    std::string detail = core::trim(run.error_text);
    if (detail.empty()) detail = _exit_description(run.exit_code);
    // A rung that fails is expected where its hardware is missing; only the last one is an error.
    std::string line = "Montage: ffmpeg " + pass + " failed with the " + *rung + " encoder: " +
                       (core::trim(run.error_text).empty() ? detail : core::log::stderr_tail(run.error_text));
    if (std::next(rung) == ENCODERS.end()) core::log::error(line);
    else core::log::info(line);
    last_was_absent = _encoder_absent(run.error_text);
    if (last_was_absent) environment_.remember_absent_encoder(*rung);
    last_error = std::move(detail);
  }
  // The last rung's error: the first rung's is often only that its hardware is missing.
  throw core::EngineError("FFmpeg " + pass + " failed: " + core::error_detail(last_error, 500));
}

}  // namespace trovik::montage
