#pragma once
// The audio impact curve of a video (one value per 0.1 s window) and its strongest peaks.
#include <cstddef>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/progress.hpp"

namespace trovik::bgmi {

struct AudioPeak {
  double time = 0.0;   // seconds, rounded to 2 decimals
  double score = 0.0;  // rounded to 3 decimals
  core::Json to_json() const;
};

struct AudioImpacts {
  std::vector<float> curve;
  std::vector<AudioPeak> peaks;
};

// Decodes the source's audio with one streaming ffmpeg child and builds the impact curve.
// Returns an empty curve and no peaks when cancelled. Throws core::EngineError.
AudioImpacts extract_audio_impacts(const std::string& source_path, double duration,
                                   const core::ProgressCallback& progress,
                                   const core::CancelEvent& cancel_event);

std::vector<float> _normalise_peaks(const std::vector<float>& values, double floor_percentile,
                                    double peak_percentile);
double _audio_score_at(const std::vector<float>& curve, double time_value);

// ---- Internals, exposed for tests and benchmarks ----

// Samples per full window and its size in bytes of s16le audio.
inline constexpr size_t AUDIO_WINDOW_SAMPLES = 1600;
inline constexpr size_t AUDIO_WINDOW_BYTES = AUDIO_WINDOW_SAMPLES * 2;
inline constexpr size_t MAX_AUDIO_PEAKS = 12;
inline constexpr size_t AUDIO_PEAKS_IN_LOG = 8;

// The ffmpeg argument vector that decodes the source to 16 kHz mono s16le on stdout.
std::vector<std::string> _audio_command(const std::string& source_path);

// The four per-window measures, one entry per window; nothing else of the samples is kept.
struct AudioMeasures {
  std::vector<float> rms;
  std::vector<float> peak;
  std::vector<float> high_frequency;
  std::vector<float> crest;

  size_t size() const { return rms.size(); }
  // Measures one window of little-endian s16 samples (a trailing odd byte is ignored).
  // Returns false, adding nothing, when the bytes hold no whole sample.
  bool add_window(const unsigned char* bytes, size_t byte_count);
};

// The impact curve (0..1 per window) from the window measures.
std::vector<float> _impact_curve(const AudioMeasures& measures);
// The strongest well-separated windows of at least 0.7, strongest first, at most 12.
std::vector<AudioPeak> _pick_audio_peaks(const std::vector<float>& curve);
// "Audio RMS/onset/high-frequency scan produced {n} windows. Strong impacts: {...}."
std::string _audio_summary_line(size_t windows, const std::vector<AudioPeak>& peaks);
// The curve of a video without audio: one zero window. Every window of a silent video scores 0
// and _audio_score_at reads 0 past a curve's end too, so one window stands for all of them, and
// memory does not follow a duration that a container header may claim.
std::vector<float> _silent_curve();
// Linear-interpolation percentile q (0..100) of values already sorted ascending; 0 when empty.
double _percentile_sorted(const std::vector<double>& sorted, double q);

}  // namespace trovik::bgmi
