#pragma once
// The audio impact scan's parts, for the engine's own files and its tests and benchmarks.
#include <cstddef>
#include <string>
#include <vector>

#include "app/services/bgmi_highlights/audio_impacts.hpp"

namespace trovik::bgmi {

// Each value placed between two percentiles of the values (0 at the floor, 1 at the peak and
// above); all zeros for a flat distribution.
std::vector<float> _normalise_peaks(const std::vector<float>& values, double floor_percentile,
                                    double peak_percentile);
// The highest curve value within three windows before and after the time (0 outside the curve).
double _audio_score_at(const std::vector<float>& curve, double time_value);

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
