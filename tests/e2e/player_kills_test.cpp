// Whose kills a whole analysis keeps: a generated clip whose kill feed names another player is
// analysed with the player's name (every kill goes to others, player_name low) and with the name
// in the feed (they stay candidates, player_name at least 0.8); a clip with the player's kills, a
// teammate's kills while alive and a spell of spectating that teammate keeps the player's own
// kills (a knock and its finish as one fight) and puts the spectated ones in others; a clip whose
// feed text cannot be read leaves every candidate where it is, with player_name 0 and feed null;
// so do missing or broken reader models, with one warning; two kills 4.5 s apart whose lines
// differ each carry their own line in MP4, MKV and AVI.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "app/core/cancel.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/kill_feed_text.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"
#include "app/services/bgmi_highlights/player_names.hpp"
#include "app/services/bgmi_highlights/text_reader.hpp"
#include "tests/fixtures/progress_recorder.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tools/gameplay/audio_track.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using namespace trovik::gameplay;
using trovik::bgmi::analyze_bgmi_video;
using trovik::core::CancelEvent;
using trovik::core::Json;
using trovik::testing::ScratchDir;
using Recorder = trovik::testing::ProgressRecorder;
namespace fs = std::filesystem;

namespace {

std::string model_path() { return (trovik::testing::repo_root() / "public/models/bgmi-killfeed.onnx").string(); }

Scenario two_kills_by(const std::string& killer) {
  Scenario s;
  s.events = {{2.0, Reason::knock}, {7.0, Reason::elimination}};
  s.player_name = killer;
  return s;
}

ClipOptions options() {
  ClipOptions o;
  o.duration = 10.0;
  // The generator's kill feed is legible from 720p up.
  o.width = 1280;
  o.height = 720;
  return o;
}

Json analyse(const fs::path& clip, const std::string& player) {
  Recorder rec;
  CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  return analyze_bgmi_video(clip.string(), model_path(), rec.callback(), cancel, environment, player);
}

// The generator's clip with the kill message turned upside down in its box: the same cyan pixels,
// so the colour signature finds the kills as before, but no text to read.
fs::path unreadable_clip(const ScratchDir& dir, const ClipOptions& o, const Scenario& s) {
  const fs::path frames = dir.path() / "frames.bgr", pcm = dir.path() / "audio.pcm", clip = dir.path() / "unread.mp4";
  {
    FrameRenderer renderer(o.width, o.height, s, o.seed);
    std::ofstream out(frames, std::ios::binary);
    cv::Mat frame;
    for (int i = 0; i < frame_count(o); ++i) {
      renderer.render(i / o.fps, frame);
      cv::Mat text = frame(renderer.layout().feed_text);
      cv::flip(text, text, -1);
      out.write(reinterpret_cast<const char*>(frame.data), static_cast<std::streamsize>(frame.total() * 3));
    }
    const auto samples = render_audio(s, o.duration, o.seed);
    std::ofstream(pcm, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  }
  const auto r = trovik::core::Subprocess::run(encoder_command(o, "mp4", frames.string(), pcm.string(), clip.string()));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  fs::remove(frames);
  return clip;
}

std::string candidates_text(const Json& doc) {
  std::string out;
  for (const char* list : {"candidates", "others"}) {
    for (const auto& c : doc[list]) {
      out += std::string(list) + " " + c["id"].get<std::string>() + " at " + c["time"].dump() + ": player_name " +
             c["signals"]["player_name"].dump() + ", feed " + c["feed"].dump() + "\n";
    }
  }
  return out;
}

}  // namespace

TEST(PlayerKills, AnotherPlayersKillsAreKeptApartAndThePlayersOwnStay) {
  ASSERT_TRUE(trovik::bgmi::ocr_models_present(trovik::bgmi::_default_ocr_model_dir())) << "scripts/setup.sh fetches them";
  ScratchDir dir("trovik-player-kills");
  const fs::path clip = make_gameplay_clip(dir.path() / "shadow.mp4", options(), two_kills_by("ShadowAce")).clip;

  // Analysed under another name: every line names ShadowAce and is read with confidence.
  const Json wrong = analyse(clip, "TrovikAce");
  EXPECT_TRUE(wrong["candidates"].empty()) << candidates_text(wrong);
  ASSERT_EQ(wrong["others"].size(), 2u) << candidates_text(wrong);
  EXPECT_EQ(wrong["stats"]["others"], 2);
  for (const auto& c : wrong["others"]) {
    EXPECT_LT(c["signals"]["player_name"].get<double>(), 0.8) << candidates_text(wrong);
    EXPECT_TRUE(trovik::bgmi::same_player(c["feed"]["killer"].get<std::string>(), "ShadowAce"))
        << candidates_text(wrong);
    EXPECT_TRUE(c["group"].is_null()) << candidates_text(wrong);
  }

  // Under the right name every kill stays the player's, matched by name.
  const Json right = analyse(clip, "ShadowAce");
  EXPECT_TRUE(right["others"].empty()) << candidates_text(right);
  ASSERT_EQ(right["candidates"].size(), 2u) << candidates_text(right);
  for (const auto& c : right["candidates"]) {
    EXPECT_GE(c["signals"]["player_name"].get<double>(), 0.8) << candidates_text(right);
  }
}

TEST(PlayerKills, OwnKillsStayAndASpectatedTeammatesGoToOthers) {
  ASSERT_TRUE(trovik::bgmi::ocr_models_present(trovik::bgmi::_default_ocr_model_dir())) << "scripts/setup.sh fetches them";
  Scenario s;
  s.player_name = "TrovikAce";
  // A knock of Falcon82 and its finish, a teammate's kills while the player lives (a feed line,
  // no centre icon), then the player spectates the teammate's knock and elimination.
  s.events = {{2.0, Reason::knock, "Falcon82"},
              {7.0, Reason::elimination, "Falcon82"},
              {17.0, Reason::knock},
              {22.0, Reason::elimination}};
  s.others = {{4.5, "NightOwl_7"}, {9.5, "NightOwl_7"}};
  s.spectating = {{14.0, 25.0, "NightOwl_7"}};
  ClipOptions o = options();
  o.duration = 25.0;
  ScratchDir dir("trovik-player-kills-story");
  const fs::path clip = make_gameplay_clip(dir.path() / "story.mp4", o, s).clip;
  const Json doc = analyse(clip, "TrovikAce");

  const auto near = [&](const char* list, double t) -> const Json* {
    for (const auto& c : doc[list])
      if (std::abs(c["time"].get<double>() - t) <= 1.0) return &c;
    return nullptr;
  };
  ASSERT_EQ(doc["candidates"].size(), 2u) << candidates_text(doc);
  ASSERT_EQ(doc["others"].size(), 2u) << candidates_text(doc);
  const Json* knock = near("candidates", 2.0);
  const Json* finish = near("candidates", 7.0);
  ASSERT_TRUE(knock && finish) << candidates_text(doc);
  for (const Json* own : {knock, finish}) {
    EXPECT_GE((*own)["signals"]["player_name"].get<double>(), 0.8) << candidates_text(doc);
    EXPECT_EQ((*own)["feed"]["victim"], "Falcon82") << candidates_text(doc);
  }
  EXPECT_EQ((*knock)["feed"]["action"], "knocked out");
  EXPECT_EQ((*finish)["feed"]["action"], "finished");
  EXPECT_TRUE((*knock)["group"].is_string()) << candidates_text(doc);
  EXPECT_EQ((*knock)["group"], (*finish)["group"]) << candidates_text(doc);
  for (const double t : {17.0, 22.0}) {
    const Json* spectated = near("others", t);
    ASSERT_TRUE(spectated) << "spectated kill at " << t << "\n" << candidates_text(doc);
    EXPECT_TRUE(trovik::bgmi::same_player((*spectated)["feed"]["killer"].get<std::string>(), "NightOwl_7"))
        << candidates_text(doc);
    EXPECT_LT((*spectated)["signals"]["player_name"].get<double>(), 0.8) << candidates_text(doc);
  }
}

TEST(PlayerKills, TheNameTypedWithoutTheClanTagKeepsTheKillsAndATeammateOneDigitAwayIsAnother) {
  ASSERT_TRUE(trovik::bgmi::ocr_models_present(trovik::bgmi::_default_ocr_model_dir())) << "scripts/setup.sh fetches them";
  // The feed shows the tag ("[OGX]", whose brackets the reader may drop); the player types the
  // name without it. The spectated teammate's name differs in its last digit.
  Scenario s;
  s.player_name = "[OGX]Kartik_07";
  s.events = {{2.0, Reason::knock, "Falcon82"}, {7.0, Reason::elimination, "Falcon82"}, {12.0, Reason::knock}};
  s.spectating = {{10.0, 15.0, "[OGX]Kartik_08"}};
  ClipOptions o = options();
  o.duration = 15.0;
  ScratchDir dir("trovik-player-kills-tag");
  const fs::path clip = make_gameplay_clip(dir.path() / "tag.mp4", o, s).clip;
  const Json doc = analyse(clip, "Kartik_07");
  ASSERT_EQ(doc["candidates"].size(), 2u) << candidates_text(doc);
  ASSERT_EQ(doc["others"].size(), 1u) << candidates_text(doc);
  const auto& knock = doc["candidates"][0];
  const auto& finish = doc["candidates"][1];
  EXPECT_TRUE(knock["group"].is_string()) << candidates_text(doc);
  EXPECT_EQ(knock["group"], finish["group"]) << candidates_text(doc);
  EXPECT_NEAR(doc["others"][0]["time"].get<double>(), 12.0, 1.0) << candidates_text(doc);
}

TEST(PlayerKills, AnUnreadableFeedLeavesEveryCandidateWhereItWas) {
  ScratchDir dir("trovik-player-kills-unread");
  ClipOptions o = options();
  o.fps = 15.0;  // its raw frames are written out before encoding
  const Json doc = analyse(unreadable_clip(dir, o, two_kills_by("ShadowAce")), "TrovikAce");
  ASSERT_GE(doc["candidates"].size(), 2u) << candidates_text(doc);
  EXPECT_TRUE(doc["others"].empty()) << candidates_text(doc);
  EXPECT_EQ(doc["stats"]["others"], 0);
  for (const auto& c : doc["candidates"]) {
    EXPECT_EQ(c["signals"]["player_name"], 0.0) << candidates_text(doc);
    EXPECT_TRUE(c["feed"].is_null()) << candidates_text(doc);
  }
}

// Without the reader's models (none, or files that are no models) the analysis runs as before:
// one warning in the log, no line read, every candidate in place.
TEST(PlayerKills, MissingOrBrokenReaderModelsLeaveEveryCandidateWhereItWas) {
  ScratchDir dir("trovik-player-kills-models");
  const fs::path clip = make_gameplay_clip(dir.path() / "shadow.mp4", options(), two_kills_by("ShadowAce")).clip;
  const fs::path broken = dir.path() / "broken";
  fs::create_directories(broken);
  for (const char* name : {trovik::bgmi::OCR_DETECTOR_FILE, trovik::bgmi::OCR_RECOGNISER_FILE,
                           trovik::bgmi::OCR_KEYS_FILE}) {
    std::ofstream(broken / name) << "no model";
  }
  for (const fs::path& models : {dir.path() / "none", broken}) {
    Recorder rec;
    CancelEvent cancel;
    trovik::services::EngineEnvironment environment;
    environment.set_ocr_model_dir(models.string());
    const Json doc = analyze_bgmi_video(clip.string(), model_path(), rec.callback(), cancel, environment, "TrovikAce");
    ASSERT_EQ(doc["candidates"].size(), 2u) << models << "\n" << candidates_text(doc);
    EXPECT_TRUE(doc["others"].empty()) << candidates_text(doc);
    for (const auto& c : doc["candidates"]) {
      EXPECT_EQ(c["signals"]["player_name"], 0.0) << candidates_text(doc);
      EXPECT_TRUE(c["feed"].is_null()) << candidates_text(doc);
    }
    size_t warnings = 0;
    for (const auto& r : rec.reports) {
      if (r.line && r.line->find("Kill-feed text could not be read") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << models;
  }
}

// Two kills 4.5 s apart whose lines differ: a spectated teammate's knock, then the player's own
// elimination. Each candidate carries the line of its own moment, whichever way its window's
// frames were decoded: the MP4's and the MKV's windows are answered from the coarse scan's frames
// (and its memo of readings), the AVI's are decoded one by one.
class PlayerKillsLines : public ::testing::TestWithParam<const char*> {};

TEST_P(PlayerKillsLines, EachCandidateCarriesTheLineOfItsOwnMoment) {
  Scenario s;
  s.player_name = "TrovikAce";
  s.events = {{2.0, Reason::knock, "Falcon82"}, {6.5, Reason::knock, "Viper23"}};
  s.spectating = {{0.0, 4.0, "NightOwl_7"}};
  ClipOptions o = options();
  const std::string container = GetParam();
  if (container == "avi") o.codec = "mpeg4";
  ScratchDir dir("trovik-player-kills-lines");
  const fs::path clip = make_gameplay_clip(dir.path() / ("two." + container), o, s).clip;
  const Json doc = analyse(clip, "TrovikAce");
  const auto near = [&](const char* list, double t) -> const Json* {
    for (const auto& c : doc[list])
      if (std::abs(c["time"].get<double>() - t) <= 1.0) return &c;
    return nullptr;
  };
  const Json* spectated = near("others", 2.0);
  ASSERT_TRUE(spectated) << candidates_text(doc);
  EXPECT_TRUE(trovik::bgmi::same_player((*spectated)["feed"]["killer"].get<std::string>(), "NightOwl_7"))
      << candidates_text(doc);
  EXPECT_EQ((*spectated)["feed"]["victim"], "Falcon82") << candidates_text(doc);
  const Json* own = near("candidates", 6.5);
  ASSERT_TRUE(own) << candidates_text(doc);
  EXPECT_TRUE(trovik::bgmi::same_player((*own)["feed"]["killer"].get<std::string>(), "TrovikAce"))
      << candidates_text(doc);
  EXPECT_EQ((*own)["feed"]["victim"], "Viper23") << candidates_text(doc);
  EXPECT_EQ((*own)["feed"]["action"], "knocked out") << candidates_text(doc);
  EXPECT_EQ(doc["candidates"].size(), 1u) << candidates_text(doc);
  EXPECT_EQ(doc["others"].size(), 1u) << candidates_text(doc);
}

// Two knocks 2.1 s apart are seen as one event (the sightings merge): the candidate carries the
// line of its own moment, the first knock's, not the later one's however well that was read.
TEST_P(PlayerKillsLines, MergedSightingsKeepTheLineOfTheCandidatesMoment) {
  Scenario s;
  s.player_name = "TrovikAce";
  s.events = {{1.6, Reason::knock, "Falcon82"}, {3.7, Reason::knock, "ROGUE.mk1"}};
  s.distractors = {{7.0, DistractorKind::damage_without_feed}};
  ClipOptions o;  // 640x360: the merged sightings' readings differ most in confidence there
  const std::string container = GetParam();
  if (container == "avi") o.codec = "mpeg4";
  ScratchDir dir("trovik-player-kills-merged");
  const fs::path clip = make_gameplay_clip(dir.path() / ("merged." + container), o, s).clip;
  const Json doc = analyse(clip, "TrovikAce");
  ASSERT_FALSE(doc["candidates"].empty()) << candidates_text(doc);
  for (const auto& c : doc["candidates"]) {
    if (c["feed"].is_null()) continue;
    const double t = c["time"].get<double>();
    // The first knock's line is on screen from 1.6 to 3.7, the second's from 3.7 on.
    EXPECT_EQ(c["feed"]["victim"], t < 3.7 ? "Falcon82" : "ROGUE.mk1") << candidates_text(doc);
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, PlayerKillsLines, ::testing::Values("mp4", "mkv", "avi"));
