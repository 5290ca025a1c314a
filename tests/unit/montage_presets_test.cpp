// Platform presets in the montage's plan: the size, framing and frame rate they give, the length
// they hold a montage to, the clips a reel keeps under them, and the encoder's bit-rate cap.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/services/montage/encoder_ladder_internal.hpp"
#include "app/services/montage/parts_internal.hpp"
#include "app/services/montage/plan.hpp"
#include "app/services/montage/presets.hpp"
#include "app/services/montage/renderer_internal.hpp"
#include "app/services/montage/settings.hpp"

using trovik::core::Json;
using trovik::montage::ClipWindow;
using trovik::montage::MontagePlan;
using trovik::montage::MontageSettings;
using trovik::montage::PlanClip;
using trovik::montage::SourceFacts;
using Args = std::vector<std::string>;
namespace montage = trovik::montage;

namespace {

std::vector<ClipWindow> clips_of(int count, double seconds) {
  std::vector<ClipWindow> clips;
  for (int i = 0; i < count; ++i) clips.emplace_back(20.0 * i, 20.0 * i + seconds);
  return clips;
}

bool has_pair(const Args& args, const std::string& key, const std::string& value) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == key && args[i + 1] == value) return true;
  return false;
}

}  // namespace

TEST(MontagePresetPlan, SizeFramingRateLoudnessAndLength) {
  struct Case {
    const char* name;
    std::optional<std::string> preset;
    std::string aspect;
    std::optional<int> fps;
    SourceFacts source;
    std::vector<ClipWindow> clips;
    double title_seconds;  // 0: none
    bool draft;
    int width, height;
    double rate;
    std::string framing;
    bool normalised;
    double target;
    bool too_long;
  } cases[] = {
      // Without a preset the plan is what it always was.
      {"none", std::nullopt, "source", std::nullopt, {1280, 720, 60.0, 600.0, true}, clips_of(5, 15.0), 2.0, false,
       1280, 720, 60.0, "source", false, -14.0, false},
      // A landscape recording's source framing becomes the preset's own; 60 fps is capped at 30.
      {"status, four 15 s clips", "status", "source", std::nullopt, {1920, 1080, 60.0, 600.0, true}, clips_of(4, 15.0),
       0.0, false, 720, 1280, 30.0, "9:16-stack", true, -16.0, false},
      // The title card counts: 62 s is over the 60 s.
      {"status with a title", "status", "source", std::nullopt, {1920, 1080, 60.0, 600.0, true}, clips_of(4, 15.0),
       2.0, false, 720, 1280, 30.0, "9:16-stack", true, -16.0, true},
      // A clip cut by the end of the video counts as long as it plays.
      {"status, last clip past the end", "status", "9:16", std::nullopt, {1920, 1080, 30.0, 63.0, true},
       {{0.0, 15.0}, {16.0, 31.0}, {32.0, 47.0}, {48.0, 63.0 + 5.0}}, 0.0, false, 720, 1280, 30.0, "9:16", true, -16.0,
       false},
      // A 9:16 framing of the preset's shape is kept; an asked 60 fps stays under the 60 cap.
      {"shorts feed", "shorts", "9:16-feed", 60, {1280, 720, 30.0, 600.0, true}, clips_of(12, 15.0), 0.0, false, 1080,
       1920, 60.0, "9:16-feed", true, -14.0, false},
      {"shorts over 3 minutes", "shorts", "9:16", std::nullopt, {1280, 720, 30.0, 600.0, true}, clips_of(13, 15.0),
       0.0, false, 1080, 1920, 30.0, "9:16", true, -14.0, true},
      {"reels caps an asked 60", "reels", "1:1", 60, {1280, 720, 30.0, 600.0, true}, clips_of(2, 5.0), 0.0, false,
       1080, 1920, 30.0, "9:16-stack", true, -14.0, false},
      // A 9:16 framing has no place in a landscape frame.
      {"youtube from 9:16", "youtube", "9:16", std::nullopt, {1280, 720, 29.97, 600.0, true}, clips_of(2, 5.0), 0.0,
       false, 1920, 1080, 29.97, "source", true, -14.0, false},
      {"youtube over 15 minutes", "youtube", "source", std::nullopt, {1280, 720, 30.0, 2000.0, true},
       clips_of(61, 15.0), 0.0, false, 1920, 1080, 30.0, "source", true, -14.0, true},
      // A draft of a preset keeps its shape at the draft's size.
      {"status draft", "status", "source", std::nullopt, {1920, 1080, 30.0, 600.0, true}, clips_of(2, 5.0), 0.0, true,
       360, 640, 30.0, "9:16-stack", true, -16.0, false},
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.preset = c.preset;
    s.aspect = c.aspect;
    s.fps = c.fps;
    s.draft = c.draft;
    if (c.title_seconds > 0) {
      s.title_text = "GG";
      s.title_seconds = c.title_seconds;
    }
    const MontagePlan plan = montage::plan_montage(c.clips, s, c.source);
    EXPECT_EQ(plan.output.width, c.width) << c.name;
    EXPECT_EQ(plan.output.height, c.height) << c.name;
    EXPECT_DOUBLE_EQ(plan.output.fps, c.rate) << c.name;
    EXPECT_EQ(plan.settings.aspect, c.framing) << c.name;
    EXPECT_EQ(plan.settings.normalize_loudness, c.normalised) << c.name;
    EXPECT_EQ(montage::loudness_target(plan.settings), c.target) << c.name;
    EXPECT_EQ(montage::exceeds_preset(plan), c.too_long) << c.name << ": " << plan.planned_seconds << " s";
  }
}

TEST(MontagePresetPlan, EveryPresetsCapKeepsItsLongestMontageUnderTheUploadLimit) {
  for (const auto& p : montage::PRESETS) {
    const double bytes = (p.video_kbps + montage::PRESET_AUDIO_KBPS) * 1000.0 / 8.0 * p.max_seconds;
    // A margin for the container and for the rate control's one-second buffer.
    EXPECT_LT(bytes * 1.05, static_cast<double>(p.max_bytes)) << p.id;
    EXPECT_EQ(montage::find_preset(p.id), &p) << p.id;
  }
  EXPECT_EQ(montage::AUDIO_ARGS[3], std::to_string(montage::PRESET_AUDIO_KBPS) + "k");
  EXPECT_EQ(montage::find_preset("tiktok"), nullptr);
}

// The reel under a preset: the merged clips worth least go first, a fight whole, until it fits.
TEST(MontagePresetFit, LeastValuedClipsGoFirstAndAFightStaysWhole) {
  const SourceFacts facts{1920, 1080, 30.0, 600.0, true};
  auto value_by_first = [](const std::vector<double>& values) {
    return [values](const PlanClip& clip) {
      double sum = 0.0;
      for (const auto& id : clip.ids) sum += values.at(static_cast<size_t>(std::stoi(id)));
      return sum;
    };
  };
  struct Case {
    const char* name;
    std::optional<std::string> preset;
    std::vector<PlanClip> clips;
    std::vector<double> values;  // by id
    std::vector<std::vector<std::string>> kept;
  } cases[] = {
      {"no preset keeps all", std::nullopt,
       {{0, 15, {"0"}}, {20, 35, {"1"}}, {40, 55, {"2"}}, {60, 75, {"3"}}, {80, 95, {"4"}}},
       {0.9, 0.1, 0.9, 0.9, 0.9},
       {{"0"}, {"1"}, {"2"}, {"3"}, {"4"}}},
      {"fits already", "status", {{0, 15, {"0"}}, {20, 35, {"1"}}}, {0.1, 0.2}, {{"0"}, {"1"}}},
      // 75 s into 60 s: the weakest single clip goes, the rest keep their order.
      {"weakest goes", "status",
       {{0, 15, {"0"}}, {20, 35, {"1"}}, {40, 55, {"2"}}, {60, 75, {"3"}}, {80, 95, {"4"}}},
       {0.9, 0.8, 0.3, 0.9, 0.7},
       {{"0"}, {"1"}, {"3"}, {"4"}}},
      // A knock and its finish (overlapping clips) are one 20 s clip worth both: the weakest
      // single goes, not half of the fight.
      {"fight stays whole", "status",
       {{0, 15, {"0"}}, {20, 35, {"1"}}, {30, 40, {"2"}}, {50, 65, {"3"}}, {70, 85, {"4"}}},
       {0.5, 0.4, 0.4, 0.6, 0.7},
       {{"1", "2"}, {"3"}, {"4"}}},
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.preset = c.preset;
    const auto kept = montage::fit_to_preset(c.clips, s, facts, value_by_first(c.values));
    std::vector<std::vector<std::string>> ids;
    for (const auto& clip : kept) ids.push_back(clip.ids);
    EXPECT_EQ(ids, c.kept) << c.name;
    EXPECT_FALSE(montage::exceeds_preset(montage::plan_montage(kept, s, facts))) << c.name;
  }
}

TEST(MontagePresetEncoder, CapByRungAndOnlyWithAPreset) {
  struct Case {
    const char* encoder;
    const char* quality;
    Args expected;
  } cases[] = {
      {"libx264", "high", {"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-maxrate", "1800k", "-bufsize", "1800k"}},
      {"nvenc", "small",
       {"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "28", "-b:v", "0", "-maxrate", "1800k",
        "-bufsize", "1800k"}},
      {"videotoolbox", "small", {"-c:v", "h264_videotoolbox", "-b:v", "1800k", "-maxrate", "1800k", "-allow_sw", "1"}},
      {"mediafoundation", "high", {"-c:v", "h264_mf", "-rate_control", "pc_vbr", "-b:v", "1800k", "-scenario", "archive"}},
      // A fixed quantiser ignores rate limits: the cap becomes the target.
      {"mpeg4", "high", {"-c:v", "mpeg4", "-b:v", "1800k", "-maxrate", "1800k", "-bufsize", "1800k"}},
  };
  for (const auto& c : cases) EXPECT_EQ(montage::_encoder_args(c.encoder, c.quality, 1800), c.expected) << c.encoder;
  // A lower rate than the cap stays.
  EXPECT_EQ(montage::_encoder_args("videotoolbox", "small", 12000),
            (Args{"-c:v", "h264_videotoolbox", "-b:v", "6M", "-maxrate", "12000k", "-allow_sw", "1"}));

  // The plan's preset reaches the output arguments of every encode; a draft is never capped.
  MontageSettings s;
  s.preset = "status";
  const SourceFacts facts{1280, 720, 30.0, 60.0, true};
  auto output_args = [&](const MontageSettings& settings) {
    const MontagePlan plan = montage::plan_montage(std::vector<ClipWindow>{{0.0, 4.0}}, settings, facts);
    return montage::MontageCommands(plan, "/videos/match.mp4")._output_args(true, "libx264");
  };
  EXPECT_TRUE(has_pair(output_args(s), "-maxrate", "1800k"));
  s.preset = "shorts";
  EXPECT_TRUE(has_pair(output_args(s), "-maxrate", "12000k"));
  s.preset.reset();
  EXPECT_FALSE(has_pair(output_args(s), "-maxrate", "12000k"));
  s.preset = "status";
  s.draft = true;
  EXPECT_FALSE(has_pair(output_args(s), "-maxrate", "1800k"));
}

// A landscape preset shows a picture of another shape whole, between bars; a picture of its own
// shape is only scaled, as without a preset.
TEST(MontagePresetFraming, OtherShapesBetweenBars) {
  struct Case {
    int source_width, source_height;
    std::string chain;
  } cases[] = {
      {1280, 720, "scale=1920:1080,fps=30,format=yuv420p,setsar=1"},
      {1281, 721, "scale=1920:1080,fps=30,format=yuv420p,setsar=1"},
      {1080, 1920,
       "scale=1920:1080:force_original_aspect_ratio=decrease:force_divisible_by=2,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,"
       "fps=30,format=yuv420p,setsar=1"},
      {2400, 1080,
       "scale=1920:1080:force_original_aspect_ratio=decrease:force_divisible_by=2,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,"
       "fps=30,format=yuv420p,setsar=1"},
  };
  for (const auto& c : cases) {
    MontageSettings s;
    s.preset = "youtube";
    const MontagePlan plan = montage::plan_montage(std::vector<ClipWindow>{{0.0, 4.0}}, s,
                                                   SourceFacts{c.source_width, c.source_height, 30.0, 60.0, true});
    EXPECT_EQ(montage::_frame_chain(plan.settings, plan.output.width, plan.output.height, plan.output.fps,
                                    c.source_width, c.source_height),
              c.chain)
        << c.source_width << "x" << c.source_height;
  }
}

TEST(MontagePresetSettings, FromPayloadAndThePublishedTable) {
  auto parse = [](const std::string& text) {
    Json payload = Json::parse(text);
    return MontageSettings::from_payload(&payload);
  };
  EXPECT_EQ(parse(R"({"preset": "status"})").preset, "status");
  for (const char* none : {R"({})", R"({"preset": null})", R"({"preset": ""})"})
    EXPECT_EQ(parse(none), MontageSettings{}) << none;
  for (const char* bad : {R"({"preset": "tiktok"})", R"({"preset": 3})"}) {
    try {
      parse(bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const montage::InvalidSetting& e) {
      EXPECT_EQ(e.key(), "preset") << bad;
    }
  }
  const Json table = montage::presets_json();
  ASSERT_EQ(table.size(), montage::PRESETS.size());
  EXPECT_EQ(trovik::core::dump_compact(table[2]),
            R"({"id":"status","name":"WhatsApp Status","width":720,"height":1280,"aspect":"9:16",)"
            R"("framing":"9:16-stack","max_fps":30,"max_seconds":60.0,"video_kbps":1800,"max_bytes":16000000,)"
            R"("loudness_lufs":-16.0})");
}
