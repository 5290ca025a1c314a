#pragma once
// Effects of a montage's clips at the moments they show: slow motion (a span of the clip's
// frames played slower, its sound slowed with it) and a punch-in (a zoom into the middle of the
// picture). Placed by the plan in whole frames, rendered in the clip's own filter chain, so
// every output frame is still encoded once.
// Internal to the renderer: for its own files and its tests.
#include <string>
#include <vector>

#include "app/services/montage/settings.hpp"

namespace trovik::montage {

struct ClipMoment;

// Frames [from, to) of a clip's source frames (counted from the clip's start) played `factor`
// times as long.
struct SlowSpan {
  long long from = 0;
  long long to = 0;
  double factor = 1.0;
  bool operator==(const SlowSpan&) const = default;
};

// Frames [from, to) of a part as it plays (slowed frames counted as shown) zoomed in.
struct PunchSpan {
  long long from = 0;
  long long to = 0;
  bool operator==(const PunchSpan&) const = default;
};

struct PartEffects {
  std::vector<SlowSpan> slow;    // in order, apart
  std::vector<PunchSpan> punch;  // in order, apart
  double zoom = 1.0;
  bool empty() const { return slow.empty() && punch.empty(); }
  bool operator==(const PartEffects&) const = default;
};

// The share of slow motion's span that lies before its moment: the kill message shows just after.
inline constexpr double SLOW_LEAD = 0.25;

// The effects of a clip whose source frames start at `clip_start` (seconds) and number
// `source_frames` at `rate`, at the moments it shows; spans that meet are joined, and every span
// lies inside the clip.
PartEffects _part_effects(const MontageSettings& settings, const std::vector<ClipMoment>& moments, double clip_start,
                          long long source_frames, double rate);

// The frames a part of `source_frames` source frames shows with these effects.
long long _shown_frames(const PartEffects& effects, long long source_frames);
// Where source frame `frame` of the clip (fractions allowed) is shown in the part, in frames.
double _shown_at(const PartEffects& effects, double frame);

// The filters that follow a clip's frame chain (at `rate`, width x height) to apply its effects;
// empty without any, else starting with a comma. Inner labels end in label_suffix.
std::string _effects_video(const PartEffects& effects, double rate, int width, int height,
                           const std::string& label_suffix);
// The same for the clip's audio (48 kHz, after its format step): the slowed spans stretched by
// atempo, the rest as it is; empty without slow motion.
std::string _effects_audio(const PartEffects& effects, double rate, const std::string& label_suffix);

}  // namespace trovik::montage
