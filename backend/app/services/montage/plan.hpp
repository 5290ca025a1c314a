#pragma once
// The plan of a montage: what it is made of and how long it lasts, worked out from the request
// and the facts of its source alone, before anything is rendered. No I/O: the source is probed
// by a step of its own (probe_source, renderer.hpp) and its facts are handed in.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/montage/effects.hpp"
#include "app/services/montage/overlays.hpp"
#include "app/services/montage/presets.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::montage {

// (start, end) in seconds of the source.
using ClipWindow = std::pair<double, double>;

// One clip as asked for: its window in the source and the moments it shows, in request order.
// A moment a clip shows, as the analysis saw it: what overlays and effects are placed by.
struct ClipMoment {
  double time = 0.0;             // seconds of the source
  std::string reason;            // "knock", "elimination" or "manual"
  std::optional<std::string> group;  // a knock and its finish share one
};

struct PlanClip {
  PlanClip() = default;
  PlanClip(double from, double to, std::vector<std::string> moment_ids = {}, std::vector<ClipMoment> shown = {})
      : start(from), end(to), ids(std::move(moment_ids)), moments(std::move(shown)) {}
  double start = 0.0;
  double end = 0.0;
  std::vector<std::string> ids;
  // The moments of ids, in the same order, when the clips come from an analysis (none otherwise).
  std::vector<ClipMoment> moments;
};

// Clips that overlap or touch in the source merged into one that covers them all, so no footage
// is ever shown twice; the merged clip takes the place of the first of its group and names its
// moments in the order they were asked for. A merge can make a clip reach one it did not touch.
std::vector<PlanClip> merge_overlapping(std::vector<PlanClip> clips);

// What a montage needs to know of its source.
struct SourceFacts {
  int width = 0;
  int height = 0;
  double fps = 0.0;  // the rate the montage keeps when none is asked
  // Length of the video stream, from the start of the file; no value when unknown.
  std::optional<double> duration;
  bool has_audio = false;
};

// One part of the montage as it lies in the output: the title card or a clip.
struct PlanPart {
  bool title = false;
  int clip = -1;              // index of the clip window
  double source_start = 0.0;  // seconds of the source (clips)
  double length = 0.0;        // seconds of the part, blends and slowed spans included
  double source_length = 0.0; // seconds of the source it shows (clips): length less the slowing
  PartEffects effects;        // slow motion and punch-in at the clip's moments
  double fade = 0.0;          // blend with the part before; 0 for the first part or a cut
  double offset = 0.0;        // where the part starts in the montage
};

// Parts laid end to end (the whole montage, or a batch of it).
struct RenderPlan {
  std::vector<PlanPart> parts;
  double total = 0.0;  // their length
};

// A stretch of the montage's video encoded on its own: the parts it needs (offsets from its
// own start) and the frames of their join that it keeps. Stretches meet outside every blend,
// so their files join by stream copy into the montage, each frame encoded once.
struct RenderBatch {
  RenderPlan plan;
  long long first_frame = 0;  // of the batch's own join
  long long end_frame = 0;    // one past the last frame kept
  double start = 0.0;         // where the kept frames start in the montage, seconds
};

// Parts per batch: few enough that the decoders and frames of a batch stay small.
inline constexpr size_t BATCH_PARTS = 8;
// A draft of two clips or more is rendered in (at least) two batches, this many encoded at once.
inline constexpr size_t DRAFT_WORKERS = 2;

struct MontagePlan {
  MontageSettings settings;  // as rendered: with its preset applied (with_preset)
  const Preset* preset = nullptr;
  SourceFacts source;
  std::vector<PlanClip> merged;   // the clips as played: merged (merge_overlapping) or as given
  std::vector<ClipWindow> clips;  // as rendered: from 0 s at the earliest, 0.1 s long at least
  Geometry output;                // the montage's frame size and rate
  std::string framing;            // the aspect as rendered: "auto" resolved by the source's shape
  bool has_audio = false;         // the montage has an audio track (the source's or music)
  bool transitions = false;       // the parts blend
  double title_seconds = 0.0;     // asked length of the title card; 0 without one
  // A cover frame without a title: the card is that one frame, with a cut after it.
  bool cover_only = false;
  RenderPlan parts;               // the whole montage, parts with real lengths and blends
  // The montage cut into batches; one batch (the whole plan) when it has BATCH_PARTS parts or
  // fewer, except a draft of two clips or more: two batches that meet in the part _draft_split
  // chooses.
  std::vector<RenderBatch> batches;
  double planned_seconds = 0.0;
  OverlayPlan overlays;  // the kills as shown, the best kill
};

// The plan of a montage of `clips` of a source with these facts. Overlapping clips are merged
// first; parts are whole frames of the output rate; a clip ends where the source's video does; a
// blend takes at most half of either part it joins. Throws core::EngineError "At least one clip
// is required for montage export." or "Clip {n} starts after the end of the source video." (n
// counts the merged clips).
MontagePlan plan_montage(const std::vector<PlanClip>& clips, const MontageSettings& settings,
                         const SourceFacts& facts);
// The plan of windows played as they are given, each its own part (nothing is merged).
MontagePlan plan_montage(const std::vector<ClipWindow>& clips, const MontageSettings& settings,
                         const SourceFacts& facts);

// Whether the plan lasts longer than its preset's longest length (never without a preset).
bool exceeds_preset(const MontagePlan& plan);

// How much a clip (merged as the plan merges clips) is worth keeping.
using ClipValue = std::function<double(const PlanClip& clip)>;
// The clips of a montage that its preset's longest length holds: the clips as the plan merges
// them, the least valued dropped first (a merged clip goes whole, so a fight is never cut in
// half), until the plan fits; the rest keep their order. All of them without a preset or when
// they fit; when no clip fits alone, all of them, for the length check to refuse.
std::vector<PlanClip> fit_to_preset(const std::vector<PlanClip>& clips, const MontageSettings& settings,
                                    const SourceFacts& facts, const ClipValue& value);

// "Rendering title" or "Rendering clip {n}/{total}" for a position (seconds) in `parts`.
std::string phase_at(const MontagePlan& plan, const RenderPlan& parts, double seconds);

// The log line of the final report.
std::string plan_summary(const MontagePlan& plan);

}  // namespace trovik::montage
