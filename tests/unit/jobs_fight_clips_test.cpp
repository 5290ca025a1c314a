// A knock and the finish of the same enemy (one "group") become one clip of the reel when that
// clip is not too long; other moments keep their own clips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/json_writer.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/reel.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"

using trovik::core::Json;

namespace {

Json candidate(const std::string& id, double time, const Json& group) {
  return Json{{"id", id}, {"time", time}, {"score", 0.9}, {"group", group}};
}

std::string plan_text(const std::vector<trovik::montage::PlanClip>& plan) {
  std::string out;
  for (const auto& c : plan) {
    out += "[" + std::to_string(c.start) + "-" + std::to_string(c.end) + ":";
    for (const auto& id : c.ids) out += " " + id;
    out += "]";
  }
  return out;
}

TEST(FightClips, AFightsKnockAndFinishShareOneClip) {
  struct Case {
    const char* name;
    Json candidates;
    std::vector<std::vector<std::string>> clips;  // the plan's clips, by their ids
  };
  const Case cases[] = {
      {"knock at 20, finish at 28",
       Json::array({candidate("event-001", 20, "fight-001"), candidate("event-002", 28, "fight-001")}),
       {{"event-001", "event-002"}}},
      {"the same times without a group stay two clips",
       Json::array({candidate("event-001", 20, nullptr), candidate("event-002", 28, nullptr)}),
       {{"event-001"}, {"event-002"}}},
      {"a fight too long for one clip stays two clips",
       Json::array({candidate("event-001", 20, "fight-001"), candidate("event-002", 40, "fight-001")}),
       {{"event-001"}, {"event-002"}}},
      {"a moment between the two joins their clip",
       Json::array({candidate("event-001", 20, "fight-001"), candidate("event-002", 24, nullptr),
                    candidate("event-003", 29, "fight-001"), candidate("event-004", 60, nullptr)}),
       {{"event-001", "event-002", "event-003"}, {"event-004"}}},
  };
  for (const auto& c : cases) {
    const auto result = trovik::bgmi::AnalysisResult::read(Json{{"duration", 120.0}, {"candidates", c.candidates}});
    const Json clips = trovik::jobs::reel_clips(result, Json::object(), 0.5);
    ASSERT_EQ(clips.size(), c.candidates.size()) << c.name << ": " << clips.dump();
    for (const auto& clip : clips) EXPECT_FALSE(clip.contains("group")) << c.name;
    const auto plan = trovik::jobs::montage_plan(result, clips);
    std::vector<std::vector<std::string>> ids;
    for (const auto& p : plan) ids.push_back(p.ids);
    EXPECT_EQ(ids, c.clips) << c.name << ": " << plan_text(plan);
  }
  // The fight's clip is its card's: 2 s after the finish back to 4 s before the knock, but no
  // further than the strip reaches before the finish (10 s).
  const auto result = trovik::bgmi::AnalysisResult::read(Json{{"duration", 120.0}, {"candidates", cases[0].candidates}});
  const auto plan = trovik::jobs::montage_plan(result, trovik::jobs::reel_clips(result, Json::object(), 0.5));
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_DOUBLE_EQ(plan[0].start, 18.0);
  EXPECT_DOUBLE_EQ(plan[0].end, 30.0);
}

}  // namespace
