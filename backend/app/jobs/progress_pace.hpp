#pragma once
// The time left of a running analysis or render, told from the pace of its recent work.
#include <chrono>
#include <deque>
#include <optional>

namespace trovik::jobs {

// A moment of progress: seconds on the job's own clock and the fraction done then.
struct ProgressSample {
  double at = 0.0;
  double progress = 0.0;
};

// The recent progress of one piece of work. The pace is taken over a recent window up to now, not
// since the start: the first steps (a queue, probing, starting a child) and the fast or slow
// steps before the current one say little about the rest, and a stall slows the pace while it
// lasts (beyond the usual gap between reports) instead of letting a frozen figure count down to
// nothing. The window is half the time since the first sample, from MIN_SPAN_SECONDS to
// PACE_WINDOW_SECONDS: a short piece of work changes pace within seconds.
class ProgressPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double PACE_WINDOW_SECONDS = 20.0;
  // Less than this much time, or of progress, in the window is too little to tell a pace from.
  static constexpr double MIN_SPAN_SECONDS = 3.0;
  static constexpr double MIN_PROGRESS = 0.01;

  ProgressPace() : origin_(Clock::now()) {}

  void record(double progress, Clock::time_point at);
  // Whole seconds left; no value while it cannot be told.
  std::optional<double> time_left(Clock::time_point now) const;

  // The same, over samples of the work's own clock (oldest first, the first one the work's first)
  // at `now` on that clock.
  static std::optional<double> estimate(const std::deque<ProgressSample>& samples, double now);

 private:
  double seconds(Clock::time_point at) const { return std::chrono::duration<double>(at - origin_).count(); }
  Clock::time_point origin_;
  std::deque<ProgressSample> samples_;
};

// An analysis' progress as a share of its time. The engine's progress plan gives the coarse scan
// 0.2 to 0.54 of the bar, yet the scan is nearly all of the time: the audio pass before it is
// quick, and the verification after it mostly reuses the scan's samples (a 3-minute 1080p match:
// audio 0.3 s, scan 10.2 s, verification and ranking at once, preview frames 0.9 s). The pace is
// told over this share, so that a slow scan does not foretell a slow verification.
double analysis_share(double progress);

}  // namespace trovik::jobs
