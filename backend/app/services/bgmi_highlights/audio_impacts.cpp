/*
 * Finds loud, sudden moments in a video's sound track. ffmpeg decodes the audio to mono samples on
 * a pipe, and each 0.1 s window is reduced at once to four measures. When the stream ends, the
 * measures and the loudness rises are scaled against the recording's own percentiles and blended
 * into one impact curve, from which the strongest separated peaks are picked. _audio_score_at
 * looks that curve up for a given time. A source without usable audio yields a silent curve
 * instead of an error.
 */
#include "app/services/bgmi_highlights/audio_impacts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/core/source_file.hpp"
#include "app/core/subprocess.hpp"
#include "app/core/text.hpp"
#include "app/services/bgmi_highlights/audio_impacts_internal.hpp"
#include "app/services/bgmi_highlights/constants.hpp"

namespace trovik::bgmi {
namespace {

// Compared with the blended curve, which runs from 0 to 1; a value of exactly the threshold
// counts.
constexpr double PEAK_THRESHOLD = 0.7;
constexpr double PEAK_SEPARATION_SECONDS = 0.8;
// 50 windows are 5 s of audio between two progress reports.
constexpr size_t PROGRESS_EVERY_WINDOWS = 50;
constexpr size_t ERROR_DETAIL_CHARS = 300;

// Keeps the window at a tenth of a second, on which the conversion from window index to time
// depends.
static_assert(AUDIO_WINDOW_SAMPLES == static_cast<size_t>(SAMPLE_RATE / 10));

// (floor percentile, peak percentile, weight) of each measure in the impact.
struct MeasureRule {
  double floor_percentile;
  double peak_percentile;
  double weight;
};
// The five weights add up to 1.00, so the blend stays within 0 to 1. The two largest give 0.32 +
// 0.24 = 0.56, below PEAK_THRESHOLD, so a strong peak needs at least three measures to respond.
constexpr MeasureRule RMS_RULE{55, 98, 0.24};
constexpr MeasureRule ONSET_RULE{65, 99, 0.32};
constexpr MeasureRule PEAK_RULE{60, 99, 0.12};
constexpr MeasureRule HIGH_FREQUENCY_RULE{60, 99, 0.2};
constexpr MeasureRule CREST_RULE{55, 98, 0.12};

bool contains(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

}  // namespace

core::Json AudioPeak::to_json() const {
  core::Json out = core::Json::object();
  out["time"] = time;
  out["score"] = score;
  return out;
}

// Raw signed 16-bit little-endian mono on stdout, the layout add_window decodes. The rate is
// spelled out here while the window size follows SAMPLE_RATE, so the two must change together.
std::vector<std::string> _audio_command(const std::string& source_path) {
  return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", source_path, "-vn",
          "-ac",    "1",            "-ar",       "16000", "-f", "s16le",     "pipe:1"};
}

// Accepts a short last window and ignores an odd trailing byte. With less than one sample it
// returns false and adds nothing, so the four vectors keep equal lengths.
bool AudioMeasures::add_window(const unsigned char* bytes, size_t byte_count) {
  const size_t n = byte_count / 2;
  if (n == 0) return false;
  double sum_squares = 0.0;
  double largest = 0.0;
  double sum_diff_squares = 0.0;
  double previous = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // Joins low and high byte explicitly, whatever the host's byte order. Bytes 00 C0 give 0xC000,
    // which is -16384 as signed, and so a sample of -0.5.
    auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                         static_cast<std::uint16_t>(bytes[2 * i + 1] << 8));
    double sample = raw / 32768.0;
    sum_squares += sample * sample;
    largest = std::max(largest, std::abs(sample));
    if (i > 0) {
      double d = sample - previous;
      sum_diff_squares += d * d;
    }
    previous = sample;
  }
  double window_rms = std::sqrt(sum_squares / static_cast<double>(n));
  // The root mean square of the steps between neighbouring samples, which grows with fast changes.
  // n samples have n - 1 steps, and a single sample has none.
  double hf = n > 1 ? std::sqrt(sum_diff_squares / static_cast<double>(n - 1)) : 0.0;
  rms.push_back(static_cast<float>(window_rms));
  peak.push_back(static_cast<float>(largest));
  high_frequency.push_back(static_cast<float>(hf));
  // The lower bound on the divisor makes digital silence give 0 rather than a division by zero.
  crest.push_back(static_cast<float>(largest / std::max(window_rms, 1e-05)));
  return true;
}

// Interpolates linearly between neighbours and needs ascending input. For {0, 10, 20, 30} and q =
// 55 the position is 0.55 * 3 = 1.65, giving 10 + 0.65 * 10 = 16.5.
double _percentile_sorted(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  const size_t n = sorted.size();
  double position = q / 100.0 * static_cast<double>(n - 1);
  position = std::clamp(position, 0.0, static_cast<double>(n - 1));
  auto i = static_cast<size_t>(std::floor(position));
  if (i >= n - 1) return sorted[n - 1];
  return sorted[i] + (position - static_cast<double>(i)) * (sorted[i + 1] - sorted[i]);
}

// Maps the floor percentile to 0 and the peak percentile to 1, clamping what lies outside. With a
// floor of 0.2 and a peak of 0.6, a value of 0.5 becomes 0.75.
std::vector<float> _normalise_peaks(const std::vector<float>& values, double floor_percentile,
                                    double peak_percentile) {
  std::vector<float> out(values.size(), 0.0f);
  if (values.empty()) return out;
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const double floor = _percentile_sorted(sorted, floor_percentile);
  const double peak = _percentile_sorted(sorted, peak_percentile);
  if (peak <= floor + 1e-09) return out;  // a flat distribution carries no impact
  const double span = peak - floor;
  for (size_t i = 0; i < values.size(); ++i) {
    out[i] = static_cast<float>(core::clamp((static_cast<double>(values[i]) - floor) / span));
  }
  return out;
}

// Onset is the rise in loudness from the window before; falls count as 0, and so does the first
// window, which has no predecessor.
std::vector<float> _impact_curve(const AudioMeasures& measures) {
  const size_t n = measures.size();
  std::vector<float> onset(n, 0.0f);
  for (size_t i = 1; i < n; ++i) {
    float rise = measures.rms[i] - measures.rms[i - 1];
    onset[i] = rise > 0.0f ? rise : 0.0f;
  }
  std::vector<double> impact(n, 0.0);
  auto accumulate = [&](const std::vector<float>& values, const MeasureRule& rule) {
    std::vector<float> normalised = _normalise_peaks(values, rule.floor_percentile, rule.peak_percentile);
    for (size_t i = 0; i < n; ++i) impact[i] += rule.weight * static_cast<double>(normalised[i]);
  };
  accumulate(measures.rms, RMS_RULE);
  accumulate(onset, ONSET_RULE);
  accumulate(measures.peak, PEAK_RULE);
  accumulate(measures.high_frequency, HIGH_FREQUENCY_RULE);
  accumulate(measures.crest, CREST_RULE);

  std::vector<float> curve(n);
  for (size_t i = 0; i < n; ++i) curve[i] = static_cast<float>(core::clamp(impact[i]));
  return curve;
}

// Greedy choice, strongest first: a window is dropped when it lies too near a peak already kept.
// With 0.95 at 10.0 s, 0.9 at 10.5 s and 0.8 at 10.9 s, the first and last are kept. The result is
// ordered by strength, not by time.
std::vector<AudioPeak> _pick_audio_peaks(const std::vector<float>& curve) {
  std::vector<size_t> strong;
  for (size_t i = 0; i < curve.size(); ++i) {
    if (static_cast<double>(curve[i]) >= PEAK_THRESHOLD) strong.push_back(i);
  }
  // Stable, so of equally strong windows the earlier one comes first and wins.
  std::stable_sort(strong.begin(), strong.end(), [&](size_t a, size_t b) { return curve[a] > curve[b]; });

  std::vector<AudioPeak> peaks;
  for (size_t index : strong) {
    double t = static_cast<double>(index) * AUDIO_WINDOW_SECONDS;
    bool near_kept = std::any_of(peaks.begin(), peaks.end(), [&](const AudioPeak& kept) {
      return std::abs(kept.time - t) < PEAK_SEPARATION_SECONDS;
    });
    if (near_kept) continue;
    peaks.push_back({core::round_half_even(t, 2), core::round_half_even(static_cast<double>(curve[index]), 3)});
    if (peaks.size() >= MAX_AUDIO_PEAKS) break;
  }
  return peaks;
}

std::string _audio_summary_line(size_t windows, const std::vector<AudioPeak>& peaks) {
  std::string impacts;
  const size_t shown = std::min(peaks.size(), AUDIO_PEAKS_IN_LOG);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) impacts += ", ";
    impacts += core::format_fixed(peaks[i].time, 1) + "s " +
               std::to_string(core::round_to_int(peaks[i].score * 100.0)) + "%";
  }
  if (impacts.empty()) impacts = "none";
  return "Audio RMS/onset/high-frequency scan produced " + std::to_string(windows) +
         " windows. Strong impacts: " + impacts + ".";
}

// One window of 0 rather than an empty curve; _audio_score_at gives 0 for it at any time.
std::vector<float> _silent_curve() { return std::vector<float>(1, 0.0f); }

// Takes the maximum over the nearest window and three on each side, which tolerates a small offset
// between sound and picture. 12.34 s rounds to window 123 and covers 120 to 126.
double _audio_score_at(const std::vector<float>& curve, double time_value) {
  if (curve.empty()) return 0.0;
  const double index = core::round_half_even(time_value / AUDIO_WINDOW_SECONDS, 0);
  if (!std::isfinite(index)) return 0.0;
  // Bounds in double so that far-away times cannot overflow an integer.
  const double low = std::max(0.0, index - 3.0);
  const double high = std::min(static_cast<double>(curve.size()), index + 4.0);
  // True for times well outside the curve, where the range would be empty and max_element would
  // have nothing to point at.
  if (!(low < high)) return 0.0;
  auto first = curve.begin() + static_cast<std::ptrdiff_t>(low);
  auto last = curve.begin() + static_cast<std::ptrdiff_t>(high);
  return static_cast<double>(*std::max_element(first, last));
}

AudioImpacts extract_audio_impacts(const std::string& source_path, double duration,
                                   const core::ProgressCallback& progress,
                                   const core::CancelEvent& cancel_event) {
  std::unique_ptr<core::Subprocess> child;
  const core::SourceFile source = core::SourceFile::open(source_path);  // refused here unless a regular file
  core::Subprocess::Options options;
  options.source = &source;
  // Not owned: the job's event outlives the child.
  options.cancel = core::CancelEventPtr(core::CancelEventPtr(), const_cast<core::CancelEvent*>(&cancel_event));
  try {
    child = std::make_unique<core::Subprocess>(_audio_command(core::CHILD_SOURCE_PATH), options);
  } catch (const std::system_error& e) {
    throw core::EngineError("FFmpeg audio extraction failed: " + core::error_detail(e.what(), ERROR_DETAIL_CHARS));
  }
  if (!child->has_stdout()) throw core::EngineError("FFmpeg audio stream was not available.");

  // Each window is reduced to its measures as it arrives; samples are never kept.
  AudioMeasures measures;
  std::array<unsigned char, AUDIO_WINDOW_BYTES> window{};
  // Keeps the progress division valid when the duration is 0.
  const double seconds_total = std::max(duration, AUDIO_WINDOW_SECONDS);
  while (!cancel_event.is_set()) {
    size_t got = child->read_exact(window.data(), window.size());
    if (got == 0 || !measures.add_window(window.data(), got)) break;
    if (measures.size() % PROGRESS_EVERY_WINDOWS == 0) {
      // This stage fills 0.02 to 0.20 of the whole progress: 500 windows of a 100 s video are half
      // done, so 0.02 + 0.18 * 0.5 = 0.11.
      double done = static_cast<double>(measures.size()) * AUDIO_WINDOW_SECONDS / seconds_total;
      core::report(progress, 0.02 + 0.18 * core::clamp(done), "Extracting audio");
    }
  }

  // Closed before waiting, so that a child with output left to write cannot block on a full pipe
  // that nobody reads.
  child->close_stdout();
  if (cancel_event.is_set()) child->stop();  // SIGTERM, then SIGKILL after a grace period
  const std::string error_text = core::utf8_sanitize(child->stderr_text());
  const int exit_code = child->wait();

  // Tested before the exit code, because a stopped ffmpeg may exit with a failure status that
  // would otherwise be reported as an extraction error.
  if (cancel_event.is_set()) return {};
  if (exit_code != 0) {
    const std::string lowered = core::to_lower_ascii(error_text);
    // A video without a sound track also makes ffmpeg fail; its message is what tells that case
    // from a real error.
    if (contains(lowered, "does not contain any stream") || contains(lowered, "matches no streams")) {
      core::report(progress, 0.2, "Audio unavailable",
                   std::string("No audio track found; visual kill evidence will be required."));
      return {_silent_curve(), {}};
    }
    core::log::warning("ffmpeg audio extraction failed (exit status " + std::to_string(exit_code) +
                       "): " + core::log::stderr_tail(error_text));
    throw core::EngineError("FFmpeg audio extraction failed: " + core::error_detail(error_text, ERROR_DETAIL_CHARS));
  }
  // ffmpeg can succeed and still deliver no samples; the analysis then goes on with the silent
  // curve.
  if (measures.size() == 0) {
    core::report(progress, 0.2, "Audio unavailable", std::string("No decodable audio samples were found."));
    return {_silent_curve(), {}};
  }

  AudioImpacts result;
  result.curve = _impact_curve(measures);
  result.peaks = _pick_audio_peaks(result.curve);
  core::report(progress, 0.2, "Audio ready", _audio_summary_line(result.curve.size(), result.peaks));
  return result;
}

}  // namespace trovik::bgmi
