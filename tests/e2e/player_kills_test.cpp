// Whose kills a whole analysis keeps: a generated clip whose kill feed names another player is
// analysed with the player's name (the kills go to others, player_name low) and with the name in
// the feed (they stay candidates, player_name at least 0.8); a clip whose feed text cannot be read
// leaves every candidate where it is, with player_name 0 and feed null.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "app/core/cancel.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/kill_feed_text.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"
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
  return analyze_bgmi_video(clip.string(), model_path(), rec.callback(), cancel, player);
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
  if (trovik::bgmi::_tessdata_dir().empty()) GTEST_SKIP() << "Tesseract's English data is not installed";
  // Only meaningful while the clip generator draws a legible kill message.
  {
    trovik::bgmi::FeedReader reader;
    FrameRenderer renderer(options().width, options().height, two_kills_by("ShadowAce"));
    if (!reader.read(renderer.render(2.5))) {
      GTEST_SKIP() << "the clip generator's kill-feed text is not legible to Tesseract at 1280x720";
    }
  }
  ScratchDir dir("trovik-player-kills");
  const fs::path clip = make_gameplay_clip(dir.path() / "shadow.mp4", options(), two_kills_by("ShadowAce")).clip;

  // Analysed under another name: every line read with confidence names ShadowAce, so each such
  // kill is kept apart; a line that could not be read leaves its kill a candidate.
  const Json wrong = analyse(clip, "TrovikAce");
  ASSERT_GE(wrong["others"].size(), 1u) << candidates_text(wrong);
  EXPECT_EQ(wrong["stats"]["others"], wrong["others"].size());
  EXPECT_EQ(wrong["candidates"].size() + wrong["others"].size(), 2u) << candidates_text(wrong);
  for (const auto& c : wrong["others"]) {
    EXPECT_LT(c["signals"]["player_name"].get<double>(), 0.8) << candidates_text(wrong);
    EXPECT_EQ(c["feed"]["killer"], "ShadowAce") << candidates_text(wrong);
  }
  for (const auto& c : wrong["candidates"]) {
    EXPECT_TRUE(c["feed"].is_null() || c["feed"]["confidence"].get<double>() < 0.6) << candidates_text(wrong);
  }

  // Under the right name every kill stays the player's, matched by name where the line was read.
  const Json right = analyse(clip, "ShadowAce");
  EXPECT_TRUE(right["others"].empty()) << candidates_text(right);
  ASSERT_EQ(right["candidates"].size(), 2u) << candidates_text(right);
  for (const auto& c : right["candidates"]) {
    if (!c["feed"].is_null()) {
      EXPECT_GE(c["signals"]["player_name"].get<double>(), 0.8) << candidates_text(right);
    }
  }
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
