// Slow motion and punch-in: where the plan puts them at a clip's moments, what they add to its
// length, and the settings that turn them on.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json_writer.hpp"
#include "app/services/montage/effects.hpp"
#include "app/services/montage/plan.hpp"
#include "app/services/montage/renderer_internal.hpp"

namespace montage = trovik::montage;
using montage::ClipMoment;
using montage::MontageSettings;
using montage::PlanClip;
using montage::PunchSpan;
using montage::SlowSpan;
using trovik::core::Json;

namespace {

constexpr double RATE = 30.0;
const montage::SourceFacts FACTS{1280, 720, RATE, 60.0, true};

ClipMoment kill(double time) { return ClipMoment{time, "elimination", std::nullopt}; }

long long frames(double seconds) { return std::llround(seconds * RATE); }

}  // namespace

// A clip of 2..5 s (90 frames) at 30 fps; 0.8 s of slow motion starts 0.2 s before its moment.
TEST(MontageEffects, SlowedSpansAndThePartLengthsTheyMake) {
  struct Case {
    const char* name;
    std::optional<montage::SlowMotion> slow;
    std::vector<ClipMoment> moments;
    std::vector<SlowSpan> spans;
    long long part_frames;
  } cases[] = {
      {"off", std::nullopt, {kill(3.0)}, {}, 90},
      {"no moment", montage::SlowMotion{}, {}, {}, 90},
      {"half speed", montage::SlowMotion{}, {kill(3.0)}, {{24, 48, 2.0}}, 114},
      {"quarter speed", montage::SlowMotion{0.25, 0.8}, {kill(3.0)}, {{24, 48, 4.0}}, 162},
      {"spans that overlap join", montage::SlowMotion{}, {kill(3.3), kill(3.0)}, {{24, 57, 2.0}}, 123},
      {"apart", montage::SlowMotion{}, {kill(2.5), kill(4.0)}, {{9, 33, 2.0}, {54, 78, 2.0}}, 138},
      {"held inside the clip", montage::SlowMotion{}, {kill(2.0), kill(4.9)}, {{0, 18, 2.0}, {81, 90, 2.0}}, 117},
  };
  for (const auto& c : cases) {
    MontageSettings settings;
    settings.slow_motion = c.slow;
    const montage::MontagePlan plan = montage::plan_montage({PlanClip(2.0, 5.0, {"a"}, c.moments)}, settings, FACTS);
    ASSERT_EQ(plan.parts.parts.size(), 1u) << c.name;
    const montage::PlanPart& part = plan.parts.parts[0];
    EXPECT_EQ(part.effects.slow, c.spans) << c.name;
    EXPECT_EQ(frames(part.source_length), 90) << c.name;
    EXPECT_EQ(frames(part.length), c.part_frames) << c.name;
    EXPECT_EQ(frames(plan.planned_seconds), c.part_frames) << c.name;
  }
}

// The planned length counts every slowed part, with the title card and the blends; a part that
// grows holds a longer blend; windows without moments are played as they are.
TEST(MontageEffects, PlannedLengthCountsTheSlowedPartsAndBlends) {
  MontageSettings settings;
  settings.slow_motion = montage::SlowMotion{};
  settings.title_text = "GG";
  settings.title_seconds = 1.0;
  settings.transition = "crossfade";
  settings.transition_ms = 300;
  const std::vector<PlanClip> clips = {PlanClip(2.0, 5.0, {"a"}, {kill(3.0)}), PlanClip(10.0, 12.0, {"b"}, {kill(11.0)}),
                                       PlanClip(20.0, 23.0, {"c"}, {kill(21.0)}), PlanClip(23.0, 26.0, {"d"}, {kill(24.0)})};
  const montage::MontagePlan plan = montage::plan_montage(clips, settings, FACTS);
  ASSERT_EQ(plan.parts.parts.size(), 4u);  // c and d touch: merged, both moments slowed
  // 30 + (90 + 24) + (60 + 24) + (180 + 48) frames, less three 9-frame blends.
  EXPECT_EQ(frames(plan.planned_seconds), 30 + 114 + 84 + 228 - 27);
  EXPECT_EQ(plan.parts.parts[3].effects.slow, (std::vector<SlowSpan>{{24, 48, 2.0}, {114, 138, 2.0}}));

  std::vector<montage::ClipWindow> windows;
  for (const PlanClip& clip : clips) windows.emplace_back(clip.start, clip.end);
  const montage::MontagePlan plain = montage::plan_montage(windows, settings, FACTS);
  EXPECT_EQ(frames(plain.planned_seconds), 30 + 90 + 60 + 90 + 90 - 36);
}

// The punch-in starts where its moment is shown: after the slowed frames before it.
TEST(MontageEffects, PunchInStartsAtTheMomentAsShown) {
  struct Case {
    const char* name;
    bool slow;
    std::vector<ClipMoment> moments;
    std::vector<PunchSpan> spans;
  } cases[] = {
      {"plain", false, {kill(3.0)}, {{30, 48}}},
      // Frames 24..29 of the span play twice before the moment's frame 30.
      {"after slowed frames", true, {kill(3.0)}, {{36, 54}}},
      {"held to the part's end", false, {kill(4.9)}, {{87, 90}}},
      {"spans that overlap join", false, {kill(3.0), kill(3.4)}, {{30, 60}}},
  };
  for (const auto& c : cases) {
    MontageSettings settings;
    settings.punch_in = montage::PunchIn{};
    if (c.slow) settings.slow_motion = montage::SlowMotion{};
    const montage::MontagePlan plan = montage::plan_montage({PlanClip(2.0, 5.0, {"a"}, c.moments)}, settings, FACTS);
    EXPECT_EQ(plan.parts.parts[0].effects.punch, c.spans) << c.name;
    EXPECT_DOUBLE_EQ(plan.parts.parts[0].effects.zoom, 1.3) << c.name;
  }
}

// The clip's source is read for its own length, not the slowed part's; the sound is slowed in
// steps of atempo's slowest speed.
TEST(MontageEffects, InputsReadTheSourceLengthAndTheSoundIsSlowedWithTheSpan) {
  MontageSettings settings;
  settings.slow_motion = montage::SlowMotion{0.25, 0.8};
  const montage::MontagePlan plan = montage::plan_montage({PlanClip(2.0, 5.0, {"a"}, {kill(3.0)})}, settings, FACTS);
  const montage::MontageCommands commands(plan, "in.mp4");
  const auto command = commands._render_command(plan.parts, "libx264", std::nullopt, "");
  std::vector<std::string> lengths;
  for (size_t i = 0; i + 1 < command.size(); ++i)
    if (command[i] == "-t") lengths.push_back(command[i + 1]);
  // Video (one frame more), audio, and the output's length with the slowing.
  EXPECT_EQ(lengths, (std::vector<std::string>{"3.033", "3.000", "5.400000"}));
  const std::string audio = commands._audio_graph(plan.parts, "", 1);
  EXPECT_NE(audio.find("atrim=start_sample=38400:end_sample=76800,asetpts=PTS-STARTPTS,atempo=0.5,atempo=0.5"),
            std::string::npos)
      << audio;
}

TEST(MontageEffects, SettingsAreOnWhenTheirBlockIsGiven) {
  auto parse = [](const char* text) {
    const Json payload = Json::parse(text);
    return MontageSettings::from_payload(&payload);
  };
  EXPECT_FALSE(parse(R"({})").slow_motion);
  EXPECT_FALSE(parse(R"({"slow_motion": null, "punch_in": false})").slow_motion);
  EXPECT_FALSE(parse(R"({"slow_motion": null, "punch_in": false})").punch_in);
  EXPECT_EQ(parse(R"({"slow_motion": {}})").slow_motion, montage::SlowMotion{});
  EXPECT_EQ(parse(R"({"slow_motion": true})").slow_motion, montage::SlowMotion{});
  EXPECT_EQ(parse(R"({"slow_motion": {"speed": 0.4, "seconds": "1.5"}})").slow_motion, (montage::SlowMotion{0.4, 1.5}));
  EXPECT_EQ(parse(R"({"punch_in": {"zoom": 1.5}})").punch_in, (montage::PunchIn{1.5, 0.6}));
  for (const char* bad : {R"({"slow_motion": "yes"})", R"({"punch_in": {"zoom": "near"}})"}) {
    EXPECT_THROW(parse(bad), montage::InvalidSetting) << bad;
  }
}
