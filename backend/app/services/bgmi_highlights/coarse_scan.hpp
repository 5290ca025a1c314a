#pragma once
// The coarse scan: the whole video sampled at 4 frames per second, every sample measured, and
// the strongest well-separated hard seeds kept as moments for event verification. What the scan
// hands out: its sample records and the observer that sees it as it goes.
#include <cstddef>
#include <string>

#include "app/services/bgmi_highlights/hud_features.hpp"

namespace trovik::bgmi {

// One sampled frame of the coarse scan; only its measurements are kept.
struct CoarseSample {
  double time = 0.0;        // sample index x COARSE_STEP_SECONDS
  double seed = 0.0;        // seed strength of a hard seed, else 0.0
  VisualFeatures visual;
  double audio = 0.0;       // _audio_score_at of the impact curve at time
  bool hard_seed = false;
};

// A stretch of the video the scan saw as a menu or lobby screen, in seconds: from its first such
// sample to the end of its last one.
struct ScreenStretch {
  double start = 0.0;
  double end = 0.0;
};

// Sees the scan as it goes, on the scan's thread: which decoder attempt delivers the frames,
// then every measured sample with its frame, in order.
class ScanObserver {
 public:
  virtual ~ScanObserver() = default;
  virtual void stream_opened(const std::string& kind) = 0;  // "GPU" or "CPU"
  virtual void sample(std::size_t index, const cv::Mat& frame, const CoarseSample& sample) = 0;
};

}  // namespace trovik::bgmi
