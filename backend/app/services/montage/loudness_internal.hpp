#pragma once
// Loudness of the normalised mix: the gain search over measured passes, the limiting step, the
// parsing of ebur128's summary, and the bounds the encoded audio is held to. Internal to the
// renderer: for its own files and its tests.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/montage/settings.hpp"

namespace trovik::montage {

// The search stops once a measured pass is this close to the target (LU).
inline constexpr double LOUDNESS_AIM_LU = 0.5;
// The encoded audio is fixed when its loudness is further than this from the target (LU).
inline constexpr double LOUDNESS_TOLERANCE_LU = 1.0;
// The highest true peak the encoded audio may have.
inline constexpr double TRUE_PEAK_MAX_DBTP = -1.0;
// The limiter's ceiling: a margin under TRUE_PEAK_MAX_DBTP for the AAC encoder's overshoot.
inline constexpr double LIMITER_CEILING_DBTP = -2.0;
// Where a fix aims the encoded true peak: under the bound, by a margin for the next encode.
inline constexpr double TRUE_PEAK_AIM_DBTP = -1.5;
inline constexpr double MIN_GAIN_DB = -40.0;
inline constexpr double MAX_GAIN_DB = 40.0;
// Measurement passes of the search at most (the unity pass included).
inline constexpr int MAX_GAIN_PASSES = 6;
// Audio-only re-encodes of a fix at most.
inline constexpr int MAX_FIX_ATTEMPTS = 3;
// ebur128 reports -70 LUFS for silence.
inline constexpr double SILENCE_LUFS = -69.0;

// The outcome of the loudness gain search: a gain whose result was measured.
struct GainSearch {
  bool silent = false;  // the mix is silent: there is nothing to bring up
  double gain_db = 0.0;
  double level = 0.0;    // the measured loudness at gain_db (LUFS)
  bool reached = false;  // level close enough to the target
  int passes = 0;        // measurement passes made
};

// Integrated loudness (LUFS) of the limited mix at a gain (dB); no value once cancelled.
using MeasureAtGain = std::function<std::optional<double>(double gain_db)>;

// Searches the gain that brings the measured loudness to target. The first pass measures gain 0;
// a silent mix ends the search there (silent set). Then each pass measures the next gain: a
// prediction with a slope of 1 at first, the secant through the last two passes afterwards, held
// inside the bracket of a gain known too quiet and one known too loud (bisection when the secant
// leaves it). The returned gain is always one that was measured: the first within
// LOUDNESS_AIM_LU, else (the limiter keeps the target out of reach, or the passes ran out) the
// closest one, with reached false. No value when cancelled.
std::optional<GainSearch> _search_gain(const MeasureAtGain& measure, double target,
                                       int max_passes = MAX_GAIN_PASSES);

// The normalising step of the final mix: a gain, then a limiter 4x oversampled (so it holds the
// true peak) with its ceiling at ceiling_db.
std::string _loudness_filter(double gain_db, double ceiling_db = LIMITER_CEILING_DBTP);
// The integrated loudness (LUFS) in ebur128's summary; no value when there is none.
std::optional<double> _parse_integrated(const std::string& error_text);
// The true peak (dBTP) in the summary of ebur128 with peak=true; -inf for silence; no value when
// there is none.
std::optional<double> _parse_true_peak(const std::string& error_text);

// A command measuring the audio of a rendered file (integrated loudness and true peak), reading
// only its audio stream.
std::vector<std::string> _encoded_measure_command(const std::filesystem::path& file);
// A command that puts the video of `video` (copied) and the audio of `audio` (copied) into `out`.
std::vector<std::string> _remux_command(const std::filesystem::path& video, const std::filesystem::path& audio,
                                        const std::filesystem::path& out);

}  // namespace trovik::montage
