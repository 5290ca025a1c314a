#pragma once
// A montage's preset length, held before any work: the plan is made from the source's facts as
// the job's analysis found them (no probe), so a request its preset cannot take is refused when
// it is asked for, and a reel is cut to what its preset takes.
#include <vector>

#include "app/jobs/montage_request.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"
#include "app/services/montage/plan.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::jobs {

// The facts of a job's source in its analysis result: width, height, fps and duration (a
// restored result may lack the first three: the rate is then taken as 30). Sound is assumed.
montage::SourceFacts analysed_source(const bgmi::AnalysisResult& result);

// Throws core::Refusal MONTAGE_TOO_LONG, naming the planned and the allowed lengths, when the
// montage of these clips (as montage_plan gives them) lasts longer than its preset allows.
// Nothing to check without a preset, or when the clips cannot be planned at all (the render
// says why).
void check_preset_length(const bgmi::AnalysisResult& result, const std::vector<montage::PlanClip>& clips,
                         const montage::MontageSettings& settings);

// The request's clips cut to its preset's longest length (montage::fit_to_preset): the merged
// clips worth least go first, a merged clip's worth being the best highlight value of its moments
// (highlight_values in reel.hpp); the request keeps the clips of the moments that stay, in their order. Unchanged without
// a preset or when it fits. The reel's picker calls it, so that no reel is planned beyond its
// preset.
void fit_to_preset(MontageRequest& request, const bgmi::AnalysisResult& result);

}  // namespace trovik::jobs
