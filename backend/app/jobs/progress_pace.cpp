#include "app/jobs/progress_pace.hpp"

#include <algorithm>
#include <cmath>

namespace trovik::jobs {

void ProgressPace::record(double progress, Clock::time_point at) {
  const double t = seconds(at);
  // Progress that goes back (a retried pass starts again) makes a new start.
  if (!samples_.empty() && progress < samples_.back().progress) samples_.clear();
  if (!samples_.empty() && progress == samples_.back().progress) return;  // the first time it was reached counts
  samples_.push_back({t, progress});
  // The first sample stays (the window is measured from it), and one at or before the widest
  // window's start, so that the window spans all of it.
  while (samples_.size() > 3 && samples_[2].at <= t - PACE_WINDOW_SECONDS) samples_.erase(samples_.begin() + 1);
}

std::optional<double> ProgressPace::time_left(Clock::time_point now) const { return estimate(samples_, seconds(now)); }

std::optional<double> ProgressPace::estimate(const std::deque<ProgressSample>& samples, double now) {
  if (samples.empty()) return std::nullopt;
  const ProgressSample& last = samples.back();
  if (last.progress >= 1.0) return 0.0;
  // The window's start: the latest sample at or before now - window, else the first.
  const double window = std::clamp((now - samples.front().at) / 2.0, MIN_SPAN_SECONDS, PACE_WINDOW_SECONDS);
  const ProgressSample* from = &samples.front();
  for (const auto& s : samples) {
    if (s.at > now - window) break;
    from = &s;
  }
  const double span = now - from->at;
  const double made = last.progress - from->progress;
  if (span < MIN_SPAN_SECONDS || made < MIN_PROGRESS) return std::nullopt;
  return std::round((1.0 - last.progress) * span / made);
}

}  // namespace trovik::jobs
