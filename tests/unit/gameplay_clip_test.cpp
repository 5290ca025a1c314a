// The synthetic gameplay generator, checked with the analysis' own display measurements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "app/services/bgmi_highlights/hud_features.hpp"
#include "app/services/bgmi_highlights/icon_detector_internal.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using namespace trovik::gameplay;
using trovik::bgmi::visual_features;
using trovik::bgmi::VisualFeatures;

namespace {

// The frame the analysis would measure: sources wider than 1280 are scaled down to 1280.
cv::Mat analysis_frame(const cv::Mat& frame) {
  if (frame.cols <= 1280) return frame;
  int w = 1280;
  int h = std::max(2, static_cast<int>(std::nearbyint(frame.rows * double(w) / frame.cols / 2.0)) * 2);
  cv::Mat out;
  cv::resize(frame, out, {w, h}, 0, 0, cv::INTER_LINEAR);
  return out;
}

// Features of the frame at t, with the frame a coarse step (0.25 s) earlier as its predecessor.
VisualFeatures measure(FrameRenderer& r, double t) {
  auto [before, thumb] = visual_features(analysis_frame(r.render(t - 0.25)));
  (void)before;
  return visual_features(analysis_frame(r.render(t)), thumb).first;
}

struct Range {
  const char* key;
  double lo;
  double hi;
};

struct Moment {
  double t;
  const char* what;
  std::vector<Range> ranges;  // every key not named must stay <= 0.05 (feed_motion <= 0.08,
                              // the corroboration level of the coarse scan)
};

Scenario busy_scenario() {
  Scenario s;
  s.events = {{2.0, Reason::knock}, {6.0, Reason::elimination}};
  s.distractors = {{4.8, DistractorKind::damage_without_feed},
                   {10.0, DistractorKind::feed_without_icon},
                   {14.0, DistractorKind::lobby}};
  s.scoped = {{6.5, 7.0}, {8.6, 9.4}};
  return s;
}

struct SizeCase {
  int width;
  int height;
  double min_knock;  // only landscape frames fit an orange figure that beats the cyan 0.78
};

class GameplayFrames : public ::testing::TestWithParam<SizeCase> {};

TEST_P(GameplayFrames, EveryElementScoresWhereItIsDrawnAndNowhereElse) {
  const auto c = GetParam();
  FrameRenderer r(c.width, c.height, busy_scenario(), 3);
  const double k = c.min_knock;
  // A drawn kill message scores in full: cyan >= 1.5 % and orange >= 0.6 % of the kill feed
  // region, and a banner that darkens about a fifth of the banner region (factor 1).
  const double kFeed = 0.99;
  const std::vector<Moment> moments = {
      {0.5, "plain gameplay", {}},
      {1.7, "damage numbers before the knock", {{"damage", 0.9, 1.0}}},
      {2.0, "knock: message appears with the icon",
       {{"own_feed", kFeed, 1.0}, {"knock_icon", k, 1.0}, {"damage", 0.0, 1.0},
        {"feed_motion", 0.3, 1.0}}},
      {2.6, "knock, a little later", {{"own_feed", kFeed, 1.0}, {"knock_icon", k, 1.0}}},
      {3.85, "message stays after the icon went", {{"own_feed", kFeed, 1.0}}},
      {4.9, "damage without a kill feed", {{"damage", 0.9, 1.0}}},
      {6.1, "elimination", {{"own_feed", kFeed, 1.0}, {"elimination_icon", 0.8, 1.0},
                            {"damage", 0.0, 1.0}, {"feed_motion", 0.0, 1.0}}},
      {6.7, "elimination seen through a scope",
       {{"own_feed", kFeed, 1.0}, {"elimination_icon", 0.8, 1.0}, {"scope", 0.9, 1.0},
        {"feed_motion", 0.0, 1.0}}},
      {8.75, "plain scope", {{"scope", 0.9, 1.0}, {"feed_motion", 0.0, 1.0}}},
      {10.5, "kill message without an icon", {{"own_feed", kFeed, 1.0}}},
      {15.0, "lobby", {{"non_gameplay", 0.55, 1.0}}},
  };
  const char* keys[] = {"damage",           "tracer", "own_feed",    "non_gameplay", "knock_icon",
                        "elimination_icon", "scope",  "feed_motion"};
  for (const auto& m : moments) {
    auto f = measure(r, m.t);
    for (const char* key : keys) {
      auto it = std::find_if(m.ranges.begin(), m.ranges.end(),
                             [&](const Range& rg) { return std::string(rg.key) == key; });
      double lo = it != m.ranges.end() ? it->lo : 0.0;
      double hi = it != m.ranges.end() ? it->hi : (std::string(key) == "feed_motion" ? 0.08 : 0.05);
      double v = f.get(key);
      EXPECT_TRUE(v >= lo && v <= hi)
          << c.width << "x" << c.height << " at " << m.t << " s (" << m.what << "): " << key
          << " = " << v << ", expected " << lo << ".." << hi;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GameplayFrames,
                         ::testing::Values(SizeCase{640, 360, 0.8}, SizeCase{1280, 720, 0.8},
                                           SizeCase{1920, 1080, 0.8}, SizeCase{854, 480, 0.8},
                                           SizeCase{320, 180, 0.75}, SizeCase{360, 640, 0.75},
                                           SizeCase{1080, 1920, 0.75}, SizeCase{480, 480, 0.75}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

TEST(GameplayFrames, KnockReadsAsKnockAndEliminationAsElimination) {
  // The scoring calls an event a knock only when knock >= 0.48 and knock > 1.15 x elimination.
  for (auto [w, h] : {std::pair{640, 360}, std::pair{360, 640}, std::pair{1080, 1920}}) {
    Scenario s;
    s.events = {{1.0, Reason::knock}, {4.0, Reason::elimination}};
    FrameRenderer r(w, h, s);
    auto [knock, elim] = trovik::bgmi::_event_icon_scores(analysis_frame(r.render(1.5)));
    EXPECT_GE(knock, 0.48) << w << "x" << h;
    EXPECT_GT(knock, 1.15 * elim) << w << "x" << h;
    std::tie(knock, elim) = trovik::bgmi::_event_icon_scores(analysis_frame(r.render(4.5)));
    EXPECT_GE(elim, 0.8) << w << "x" << h;
    EXPECT_LT(knock, 0.48) << w << "x" << h;
  }
}

TEST(GameplayFrames, BackgroundIsTexturedTintedMovingAndReproducible) {
  FrameRenderer a(640, 360, {}, 5);
  FrameRenderer same(640, 360, {}, 5);
  FrameRenderer other(640, 360, {}, 6);
  cv::Mat f0 = a.render(0.0);
  cv::Mat grey, hsv;
  cv::cvtColor(f0, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(f0, hsv, cv::COLOR_BGR2HSV);
  cv::Scalar mean, sd;
  cv::meanStdDev(grey, mean, sd);
  EXPECT_GT(sd[0], 6.0) << "background is flat";
  EXPECT_GT(cv::mean(hsv)[1], 8.0) << "background is plain grey";
  double lo = 0, hi = 0;
  cv::minMaxLoc(grey, &lo, &hi);
  EXPECT_GE(lo, 105.0) << "background would darken the banner region";

  EXPECT_GT(cv::norm(a.render(1.0), f0, cv::NORM_L1), 0.0) << "background does not move";
  EXPECT_EQ(cv::norm(same.render(0.0), f0, cv::NORM_L1), 0.0) << "same seed, different frame";
  EXPECT_GT(cv::norm(other.render(0.0), f0, cv::NORM_L1), 0.0) << "seed ignored";
}

// RMS of 0.1 s windows.
std::vector<double> window_rms(const std::vector<std::int16_t>& pcm, int rate) {
  std::vector<double> out;
  const size_t n = static_cast<size_t>(rate / 10);
  for (size_t start = 0; start + n <= pcm.size(); start += n) {
    double sum = 0;
    for (size_t i = start; i < start + n; ++i) sum += double(pcm[i]) * pcm[i];
    out.push_back(std::sqrt(sum / n) / 32768.0);
  }
  return out;
}

TEST(GameplayAudio, LoudBurstsExactlyAtTheBurstTimesOverQuietNoise) {
  Scenario s;
  s.events = {{1.0, Reason::knock}, {3.05, Reason::elimination}};
  s.distractors = {{5.5, DistractorKind::damage_without_feed}, {7.0, DistractorKind::lobby}};
  auto pcm = render_audio(s, 8.0, 2);
  ASSERT_EQ(pcm.size(), 8u * AUDIO_SAMPLE_RATE);
  auto rms = window_rms(pcm, AUDIO_SAMPLE_RATE);
  std::vector<double> bursts = burst_times(s);
  EXPECT_EQ(bursts, (std::vector<double>{1.0, 3.05, 5.5}));
  for (size_t w = 0; w < rms.size(); ++w) {
    double start = w * 0.1;
    bool holds_burst = std::any_of(bursts.begin(), bursts.end(), [&](double b) {
      return b >= start - 1e-9 && b < start + 0.1 - 1e-9;
    });
    bool near_burst = std::any_of(bursts.begin(), bursts.end(), [&](double b) {
      return start + 0.1 > b - 0.05 && start < b + BURST_SECONDS + 0.05;
    });
    if (holds_burst) {
      EXPECT_GT(rms[w], 0.15) << "burst window at " << start << " s";
    } else if (!near_burst) {
      EXPECT_LT(rms[w], 0.03) << "background window at " << start << " s";
      EXPECT_GT(rms[w], 0.002) << "background is silent at " << start << " s";
    }
  }
}

TEST(GameplayScenario, DemoScenarioKeepsItsElementsApart) {
  Scenario s = demo_scenario(300.0, 4);
  EXPECT_GE(s.events.size(), 30u);
  EXPECT_GE(s.distractors.size(), 10u);
  EXPECT_FALSE(s.scoped.empty());
  EXPECT_NO_THROW(validate_scenario(s, 300.0));
  for (size_t i = 0; i < s.events.size(); ++i) {
    for (size_t j = i + 1; j < s.events.size(); ++j) {
      // Same-reason events closer than 3 s would be merged into one by the analysis.
      if (s.events[i].reason == s.events[j].reason) {
        EXPECT_GE(std::abs(s.events[i].time - s.events[j].time), 3.0);
      }
    }
    // Nothing of a distractor may cover any part of an event's display.
    Interval whole{s.events[i].time - DAMAGE_LEAD_SECONDS, s.events[i].time + FEED_SECONDS};
    for (const auto& d : s.distractors) {
      auto on = distractor_interval(d);
      EXPECT_TRUE(on.until <= whole.from || on.from >= whole.until)
          << "distractor at " << d.time << " overlaps the event at " << s.events[i].time;
    }
    EXPECT_LT(whole.until, 300.0);
  }
}

TEST(GameplayScenario, LatestKillMessageWinsAndLobbyHidesTheGame) {
  Scenario s;
  s.events = {{1.0, Reason::knock}, {2.0, Reason::elimination}};
  s.distractors = {{2.5, DistractorKind::lobby, 1.0}};
  auto at = [&](double t) { return display_at(s, t, 1); };
  EXPECT_FALSE(at(0.99).feed.has_value());
  EXPECT_EQ(at(1.0).icon, Reason::knock);
  auto later = at(2.2);
  ASSERT_TRUE(later.feed.has_value());
  EXPECT_NE(later.feed->text.find("eliminated"), std::string::npos) << later.feed->text;
  EXPECT_EQ(later.icon, Reason::elimination);
  auto lobby = at(3.0);
  EXPECT_TRUE(lobby.lobby);
  EXPECT_FALSE(lobby.feed.has_value());
  EXPECT_FALSE(lobby.icon.has_value());
  EXPECT_TRUE(lobby.damage.empty());
  EXPECT_TRUE(at(3.6).feed.has_value()) << "the elimination message is back after the lobby";
}

TEST(GameplayOptions, RefusesWhatCannotBeMade) {
  struct Case {
    const char* why;
    ClipOptions options;
    const char* container;
  };
  ClipOptions ok;
  auto with = [&](auto change) {
    ClipOptions o = ok;
    change(o);
    return o;
  };
  const std::vector<Case> bad = {
      {"odd width", with([](ClipOptions& o) { o.width = 641; }), "mp4"},
      {"tiny frame", with([](ClipOptions& o) { o.height = 32; }), "mp4"},
      {"zero rate", with([](ClipOptions& o) { o.fps = 0; }), "mp4"},
      {"no duration", with([](ClipOptions& o) { o.duration = 0; }), "mp4"},
      {"unknown codec", with([](ClipOptions& o) { o.codec = "av1"; }), "mp4"},
      {"h264 in webm", ok, "webm"},
      {"vp9 in mov", with([](ClipOptions& o) { o.codec = "vp9"; }), "mov"},
      {"mpeg4 at 4:4:4", with([](ClipOptions& o) {
         o.codec = "mpeg4";
         o.pixel_format = "yuv444p";
       }),
       "avi"},
  };
  for (const auto& c : bad) {
    EXPECT_THROW(validate_options(c.options, c.container), std::invalid_argument) << c.why;
  }
  EXPECT_NO_THROW(validate_options(ok, "mkv"));
  EXPECT_THROW(container_of("clip.flv"), std::invalid_argument);
  EXPECT_EQ(container_of("/x/Clip.MOV"), "mov");
  EXPECT_EQ(truth_path_for("/x/clip.mp4"), std::filesystem::path("/x/clip.truth.json"));

  Scenario s;
  s.events = {{10.0, Reason::knock}};
  EXPECT_THROW(validate_scenario(s, 10.0), std::invalid_argument) << "event at the very end";
  s.events = {{1.0, Reason::knock}};
  s.scoped = {{3.0, 2.0}};
  EXPECT_THROW(validate_scenario(s, 10.0), std::invalid_argument) << "backwards scope";
  EXPECT_THROW(parse_reason("headshot"), std::invalid_argument);
}

TEST(GameplayTruth, RecordsEveryEventDistractorAndBurst) {
  Scenario s;
  s.events = {{1.2, Reason::knock}, {5.0, Reason::elimination}};
  s.distractors = {{3.0, DistractorKind::damage_without_feed}, {7.0, DistractorKind::lobby, 2.0}};
  s.scoped = {{4.0, 6.0}};
  ClipOptions o;
  auto doc = ground_truth(o, s, "/tmp/x/clip.mkv");
  EXPECT_EQ(doc["clip"]["file"], "clip.mkv");
  EXPECT_EQ(doc["clip"]["container"], "mkv");
  EXPECT_EQ(doc["clip"]["frames"], 300);
  ASSERT_EQ(doc["events"].size(), 2u);
  EXPECT_EQ(doc["events"][0]["reason"], "knock");
  EXPECT_DOUBLE_EQ(doc["events"][0]["feed_until"].get<double>(), 3.7);
  EXPECT_DOUBLE_EQ(doc["events"][0]["icon_until"].get<double>(), 2.7);
  EXPECT_DOUBLE_EQ(doc["events"][0]["damage_from"].get<double>(), 0.4);
  EXPECT_EQ(doc["distractors"][1]["kind"], "lobby");
  EXPECT_DOUBLE_EQ(doc["distractors"][1]["until"].get<double>(), 9.0);
  EXPECT_EQ(doc["bursts"], (trovik::core::Json{1.2, 3.0, 5.0}));
  EXPECT_EQ(doc["scoped"][0]["end"], 6.0);

  o.audio = false;
  auto silent = ground_truth(o, s, "/tmp/x/clip.mkv");
  EXPECT_TRUE(silent["bursts"].empty());
  EXPECT_TRUE(silent["events"][0]["burst"].is_null());
}

}  // namespace
