#include "app/jobs/progress_pace.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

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
  std::size_t start = 0;
  // A sample right at the window's edge is in it, however the clock's seconds round.
  for (std::size_t i = 0; i < samples.size() && samples[i].at <= now - window + 1e-6; ++i) start = i;
  const ProgressSample* from = &samples[start];
  const std::size_t reports = samples.size() - 1 - start;
  // The time since the last report counts only beyond the usual gap between reports: waiting for
  // the next one is no stall, and the figure does not jump up and down between reports.
  const double gap = reports ? (last.at - from->at) / static_cast<double>(reports) : 0.0;
  const double span = (last.at - from->at) + std::max(0.0, now - last.at - gap);
  const double made = last.progress - from->progress;
  if (now - from->at < MIN_SPAN_SECONDS || made < MIN_PROGRESS) return std::nullopt;
  return std::round((1.0 - last.progress) * span / made);
}

double analysis_share(double progress) {
  // (progress, share of the time) at the ends of the plan's steps; linear between them.
  static constexpr std::pair<double, double> PLAN[] = {
      {0.0, 0.0}, {0.2, 0.04}, {0.54, 0.92}, {0.99, 0.925}, {1.0, 1.0},
  };
  progress = std::clamp(progress, 0.0, 1.0);
  for (std::size_t i = 1; i < std::size(PLAN); ++i) {
    const auto [p0, s0] = PLAN[i - 1];
    const auto [p1, s1] = PLAN[i];
    if (progress <= p1) return s0 + (s1 - s0) * (progress - p0) / (p1 - p0);
  }
  return 1.0;
}

}  // namespace trovik::jobs
