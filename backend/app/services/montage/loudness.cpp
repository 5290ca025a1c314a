// Loudness of the normalised mix: the gain found over measured passes before the render, and the
// encoded audio checked after it (the AAC encoder overshoots the limiter's ceiling) and, when it
// misses, re-encoded alone and swapped in with the video copied.
#include "app/services/montage/loudness_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/core/text.hpp"
#include "app/services/montage/encoder_ladder_internal.hpp"
#include "app/services/montage/presets.hpp"
#include "app/services/montage/renderer_internal.hpp"

namespace trovik::montage {
namespace {

namespace fs = std::filesystem;

// ebur128 prints its summary at the info level; framelog keeps its line per frame out of it.
const std::vector<std::string> MEASURE_START = {"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "info"};
const std::vector<std::string> MEASURE_TAIL = {"-f", "null", "-progress", "pipe:1", "-nostats", "-"};

std::string fixed3(double value) { return core::format_fixed(value, 3); }

// The number after `key` following the last "Summary:" of ebur128's report.
std::optional<double> summary_value(const std::string& error_text, const std::string& key) {
  size_t summary = error_text.rfind("Summary:");
  if (summary == std::string::npos) return std::nullopt;
  size_t at = error_text.find(key, summary);
  if (at == std::string::npos) return std::nullopt;
  const char* start = error_text.c_str() + at + key.size();
  char* end = nullptr;
  double value = std::strtod(start, &end);
  if (end == start || std::isnan(value) || value == std::numeric_limits<double>::infinity()) return std::nullopt;
  return value;
}

struct Point {
  double gain;
  double level;
};

}  // namespace

std::optional<GainSearch> _search_gain(const MeasureAtGain& measure, double target, int max_passes) {
  GainSearch best;
  std::optional<Point> quiet, loud, last, before;  // the bracket, and the last two passes
  double gain = 0.0;
  for (int pass = 0; pass < max_passes; ++pass) {
    std::optional<double> level = measure(gain);
    if (!level) return std::nullopt;
    if (pass == 0 && *level < SILENCE_LUFS) return GainSearch{true, 0.0, *level, false, 1};
    double miss = std::abs(*level - target);
    if (pass == 0 || miss < std::abs(best.level - target)) best = {false, gain, *level, false, 0};
    best.passes = pass + 1;
    if (miss <= LOUDNESS_AIM_LU) {
      best.reached = true;
      return best;
    }
    Point point{gain, *level};
    if (*level < target && (!quiet || gain > quiet->gain)) quiet = point;
    if (*level > target && (!loud || gain < loud->gain)) loud = point;
    before = last;
    last = point;

    // The secant through the last two passes; a slope of 1 before there are two (a gain moves an
    // unlimited mix 1:1). The limiter and the gating of quiet blocks bend the curve.
    double slope = before && last->gain != before->gain ? (last->level - before->level) / (last->gain - before->gain) : 1.0;
    double next;
    if (quiet && loud) {
      next = slope > 0.0 && std::isfinite(slope) ? last->gain + (target - last->level) / slope : NAN;
      double low = std::min(quiet->gain, loud->gain), high = std::max(quiet->gain, loud->gain);
      double margin = (high - low) * 0.05;
      if (!(next > low + margin && next < high - margin)) next = (quiet->gain + loud->gain) / 2.0;
    } else {
      // One side known: step toward the target, a flat or falling curve taken as a slope of 1/4.
      slope = std::isfinite(slope) ? std::clamp(slope, 0.25, 2.0) : 1.0;
      next = std::clamp(last->gain + (target - last->level) / slope, MIN_GAIN_DB, MAX_GAIN_DB);
    }
    if (std::abs(next - last->gain) < 0.01 || (quiet && loud && std::abs(quiet->gain - loud->gain) < 0.02)) break;
    gain = next;
  }
  return best;
}

std::string _loudness_filter(double gain_db, double ceiling_db) {
  // Sample peaks limited at 4x the rate approach the true peak.
  return "volume=" + core::format_fixed(gain_db, 2) + "dB,aresample=192000,alimiter=limit=" +
         core::format_fixed(std::pow(10.0, ceiling_db / 20.0), 4) +
         ":attack=5:release=50:level=false:latency=true,aresample=48000";
}

std::optional<double> _parse_integrated(const std::string& error_text) { return summary_value(error_text, "I:"); }

std::optional<double> _parse_true_peak(const std::string& error_text) {
  size_t summary = error_text.rfind("Summary:");
  if (summary == std::string::npos) return std::nullopt;
  size_t section = error_text.find("True peak:", summary);
  if (section == std::string::npos) return std::nullopt;
  size_t at = error_text.find("Peak:", section + 10);
  if (at == std::string::npos) return std::nullopt;
  const char* start = error_text.c_str() + at + 5;
  char* end = nullptr;
  double value = std::strtod(start, &end);
  if (end == start || std::isnan(value) || (value > 0.0 && std::isinf(value))) return std::nullopt;
  return value;
}

std::vector<std::string> MontageCommands::_measure_command(const RenderPlan& plan, const std::string& finish) const {
  // The inputs and graph of the render's audio, so the gain measured is the gain rendered.
  std::vector<std::string> command = MEASURE_START;
  std::vector<std::string> inputs = _audio_inputs(plan);
  command.insert(command.end(), inputs.begin(), inputs.end());
  std::string measure = (finish.empty() ? "" : finish + ",") + "ebur128=framelog=verbose";
  command.insert(command.end(), {"-filter_complex", _audio_graph(plan, measure), "-map", "[aout]", "-t",
                                 fixed3(plan.total)});
  command.insert(command.end(), MEASURE_TAIL.begin(), MEASURE_TAIL.end());
  return command;
}

std::vector<std::string> _encoded_measure_command(const fs::path& file) {
  std::vector<std::string> command = MEASURE_START;
  command.insert(command.end(), {"-vn", "-i", file.string(), "-map", "0:a:0", "-af", "ebur128=peak=true:framelog=verbose"});
  command.insert(command.end(), MEASURE_TAIL.begin(), MEASURE_TAIL.end());
  return command;
}

std::vector<std::string> _remux_command(const fs::path& video, const fs::path& audio, const fs::path& out) {
  return {"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", video.string(), "-i",
          audio.string(), "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-movflags", "+faststart", "-f", "mp4",
          "-progress", "pipe:1", "-nostats", out.string()};
}

std::optional<std::string> MontageRenderer::_run_measure(const std::vector<std::string>& command,
                                                         double expected_seconds, double from, double span,
                                                         const std::string& phase) {
  ProgressRun run = _run_with_progress(
      command, expected_seconds, cancel_event_, [&](double fraction) { _report(from + span * fraction, phase); },
      source_file_);
  if (cancel_event_.is_set()) return std::nullopt;
  if (run.exit_code != 0 || !_parse_integrated(run.error_text))
    _child_failed("loudness measurement", run.exit_code != 0 ? run.error_text : "no loudness in its report",
                  run.exit_code);
  return std::move(run.error_text);
}

std::optional<GainSearch> MontageRenderer::_loudness_gain(const RenderPlan& plan, double base, double span) {
  const double target = loudness_target(plan_.settings);
  // Pass k takes half of what is left of the span: few passes are the rule.
  int pass = 0;
  auto measure = [&](double gain) -> std::optional<double> {
    double from = base + span * (1.0 - std::pow(0.5, pass));
    double width = span * std::pow(0.5, pass + 1);
    ++pass;
    auto text = _run_measure(commands_._measure_command(plan, _loudness_filter(gain)), plan.total, from, width,
                             "Measuring loudness");
    if (!text) return std::nullopt;
    return _parse_integrated(*text);
  };
  std::optional<GainSearch> found = _search_gain(measure, target);
  if (found && !found->silent) {
    std::string figures = core::format_fixed(found->gain_db, 2) + " dB gives " + core::format_fixed(found->level, 1) +
                          " LUFS (" + std::to_string(found->passes) + " passes)";
    if (found->reached) core::log::info("Montage: loudness gain " + figures + ".");
    else core::log::warning("Montage: the loudness target is out of reach under the limiter; the closest gain " +
                            figures + " is used.");
  }
  return found;
}

void MontageRenderer::_check_loudness(const RenderPlan& plan, const fs::path& file, const GainSearch& search,
                                      double base, double span) {
  const double target = loudness_target(plan_.settings);
  const double step = span / (1 + 2 * MAX_FIX_ATTEMPTS + 1);
  double at = base;
  auto measure = [&](const fs::path& media, const std::string& phase) -> std::optional<std::pair<double, double>> {
    auto text = _run_measure(_encoded_measure_command(media), plan.total, at, step, phase);
    at += step;
    if (!text) return std::nullopt;
    auto peak = _parse_true_peak(*text);
    return std::make_pair(*_parse_integrated(*text), peak.value_or(std::numeric_limits<double>::infinity()));
  };
  // How far a result is from what it must be: a true peak over the bound weighs more than any
  // loudness miss; a target out of reach under the limiter is not held against it.
  auto badness = [&](double level, double peak) {
    double peak_over = std::max(0.0, peak - TRUE_PEAK_MAX_DBTP);
    double level_miss = search.reached ? std::abs(level - target) : 0.0;
    return peak_over * 100.0 + std::max(0.0, level_miss - LOUDNESS_TOLERANCE_LU) * 10.0 + level_miss;
  };
  auto good = [&](double level, double peak) {
    return peak <= TRUE_PEAK_MAX_DBTP &&
           (!search.reached || std::abs(level - target) <= LOUDNESS_TOLERANCE_LU);
  };
  auto figures = [](double level, double peak) {
    return core::format_fixed(level, 1) + " LUFS, true peak " + core::format_fixed(peak, 1) + " dBTP";
  };

  auto encoded = measure(file, "Checking loudness");
  if (!encoded) return;
  auto [level, peak] = *encoded;
  if (good(level, peak)) return;
  core::log::info("Montage: the encoded audio measures " + figures(level, peak) + "; re-encoding the audio.");

  // Each attempt corrects the ceiling for the true peak and the gain for the loudness, by the
  // secant through the last two results (slopes of 1 at first). The encoder overshoots less at
  // lower levels, so the true peak moves more than the ceiling.
  struct Try {
    double gain, ceiling, level, peak;
  };
  Try current{search.gain_db, LIMITER_CEILING_DBTP, level, peak};
  std::optional<Try> previous;
  double best_badness = badness(level, peak);
  std::optional<fs::path> best;
  std::pair<double, double> best_figures{level, peak};
  for (int attempt = 0; attempt < MAX_FIX_ATTEMPTS; ++attempt) {
    double ceiling = current.ceiling, gain = current.gain;
    if (current.peak > TRUE_PEAK_MAX_DBTP || current.peak < TRUE_PEAK_AIM_DBTP - 1.0) {
      double slope = previous && previous->ceiling != current.ceiling
                         ? (current.peak - previous->peak) / (current.ceiling - previous->ceiling)
                         : 1.0;
      slope = std::isfinite(slope) ? std::clamp(slope, 1.0, 3.0) : 1.0;
      ceiling = std::clamp(current.ceiling + (TRUE_PEAK_AIM_DBTP - current.peak) / slope, -20.0, LIMITER_CEILING_DBTP);
    }
    if (search.reached && std::abs(current.level - target) > LOUDNESS_AIM_LU) {
      double slope = previous && previous->gain != current.gain
                         ? (current.level - previous->level) / (current.gain - previous->gain)
                         : 1.0;
      slope = std::isfinite(slope) ? std::clamp(slope, 0.25, 2.0) : 1.0;
      gain = std::clamp(current.gain + (target - current.level) / slope, MIN_GAIN_DB, MAX_GAIN_DB);
    }
    if (ceiling == current.ceiling && gain == current.gain) break;
    fs::path audio = _temp("audio" + std::to_string(attempt) + ".m4a");
    ProgressRun run = _run_with_progress(
        commands_._audio_command(plan, _loudness_filter(gain, ceiling), audio), plan.total, cancel_event_,
        [&](double fraction) { _report(at + step * fraction, "Fixing loudness"); },
        source_file_);
    at += step;
    if (cancel_event_.is_set()) return;
    _fail_if_disk_full(run.error_text);
    if (run.exit_code != 0) _child_failed("audio re-encode", run.error_text, run.exit_code);
    auto fixed = measure(audio, "Fixing loudness");
    if (!fixed) return;
    std::tie(level, peak) = *fixed;
    previous = current;
    current = {gain, ceiling, level, peak};
    if (double b = badness(level, peak); b < best_badness) {
      best_badness = b;
      best = audio;
      best_figures = {level, peak};
    }
    if (good(level, peak)) break;
  }
  if (!best) {
    core::log::warning("Montage: re-encoding the audio did not improve it; it stays at " +
                       figures(best_figures.first, best_figures.second) + ".");
    return;
  }
  fs::path remuxed = _temp("loudness.mp4");
  ProgressRun run = _run_with_progress(_remux_command(file, *best, remuxed), plan.total, cancel_event_,
                                       [&](double fraction) { _report(at + step * fraction, "Fixing loudness"); });
  if (cancel_event_.is_set()) return;
  _fail_if_disk_full(run.error_text);
  if (run.exit_code != 0) _child_failed("remux", run.error_text, run.exit_code);
  fs::rename(remuxed, file);
  std::string result = figures(best_figures.first, best_figures.second);
  if (good(best_figures.first, best_figures.second)) core::log::info("Montage: the audio now measures " + result + ".");
  else core::log::warning("Montage: the audio still misses its bounds at " + result + ".");
}

}  // namespace trovik::montage
