/*
 * Plans a montage from the facts an analysis recorded and measures the plan against the preset's
 * limit. The check and the cut build those facts through the same helper, so they judge a request
 * against the same source. The check throws when the plan is too long, while the cut replaces the
 * request's clip list. Clips the planner rejects with an EngineError pass through both unchanged.
 */
#include "app/jobs/preset_length.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/jobs/reel.hpp"
#include "app/jobs/refusals.hpp"
#include "app/services/montage/presets.hpp"

namespace trovik::jobs {

montage::SourceFacts analysed_source(const bgmi::AnalysisResult& result) {
  montage::SourceFacts facts;
  // A width or height outside 1 to 999999 becomes 0, so an absurd saved number never reaches the
  // planner.
  auto size = [](int value) { return value > 0 && value < 1000000 ? value : 0; };
  facts.width = size(result.width);
  facts.height = size(result.height);
  facts.fps = result.fps > 0.0 ? result.fps : 30.0;
  if (result.duration > 0.0) facts.duration = result.duration;
  facts.has_audio = true;
  return facts;
}

void check_preset_length(const bgmi::AnalysisResult& result, const std::vector<montage::PlanClip>& clips,
                         const montage::MontageSettings& settings) {
  const montage::Preset* preset = montage::preset_of(settings);
  if (!preset || clips.empty()) return;
  montage::MontagePlan plan;
  try {
    plan = montage::plan_montage(clips, settings, analysed_source(result));
  } catch (const core::EngineError&) {
    return;
  }
  if (!montage::exceeds_preset(plan)) return;
  // Rounded up, so that the planned length shown is never the allowed one.
  const double planned = std::ceil(plan.planned_seconds * 10.0 - 1e-6) / 10.0;
  // A plan of 60.04 s is shown as 60.1, since 600.4 tenths round up to 601. Taking off 1e-6 first
  // keeps floating-point noise just above 601 tenths from showing 60.2.
  throw core::Refusal(refusals::MONTAGE_TOO_LONG, {{"planned", core::format_fixed(planned, 1)},
                                                   {"allowed", core::format_g(preset->max_seconds)},
                                                   {"preset", std::string(preset->name)}});
}

void fit_to_preset(MontageRequest& request, const bgmi::AnalysisResult& result) {
  if (!montage::preset_of(request.settings) || request.clips.empty()) return;
  const std::map<std::string, double> values = highlight_values(result);
  std::vector<montage::PlanClip> clips;
  for (const ClipRequest& clip : request.clips) clips.emplace_back(clip.start, clip.end, std::vector<std::string>{clip.id});
  auto worth = [&](const montage::PlanClip& clip) {
    // A fight's or streak's moments share its value: the clip is worth its best.
    double best = 0.0;
    for (const std::string& id : clip.ids) {
      if (auto it = values.find(id); it != values.end()) best = std::max(best, it->second);
    }
    return best;
  };
  std::vector<montage::PlanClip> kept;
  try {
    kept = montage::fit_to_preset(clips, request.settings, analysed_source(result), worth);
  } catch (const core::EngineError&) {
    return;  // clips the plan refuses: the render says why
  }
  // A merged clip carries the ids of several moments, so the request is filtered by id: each
  // moment that stays keeps its own start and end.
  std::set<std::string> staying;
  for (const auto& clip : kept) staying.insert(clip.ids.begin(), clip.ids.end());
  std::vector<ClipRequest> fitted;
  for (const ClipRequest& clip : request.clips) {
    if (staying.count(clip.id)) fitted.push_back(clip);
  }
  request.clips = std::move(fitted);
}

}  // namespace trovik::jobs
