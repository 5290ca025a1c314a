// The plan of a montage from its request and its source's facts.
#include "app/services/montage/plan.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/services/montage/parts_internal.hpp"
#include "app/services/montage/settings_internal.hpp"

namespace trovik::montage {
namespace {

// A length rounded to whole frames of the rate, at least one frame.
double whole_frames(double seconds, double rate) {
  return std::max(1.0, std::round(seconds * rate)) / rate;
}

RenderPlan plan_parts(const MontagePlan& plan) {
  const double rate = _frames_rate(plan.output.fps);
  RenderPlan parts;
  if (plan.title_seconds > 0.0) {
    PlanPart part;
    part.title = true;
    part.length = whole_frames(plan.title_seconds, rate);
    parts.parts.push_back(part);
  }
  for (size_t k = 0; k < plan.clips.size(); ++k) {
    auto [start, end] = plan.clips[k];
    // A clip ends where the source's video does, whatever end it asked for.
    double stop = plan.source.duration ? std::min(end, *plan.source.duration) : end;
    if (stop - start < 0.5 / rate)
      throw core::EngineError("Clip " + std::to_string(k + 1) + " starts after the end of the source video.");
    PlanPart part;
    part.clip = static_cast<int>(k);
    part.source_start = start;
    part.source_length = whole_frames(stop - start, rate);
    const long long frames = std::llround(part.source_length * rate);
    part.effects = _part_effects(plan.settings, plan.merged[k].moments, start, frames, rate);
    part.length = static_cast<double>(_shown_frames(part.effects, frames)) / rate;
    parts.parts.push_back(part);
  }
  // A blend takes at most half of either part it joins, so no part is used up by its blends.
  double wanted = plan.transitions ? core::clamp(plan.settings.transition_ms / 1000.0, 0.0, 1.0) : 0.0;
  for (size_t i = 1; i < parts.parts.size(); ++i) {
    PlanPart& part = parts.parts[i];
    const PlanPart& before = parts.parts[i - 1];
    if (wanted > 0.0 && !(before.title && plan.cover_only)) {
      double frames = std::floor(std::min({wanted, before.length / 2.0, part.length / 2.0}) * rate + 1e-6);
      part.fade = std::max(1.0, frames) / rate;
    }
    part.offset = before.offset + before.length - part.fade;
  }
  const PlanPart& last = parts.parts.back();
  parts.total = last.offset + last.length;
  return parts;
}

std::vector<RenderBatch> plan_batches(const MontagePlan& montage) {
  const RenderPlan& plan = montage.parts;
  const double rate = _frames_rate(montage.output.fps);
  auto frames = [rate](double seconds) { return std::llround(seconds * rate); };
  const long long total = frames(plan.total);
  const size_t clips = static_cast<size_t>(
      std::count_if(plan.parts.begin(), plan.parts.end(), [](const PlanPart& p) { return !p.title; }));
  // A draft of a few clips is cut in two, for its halves to be encoded side by side.
  const bool halves = montage.settings.draft && plan.parts.size() <= BATCH_PARTS && clips >= 2;
  if (plan.parts.size() <= BATCH_PARTS && !halves) return {RenderBatch{plan, 0, total, 0.0}};
  std::vector<RenderBatch> batches;
  size_t first = 0;
  long long from = 0;  // montage frame where the next batch starts
  while (true) {
    // Each batch after the first starts with the part its boundary lies in.
    size_t last = halves && first == 0 ? _draft_split(plan) : std::min(first + BATCH_PARTS - 1, plan.parts.size() - 1);
    long long to = total;
    if (last + 1 < plan.parts.size() || (halves && first == 0)) {
      // The boundary: the middle of the last part's stretch between its two blends.
      const PlanPart& part = plan.parts[last];
      long long clear_from = frames(part.offset + part.fade);
      long long clear_to =
          frames(part.offset + part.length - (last + 1 < plan.parts.size() ? plan.parts[last + 1].fade : 0.0));
      to = clear_from + (clear_to - clear_from) / 2;
    }
    RenderBatch batch;
    long long origin = frames(plan.parts[first].offset);
    for (size_t i = first; i <= last; ++i) {
      PlanPart part = plan.parts[i];
      part.offset -= plan.parts[first].offset;
      if (i == first) part.fade = 0.0;
      batch.plan.parts.push_back(part);
    }
    batch.plan.total = batch.plan.parts.back().offset + batch.plan.parts.back().length;
    batch.first_frame = from - origin;
    batch.end_frame = to - origin;
    batch.start = static_cast<double>(from) / rate;
    batches.push_back(std::move(batch));
    if (to >= total) break;
    from = to;
    first = last;
  }
  return batches;
}

}  // namespace

std::vector<PlanClip> merge_overlapping(std::vector<PlanClip> clips) {
  std::map<std::string, std::size_t> order;
  for (const PlanClip& clip : clips) {
    for (const std::string& id : clip.ids) order.emplace(id, order.size());
  }
  // A merge can make a clip reach another it did not touch before: repeat until none overlaps.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < clips.size() && !changed; ++i) {
      for (std::size_t j = i + 1; j < clips.size() && !changed; ++j) {
        if (clips[i].start <= clips[j].end && clips[j].start <= clips[i].end) {
          clips[i].start = std::min(clips[i].start, clips[j].start);
          clips[i].end = std::max(clips[i].end, clips[j].end);
          clips[i].ids.insert(clips[i].ids.end(), clips[j].ids.begin(), clips[j].ids.end());
          clips[i].moments.insert(clips[i].moments.end(), clips[j].moments.begin(), clips[j].moments.end());
          clips.erase(clips.begin() + static_cast<std::ptrdiff_t>(j));
          changed = true;
        }
      }
    }
  }
  for (PlanClip& clip : clips) {
    // The moments follow their ids (when every id has one).
    const bool named = clip.moments.size() == clip.ids.size();
    std::vector<std::size_t> at(clip.ids.size());
    for (std::size_t k = 0; k < at.size(); ++k) at[k] = k;
    std::stable_sort(at.begin(), at.end(),
                     [&](std::size_t a, std::size_t b) { return order[clip.ids[a]] < order[clip.ids[b]]; });
    std::vector<std::string> ids;
    std::vector<ClipMoment> moments;
    for (std::size_t k : at) {
      ids.push_back(clip.ids[k]);
      if (named) moments.push_back(clip.moments[k]);
    }
    clip.ids = std::move(ids);
    if (named) clip.moments = std::move(moments);
  }
  return clips;
}

namespace {

// The plan of clips that are already as the montage plays them (merged, or windows given).
MontagePlan plan_of(std::vector<PlanClip> clips, const MontageSettings& settings, const SourceFacts& facts) {
  if (clips.empty()) throw core::EngineError("At least one clip is required for montage export.");
  MontagePlan plan;
  plan.settings = with_preset(settings);
  plan.preset = preset_of(settings);
  plan.source = facts;
  plan.output = _output_geometry(plan.settings, facts.width, facts.height, facts.fps);
  plan.framing = _resolved_framing(plan.settings.aspect, facts.width, facts.height);
  plan.merged = std::move(clips);
  plan.clips.reserve(plan.merged.size());
  for (const PlanClip& clip : plan.merged) {
    plan.clips.emplace_back(std::max(0.0, clip.start), std::max(clip.start + 0.1, clip.end));
  }
  plan.has_audio = facts.has_audio || settings.music_path.has_value();
  plan.transitions = settings.transition != "cut" && settings.transition_ms > 0;
  plan.title_seconds = settings.title_text.empty() ? 0.0 : core::clamp(settings.title_seconds, 0.5, 6.0);
  plan.parts = plan_parts(plan);
  plan.overlays = plan_overlays(plan);
  if (plan.title_seconds == 0.0 && settings.cover_frame && plan.overlays.best_time) {
    // The file's first frame is the best kill's even without a title: a card of one frame.
    plan.cover_only = true;
    plan.title_seconds = 1.0 / _frames_rate(plan.output.fps);
    plan.parts = plan_parts(plan);
    plan.overlays = plan_overlays(plan);
  }
  plan.batches = plan_batches(plan);
  plan.planned_seconds = plan.parts.total;
  return plan;
}

}  // namespace

MontagePlan plan_montage(const std::vector<PlanClip>& clips, const MontageSettings& settings,
                         const SourceFacts& facts) {
  return plan_of(merge_overlapping(clips), settings, facts);
}

MontagePlan plan_montage(const std::vector<ClipWindow>& clips, const MontageSettings& settings,
                         const SourceFacts& facts) {
  std::vector<PlanClip> windows;
  windows.reserve(clips.size());
  for (const auto& [start, end] : clips) windows.emplace_back(start, end);
  return plan_of(std::move(windows), settings, facts);
}

bool exceeds_preset(const MontagePlan& plan) {
  // Parts are whole frames: only a frame's worth over the limit is too long.
  return plan.preset && plan.planned_seconds > plan.preset->max_seconds + 1e-6;
}

std::vector<PlanClip> fit_to_preset(const std::vector<PlanClip>& clips, const MontageSettings& settings,
                                    const SourceFacts& facts, const ClipValue& value) {
  const std::vector<PlanClip> merged = merge_overlapping(clips);
  if (!preset_of(settings) || merged.empty()) return merged;
  auto fits = [&](const std::vector<PlanClip>& some) { return !exceeds_preset(plan_of(some, settings, facts)); };
  std::vector<PlanClip> kept = merged;
  while (!fits(kept)) {
    if (kept.size() == 1) return merged;
    auto least = std::min_element(kept.begin(), kept.end(), [&](const PlanClip& a, const PlanClip& b) {
      return value(a) < value(b);
    });
    kept.erase(least);
  }
  return kept;
}

std::string phase_at(const MontagePlan& plan, const RenderPlan& parts, double seconds) {
  const PlanPart* current = &parts.parts.front();
  for (const auto& part : parts.parts)
    if (part.offset <= seconds + 1e-9) current = &part;
  if (current->title) return "Rendering title";
  return "Rendering clip " + std::to_string(current->clip + 1) + "/" + std::to_string(plan.clips.size());
}

std::string plan_summary(const MontagePlan& plan) {
  const MontageSettings& settings = plan.settings;
  return "Rendered " + std::string(settings.draft ? "a draft of " : "") + std::to_string(plan.clips.size()) +
         " clips at " + std::to_string(plan.output.width) + "x" + std::to_string(plan.output.height) + " with " +
         (plan.source.has_audio ? "original audio" : "no audio track") +
         (plan.transitions ? ", " + settings.transition + " transitions" : "") + (settings.music_path ? ", music" : "") +
         ".";
}

}  // namespace trovik::montage
