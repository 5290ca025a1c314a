// What a montage draws over its clips, placed by the plan: each kill's counter and streak caption
// at its moment in the output, the best kill, the cover frame; and how the graph draws them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/services/montage/overlays.hpp"
#include "app/services/montage/plan.hpp"
#include "app/services/montage/renderer_internal.hpp"
#include "app/services/montage/title_card_internal.hpp"

using trovik::montage::ClipMoment;
using trovik::montage::MontagePlan;
using trovik::montage::MontageSettings;
using trovik::montage::PlanClip;
using trovik::montage::SourceFacts;
namespace fs = std::filesystem;
namespace montage = trovik::montage;

namespace {

const SourceFacts SOURCE{1280, 720, 30.0, 60.0, true};

ClipMoment kill(double time, std::optional<std::string> group = std::nullopt) {
  return ClipMoment{time, "elimination", std::move(group)};
}

std::vector<PlanClip> clips_of(const std::vector<std::pair<std::pair<double, double>, std::vector<ClipMoment>>>& given) {
  std::vector<PlanClip> clips;
  int n = 0;
  for (const auto& [window, moments] : given) {
    std::vector<std::string> ids;
    for (size_t k = 0; k < moments.size(); ++k) ids.push_back("c" + std::to_string(n++));
    clips.emplace_back(window.first, window.second, ids, moments);
  }
  return clips;
}

MontageSettings overlaid() {
  MontageSettings s;
  s.kill_counter = true;
  s.streak_captions = true;
  return s;
}

}  // namespace

TEST(MontageOverlays, EachKillAtItsMomentInTheOutputCountedAndCaptionedByStreak) {
  MontageSettings s = overlaid();
  s.title_text = "GG";
  s.title_seconds = 1.0;
  s.transition = "crossfade";
  s.transition_ms = 500;
  // A knock and its finish (one kill); three kills 2 s apart, given out of order; a kill 17 s
  // after them (a new streak) and a kill marked by hand.
  auto clips = clips_of({{{10.0, 14.0}, {{11.0, "knock", "g1"}, kill(12.0, "g1")}},
                         {{30.0, 36.0}, {kill(35.0), kill(31.0), kill(33.0)}},
                         {{50.0, 54.0}, {kill(52.0), {53.5, "manual", std::nullopt}}}});
  MontagePlan plan = montage::plan_montage(clips, s, SOURCE);
  // Parts: the title 0-1 s; the clips start at 0.5, 4.0 and 9.5 s (half-second blends).
  struct Expected {
    double time;
    std::string counter;
    std::string caption;
  };
  const std::vector<Expected> expected = {{2.5, "1/6", ""},  {5.0, "2/6", ""},           {7.0, "3/6", "DOUBLE KILL"},
                                          {9.0, "4/6", "TRIPLE KILL"}, {11.5, "5/6", ""}, {13.0, "6/6", "DOUBLE KILL"}};
  ASSERT_EQ(plan.overlays.kills.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& k = plan.overlays.kills[i];
    EXPECT_NEAR(k.time, expected[i].time, 1e-6) << i;
    EXPECT_EQ(k.counter, expected[i].counter) << i;
    EXPECT_EQ(k.caption, expected[i].caption) << i;
  }
  // A counter gives way at its part's end (4.5 s), or after COUNTER_SECONDS, or to the next kill.
  EXPECT_NEAR(plan.overlays.kills[0].until, 4.5, 1e-6);
  EXPECT_NEAR(plan.overlays.kills[1].until, 7.0, 1e-6);
  EXPECT_NEAR(plan.overlays.kills[3].until, 10.0, 1e-6);
  EXPECT_EQ(plan.overlays.kills[3].streak_size, 3);
  EXPECT_EQ(plan.overlays.kills[1].streak_size, 3);
  // The best kill: the last of the longest streak.
  ASSERT_TRUE(plan.overlays.best_time);
  EXPECT_DOUBLE_EQ(*plan.overlays.best_time, 35.0);
  EXPECT_TRUE(plan.overlays.track);
}

// Slowed spans before a kill push it later in the part: its counter waits for its frame.
TEST(MontageOverlays, AKillAfterSlowedFramesShowsWhereItsFrameIsShown) {
  MontageSettings s = overlaid();
  s.slow_motion = trovik::montage::SlowMotion{};  // 0.5x for 0.8 s, a quarter of it before each moment
  const MontagePlan plan = montage::plan_montage(clips_of({{{10.0, 20.0}, {kill(12.0), kill(16.0)}}}), s, SOURCE);
  ASSERT_EQ(plan.overlays.kills.size(), 2u);
  // The first kill's frame comes after 2 s of clip and 0.2 s of its span slowed to 0.4 s; the
  // second's after 6 s, a whole slowed span (0.8 s more) and 0.2 s of its own.
  EXPECT_NEAR(plan.overlays.kills[0].time, 2.0 + 0.2, 1.0 / 30);
  EXPECT_NEAR(plan.overlays.kills[1].time, 6.0 + 0.8 + 0.2, 1.0 / 30);
}

TEST(MontageOverlays, StreaksByGroupOrClosenessAndMomentsThatAreNoKills) {
  struct Case {
    const char* what;
    std::vector<ClipMoment> moments;
    std::vector<std::string> captions;
    std::optional<double> best;
  };
  const std::vector<Case> cases = {
      {"one fight's kills far apart", {kill(1.0, "f"), kill(20.0, "f")}, {"", "DOUBLE KILL"}, 20.0},
      {"far apart, no fight", {kill(1.0), kill(20.0)}, {"", ""}, 1.0},
      {"a squad wiped", {kill(1.0), kill(4.0), kill(8.0), kill(12.0), kill(15.0)},
       {"", "DOUBLE KILL", "TRIPLE KILL", "SQUAD WIPE", "SQUAD WIPE"}, 15.0},
      {"knocks alone: no kill, the first moment is the best", {{3.0, "knock", "a"}, {5.0, "knock", "b"}}, {}, 3.0},
  };
  for (const Case& c : cases) {
    MontagePlan plan = montage::plan_montage(clips_of({{{0.0, 25.0}, c.moments}}), overlaid(), SOURCE);
    std::vector<std::string> captions;
    for (const auto& k : plan.overlays.kills) captions.push_back(k.caption);
    EXPECT_EQ(captions, c.captions) << c.what;
    EXPECT_EQ(plan.overlays.best_time, c.best) << c.what;
  }
  // A clip without moments has nothing to draw or show.
  MontagePlan bare = montage::plan_montage(std::vector<montage::ClipWindow>{{0.0, 4.0}}, overlaid(), SOURCE);
  EXPECT_TRUE(bare.overlays.kills.empty());
  EXPECT_FALSE(bare.overlays.best_time);
  EXPECT_FALSE(bare.overlays.track);
}

TEST(MontageOverlays, CoverFrameWithoutATitleIsAOneFrameCardCutIntoTheClips) {
  MontageSettings s;
  s.cover_frame = true;
  s.transition = "crossfade";
  s.transition_ms = 300;
  auto clips = clips_of({{{2.0, 6.0}, {kill(3.0)}}, {{10.0, 14.0}, {kill(11.0)}}});
  MontagePlan plan = montage::plan_montage(clips, s, SOURCE);
  ASSERT_EQ(plan.parts.parts.size(), 3u);
  EXPECT_TRUE(plan.parts.parts[0].title);
  EXPECT_NEAR(plan.parts.parts[0].length, 1.0 / 30.0, 1e-9);
  EXPECT_EQ(plan.parts.parts[1].fade, 0.0);  // no blend eats the cover
  EXPECT_GT(plan.parts.parts[2].fade, 0.0);
  EXPECT_NEAR(plan.planned_seconds, 1.0 / 30.0 + 4.0 + 4.0 - 0.3, 1e-6);
  // Without a moment there is no best kill, and no card.
  MontagePlan bare = montage::plan_montage(std::vector<montage::ClipWindow>{{0.0, 4.0}}, s, SOURCE);
  EXPECT_EQ(bare.parts.parts.size(), 1u);
  EXPECT_FALSE(bare.parts.parts[0].title);
}

TEST(MontageOverlays, GraphDrawsTheTrackAndTheBestKillBehindTheTitle) {
  MontageSettings s = overlaid();
  s.title_text = "GG";
  s.title_backdrop = true;
  s.cover_frame = true;
  s.name_tag = "Raju_{OP}";
  auto clips = clips_of({{{2.0, 6.0}, {kill(3.0)}}, {{18.0, 24.0}, {kill(20.0), kill(21.5)}}});
  MontagePlan plan = montage::plan_montage(clips, s, SOURCE);
  montage::MontageCommands commands(plan, "/videos/match.mp4", fs::path("/t/.m.overlays.ass"));
  std::vector<std::string> command = commands._render_command(plan.parts, "libx264", fs::path("/t/title.ass"), "");
  auto graph_at = std::find(command.begin(), command.end(), "-filter_complex");
  ASSERT_NE(graph_at, command.end());
  const std::string graph = *(graph_at + 1);
  // The best kill (21.5 s) is read after the two clips' pictures (inputs 0 and 1), so the audio
  // of the clips starts at input 3.
  auto ss = std::find(command.begin(), command.end(), "21.500");
  EXPECT_NE(ss, command.end());
  EXPECT_NE(graph.find("[2:v]"), std::string::npos) << graph;
  EXPECT_NE(graph.find("[3:a]"), std::string::npos) << graph;
  EXPECT_EQ(graph.find("[1:a]"), std::string::npos) << graph;
  EXPECT_NE(graph.find("gblur=sigma="), std::string::npos);
  EXPECT_NE(graph.find("enable='gte(n,1)'"), std::string::npos);  // the first frame stays sharp
  EXPECT_NE(graph.find("ass=filename=/t/.m.overlays.ass[vout]"), std::string::npos) << graph;
  // A batch's frames are shifted to their place in the montage for the track's times.
  std::string segment = commands._video_graph(plan.parts, std::nullopt, "vjoin", 4.25);
  EXPECT_NE(segment.find("setpts=PTS+4.250000/TB,ass=filename="), std::string::npos) << segment;

  // The script: a counter per kill, captions of the streak alone, the name tag escaped.
  const std::string script = montage::_overlay_script(plan);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = script.find(what); at != std::string::npos; at = script.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(",Counter,"), 3u);
  EXPECT_EQ(count(",Caption,"), 1u);
  EXPECT_NE(script.find("}DOUBLE KILL\n"), std::string::npos);
  EXPECT_NE(script.find("}3/3\n"), std::string::npos);
  EXPECT_NE(script.find("Raju_\\{OP\\}"), std::string::npos);
  s.kill_counter = false;
  EXPECT_EQ(montage::_overlay_script(montage::plan_montage(clips, s, SOURCE)).find(",Counter,"), std::string::npos);

  // Without overlays the graph is as it always was: no backdrop input, no track.
  MontagePlan plain = montage::plan_montage(clips, MontageSettings{}, SOURCE);
  montage::MontageCommands before(plain, "/videos/match.mp4", fs::path("/t/.m.overlays.ass"));
  const std::string plain_graph = before._video_graph(plain.parts, std::nullopt);
  EXPECT_EQ(plain_graph.find("ass="), std::string::npos);
  EXPECT_EQ(plain_graph.find("[2:v]"), std::string::npos);
}

TEST(MontageTitleText, SeparatorsAndNoBreakSpacesKeepTheirWordsTogether) {
  auto texts = [](const std::string& title) {
    std::vector<std::string> out;
    for (const auto& unit : montage::_title_units(title)) out.push_back(unit.text);
    return out;
  };
  const std::string nbsp = "\xC2\xA0";
  EXPECT_EQ(texts("Raju_OP · 16" + nbsp + "Dec" + nbsp + "2026"),
            std::vector<std::string>{"Raju_OP · 16" + nbsp + "Dec" + nbsp + "2026"});
  EXPECT_EQ(texts("Best of Raju | Erangel"), (std::vector<std::string>{"Best", "of", "Raju | Erangel"}));
  // A dash inside a word is no separator word.
  EXPECT_EQ(texts("semi-pro play"), (std::vector<std::string>{"semi-pro", "play"}));
}
