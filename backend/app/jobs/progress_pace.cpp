#include "app/jobs/progress_pace.hpp"

#include <cmath>

namespace trovik::jobs {

void ProgressPace::record(double progress, Clock::time_point at) {
  const double t = seconds(at);
  // Progress that goes back (a retried pass starts again) makes a new start.
  if (!samples_.empty() && progress < samples_.back().progress) samples_.clear();
  if (!samples_.empty() && progress == samples_.back().progress) return;  // the first time it was reached counts
  samples_.push_back({t, progress});
  // One sample at or before the window's start is kept, so that the window spans all of it.
  while (samples_.size() > 2 && samples_[1].at <= t - PACE_WINDOW_SECONDS) samples_.pop_front();
}

std::optional<double> ProgressPace::time_left(Clock::time_point now) const { return estimate(samples_, seconds(now)); }

std::optional<double> ProgressPace::estimate(const std::deque<ProgressSample>& samples, double now) {
  if (samples.empty()) return std::nullopt;
  const ProgressSample& last = samples.back();
  if (last.progress >= 1.0) return 0.0;
  // The window's start: the latest sample at or before now - PACE_WINDOW_SECONDS, else the first.
  const ProgressSample* from = &samples.front();
  for (const auto& s : samples) {
    if (s.at > now - PACE_WINDOW_SECONDS) break;
    from = &s;
  }
  const double span = now - from->at;
  const double made = last.progress - from->progress;
  if (span < MIN_SPAN_SECONDS || made < MIN_PROGRESS) return std::nullopt;
  return std::round((1.0 - last.progress) * span / made);
}

}  // namespace trovik::jobs
