// The synthetic gameplay generator, checked with the analysis' own display measurements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "app/services/bgmi_highlights/hud_features.hpp"
#include "app/services/bgmi_highlights/icon_detector_internal.hpp"
#include "tools/gameplay/command_line.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using namespace trovik::gameplay;
using trovik::bgmi::visual_features;
using trovik::bgmi::VisualFeatures;

namespace {

// The frame the analysis would measure: sources wider than 1280 are scaled down to 1280.
cv::Mat analysis_frame(const cv::Mat& frame) {
  // Returned as it is: the cv::Mat header is copied but the pixels are shared with the argument. A
  // 1080x1920 portrait frame takes this path, because only the width is tested.
  if (frame.cols <= 1280) return frame;
  int w = 1280;
  // The height follows the width's scale and is rounded to an even number by halving, rounding and
  // doubling. For 1920x1080 that is 1080 * 1280 / 1920 / 2 = 360, doubled to 720. The lower bound
  // of 2 keeps an extremely flat frame from ending up with no rows.
  int h = std::max(2, static_cast<int>(std::nearbyint(frame.rows * double(w) / frame.cols / 2.0)) * 2);
  cv::Mat out;
  cv::resize(frame, out, {w, h}, 0, 0, cv::INTER_LINEAR);
  return out;
}

// Features of the frame at t, with the frame a coarse step (0.25 s) earlier as its predecessor.
VisualFeatures measure(FrameRenderer& r, double t) {
  // The first call is made for its thumbnail, which the second call takes as the previous frame.
  // feed_motion therefore depends on what was on screen 0.25 s before t, and a moment's limits
  // must allow for anything that appeared in that gap. Moments should start at 0.25 s or later so
  // that the earlier time is not negative.
  auto [before, thumb] = visual_features(analysis_frame(r.render(t - 0.25)));
  (void)before;
  return visual_features(analysis_frame(r.render(t)), thumb).first;
}

// Allowed values of one feature, both ends included. The key is the name passed to
// VisualFeatures::get, so a misspelt one matches none of the checked keys and its limits are
// silently not applied.
struct Range {
  const char* key;
  double lo;
  double hi;
};

// One point in time with the features that may be raised there. The text serves the failure
// message alone.
struct Moment {
  double t;
  const char* what;
  std::vector<Range> ranges;  // every key not named must stay <= 0.05 (feed_motion <= 0.08,
                              // the corroboration level of the coarse scan)
};

// A timeline in which the elements can be measured apart. A message lasts 2.5 s, an icon 1.5 s,
// and damage numbers start 0.8 s before their event. The knock at 2.0 thus shows damage from 1.2,
// its icon until 3.5 and its message until 4.5, just before the damage distractor at 4.8. Moving
// one entry can push another element into a moment that expects a plain screen.
Scenario busy_scenario() {
  Scenario s;
  s.events = {{2.0, Reason::knock}, {6.0, Reason::elimination}};
  s.distractors = {{4.8, DistractorKind::damage_without_feed},
                   {10.0, DistractorKind::feed_without_icon},
                   {14.0, DistractorKind::lobby}};
  // The first scope lies inside the elimination's icon time (6.0 to 7.5), so both must be
  // recognised together. The second starts after the elimination's message has ended at 8.5, so
  // that the scope is seen alone.
  s.scoped = {{6.5, 7.0}, {8.6, 9.4}};
  // The elimination is a spectated teammate's; the label must not move any measurement.
  s.spectating = {{5.5, 9.5, "~NightOwl~"}};
  s.others = {{12.6, "Mate_07", FeedAction::eliminated, "xX_Falcon82_Xx"}};
  return s;
}

struct SizeCase {
  int width;
  int height;
  double min_knock;  // only landscape frames fit an orange figure that beats the cyan 0.78
};

// The body is empty because the fixture exists to carry the SizeCase parameter to the TEST_P
// below.
class GameplayFrames : public ::testing::TestWithParam<SizeCase> {};

// Checks the whole feature list at each moment, so an element that leaks into another's feature
// fails as surely as one that scores too low where it is drawn.
TEST_P(GameplayFrames, EveryElementScoresWhereItIsDrawnAndNowhereElse) {
  const auto c = GetParam();
  FrameRenderer r(c.width, c.height, busy_scenario(), 3);
  const double k = c.min_knock;
  // A drawn kill message scores in full: cyan >= 1.5 % and orange >= 0.6 % of the kill feed
  // region, and a banner that darkens about a fifth of the banner region (factor 1).
  const double kFeed = 0.99;
  // The times are chosen against the display durations and the 0.25 s look-back. At 2.0 the
  // predecessor is the frame at 1.75 without the message, so feed_motion must rise; at 2.6 the
  // predecessor at 2.35 already has it, so feed_motion must be back under 0.08. At 3.85 the icon
  // has ended (3.5) but the message has not (4.5). At 6.7 and 8.75 the scope came up within the
  // look-back, so feed_motion is left free.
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
      {13.2, "a teammate's kill in the others' style", {}},
      {15.0, "lobby", {{"non_gameplay", 0.55, 1.0}}},
  };
  // The features under test. No moment names "tracer", so it has to stay at or below 0.05
  // throughout. A feature added to the analysis is not covered until its key is listed here.
  const char* keys[] = {"damage",           "tracer", "own_feed",    "non_gameplay", "knock_icon",
                        "elimination_icon", "scope",  "feed_motion"};
  for (const auto& m : moments) {
    auto f = measure(r, m.t);
    for (const char* key : keys) {
      // Both keys are C strings, so one side is turned into a std::string; a plain == would
      // compare the pointers.
      auto it = std::find_if(m.ranges.begin(), m.ranges.end(),
                             [&](const Range& rg) { return std::string(rg.key) == key; });
      double lo = it != m.ranges.end() ? it->lo : 0.0;
      // A feature without a range of its own gets the quiet limits, 0 to 0.05, or 0 to 0.08 for
      // feed_motion.
      double hi = it != m.ranges.end() ? it->hi : (std::string(key) == "feed_motion" ? 0.08 : 0.05);
      double v = f.get(key);
      // A NaN fails both comparisons and so fails the test. EXPECT rather than ASSERT lets the
      // loops go on and report all wrong features of a size in one run.
      EXPECT_TRUE(v >= lo && v <= hi)
          << c.width << "x" << c.height << " at " << m.t << " s (" << m.what << "): " << key
          << " = " << v << ", expected " << lo << ".." << hi;
    }
  }
}

// Landscape, portrait and square frames. Only 1920x1080 is wide enough to be scaled down by
// analysis_frame; the others are measured at the size they are rendered.
INSTANTIATE_TEST_SUITE_P(Sizes, GameplayFrames,
                         ::testing::Values(SizeCase{640, 360, 0.8}, SizeCase{1280, 720, 0.8},
                                           SizeCase{1920, 1080, 0.8}, SizeCase{854, 480, 0.8},
                                           SizeCase{320, 180, 0.75}, SizeCase{360, 640, 0.75},
                                           SizeCase{1080, 1920, 0.75}, SizeCase{480, 480, 0.75}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them to be unique, so the same size cannot be listed
                           // twice.
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

// Applies the scoring's rule to the raw icon scores, 0.5 s into each icon. The ratio matters as
// much as the threshold: a knock score of 0.80 beside an elimination score of 0.70 would fail,
// since 1.15 * 0.70 = 0.805. The parameterised tests run as "Sizes/GameplayFrames", so this plain
// TEST can share the suite name without a fixture clash.
TEST(GameplayFrames, KnockReadsAsKnockAndEliminationAsElimination) {
  // The scoring calls an event a knock only when knock >= 0.48 and knock > 1.15 x elimination.
  for (auto [w, h] : {std::pair{640, 360}, std::pair{360, 640}, std::pair{1080, 1920}}) {
    Scenario s;
    s.events = {{1.0, Reason::knock}, {4.0, Reason::elimination}};
    FrameRenderer r(w, h, s);
    auto [knock, elim] = trovik::bgmi::_event_icon_scores(analysis_frame(r.render(1.5)));
    EXPECT_GE(knock, 0.48) << w << "x" << h;
    EXPECT_GT(knock, 1.15 * elim) << w << "x" << h;
    // std::tie assigns to the two existing bindings, so from here on they hold the scores of the
    // elimination frame.
    std::tie(knock, elim) = trovik::bgmi::_event_icon_scores(analysis_frame(r.render(4.5)));
    EXPECT_GE(elim, 0.8) << w << "x" << h;
    // Staying under 0.48 is enough to rule out a knock, whatever the ratio to the elimination
    // score.
    EXPECT_LT(knock, 0.48) << w << "x" << h;
  }
}

// Renders empty scenarios, so the measurements are of the scene without any event, distractor or
// scope. The bounds guard the other tests: a flat scene would be too easy, and a dark one would
// look like a feed banner.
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
  // Standard deviation in grey levels of 0 to 255.
  EXPECT_GT(sd[0], 6.0) << "background is flat";
  // Channel 1 of HSV is the saturation, which is 0 for a pure grey.
  EXPECT_GT(cv::mean(hsv)[1], 8.0) << "background is plain grey";
  double lo = 0, hi = 0;
  cv::minMaxLoc(grey, &lo, &hi);
  // This is the darkest single pixel, not an average, so one pixel below 105 is enough to fail.
  // The backdrop test further down also counts on a bright scene when it expects no pixel under
  // 60.
  EXPECT_GE(lo, 105.0) << "background would darken the banner region";

  // The L1 norm adds up the absolute differences of all pixels and is 0 only for identical frames.
  // f0 is compared after a has rendered again, so render must not hand out a buffer that it later
  // reuses: f0 would change with it and the norm would be 0.
  EXPECT_GT(cv::norm(a.render(1.0), f0, cv::NORM_L1), 0.0) << "background does not move";
  EXPECT_EQ(cv::norm(same.render(0.0), f0, cv::NORM_L1), 0.0) << "same seed, different frame";
  EXPECT_GT(cv::norm(other.render(0.0), f0, cv::NORM_L1), 0.0) << "seed ignored";
}

// RMS of 0.1 s windows.
std::vector<double> window_rms(const std::vector<std::int16_t>& pcm, int rate) {
  // Works on consecutive windows without overlap. Samples at the end that do not fill a window are
  // dropped, and input shorter than one window gives an empty result. The rate must be at least
  // 10, or the window length would be 0 and the loop would not advance.
  std::vector<double> out;
  const size_t n = static_cast<size_t>(rate / 10);
  for (size_t start = 0; start + n <= pcm.size(); start += n) {
    double sum = 0;
    // Squares are added up in double, because a loud window's sum would soon exceed an int.
    for (size_t i = start; i < start + n; ++i) sum += double(pcm[i]) * pcm[i];
    // Dividing by 32768 brings 16-bit samples to a scale of 0 to 1: a constant 8192 gives 0.25.
    out.push_back(std::sqrt(sum / n) / 32768.0);
  }
  return out;
}

// Sorts the audio into 0.1 s windows that hold the start of a burst, windows that merely touch
// one, and background. The first kind must be loud, the last quiet but not silent, and the middle
// kind is left unchecked because its level depends on how much of the burst falls in it.
TEST(GameplayAudio, LoudBurstsExactlyAtTheBurstTimesOverQuietNoise) {
  Scenario s;
  s.events = {{1.0, Reason::knock}, {3.05, Reason::elimination}};
  // The damage distractor is heard as a burst and the lobby is not, so the list below has 5.5 but
  // no 7.0.
  s.distractors = {{5.5, DistractorKind::damage_without_feed}, {7.0, DistractorKind::lobby}};
  auto pcm = render_audio(s, 8.0, 2);
  // One sample per sampling step, which means a single channel. ASSERT is used because the windows
  // below are placed by sample position.
  ASSERT_EQ(pcm.size(), 8u * AUDIO_SAMPLE_RATE);
  auto rms = window_rms(pcm, AUDIO_SAMPLE_RATE);
  std::vector<double> bursts = burst_times(s);
  EXPECT_EQ(bursts, (std::vector<double>{1.0, 3.05, 5.5}));
  for (size_t w = 0; w < rms.size(); ++w) {
    double start = w * 0.1;
    // Tells whether a burst starts inside the window. w * 0.1 is not exact in binary, so both ends
    // are moved by 1e-9 to keep a burst at 1.0 in window 10 and out of window 9. The burst at 3.05
    // begins halfway through window 30, so that window must pass the loudness limit with only half
    // of it filled.
    bool holds_burst = std::any_of(bursts.begin(), bursts.end(), [&](double b) {
      return b >= start - 1e-9 && b < start + 0.1 - 1e-9;
    });
    // Widens the burst by 0.05 s on both sides. For the burst at 1.0, the window from 0.9 to 1.0
    // ends after 0.95 and so is not judged as background.
    bool near_burst = std::any_of(bursts.begin(), bursts.end(), [&](double b) {
      return start + 0.1 > b - 0.05 && start < b + BURST_SECONDS + 0.05;
    });
    if (holds_burst) {
      EXPECT_GT(rms[w], 0.15) << "burst window at " << start << " s";
    } else if (!near_burst) {
      EXPECT_LT(rms[w], 0.03) << "background window at " << start << " s";
      // The lower limit makes sure that there is noise to stand out from; digital silence would
      // give 0.
      EXPECT_GT(rms[w], 0.002) << "background is silent at " << start << " s";
    }
  }
}

// Compares all pairs of events and all event and distractor pairs of a generated scenario, since
// validate_scenario passing does not by itself show that the elements can be told apart by the
// analysis.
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
        // abs makes the check independent of the order of the list. Two knocks at 10.0 and 12.5
        // would fail; a knock and an elimination at those times are not compared.
        EXPECT_GE(std::abs(s.events[i].time - s.events[j].time), 3.0);
      }
    }
    // Nothing of a distractor may cover any part of an event's display.
    Interval whole{s.events[i].time - DAMAGE_LEAD_SECONDS, s.events[i].time + FEED_SECONDS};
    for (const auto& d : s.distractors) {
      auto on = distractor_interval(d);
      // Intervals that merely touch are allowed: a distractor may end at the moment when the
      // event's damage numbers start.
      EXPECT_TRUE(on.until <= whole.from || on.from >= whole.until)
          << "distractor at " << d.time << " overlaps the event at " << s.events[i].time;
    }
    // The last message must be over before the clip ends. With messages of 2.5 s, the last event
    // has to come before 297.5.
    EXPECT_LT(whole.until, 300.0);
  }
}

// The knock's message would run from 1.0 to 3.5 and the elimination's from 2.0 to 4.5, so they
// overlap, and the lobby from 2.5 to 3.5 falls into both.
TEST(GameplayScenario, LatestKillMessageWinsAndLobbyHidesTheGame) {
  Scenario s;
  s.events = {{1.0, Reason::knock}, {2.0, Reason::elimination}};
  s.distractors = {{2.5, DistractorKind::lobby, 1.0}};
  auto at = [&](double t) { return display_at(s, t, 1); };
  // Together with the next check this pins the start: nothing at 0.99, and the display is on at
  // exactly 1.0.
  EXPECT_FALSE(at(0.99).feed.has_value());
  EXPECT_EQ(at(1.0).icon, Reason::knock);
  auto later = at(2.2);
  ASSERT_TRUE(later.feed.has_value());
  // No victims are named here, so the message must use the plain word. An elimination of a victim
  // who was knocked before reads "finished" instead, as the next scenario test shows.
  EXPECT_NE(later.feed->text.find("eliminated"), std::string::npos) << later.feed->text;
  EXPECT_EQ(later.icon, Reason::elimination);
  auto lobby = at(3.0);
  EXPECT_TRUE(lobby.lobby);
  EXPECT_FALSE(lobby.feed.has_value());
  EXPECT_FALSE(lobby.icon.has_value());
  EXPECT_TRUE(lobby.damage.empty());
  // The lobby hides the message without ending it: at 3.6 the lobby is over and the elimination's
  // line still has until 4.5. The icon is not checked, as its 1.5 s ended at 3.5.
  EXPECT_TRUE(at(3.6).feed.has_value()) << "the elimination message is back after the lobby";
}

// The analysis' colour tests in the kill feed: cyan (hue 78..105) and orange (hue 4..28).
struct FeedColours {
  int cyan = 0;
  int orange = 0;
};
// OpenCV stores 8-bit hue in half degrees, so 78 to 105 stands for 156 to 210 degrees and 4 to 28
// for 8 to 56. The lower limits on saturation and value leave out white letters and dark pixels.
// The two hue ranges do not meet, so no pixel is counted twice. The region must lie inside the
// frame, or taking the sub-image throws.
FeedColours feed_colours(const cv::Mat& frame, const cv::Rect& region) {
  cv::Mat hsv, cyan, orange;
  cv::cvtColor(frame(region), hsv, cv::COLOR_BGR2HSV);
  cv::inRange(hsv, cv::Scalar(78, 65, 90), cv::Scalar(105, 255, 255), cyan);
  cv::inRange(hsv, cv::Scalar(4, 100, 90), cv::Scalar(28, 255, 255), orange);
  return {cv::countNonZero(cyan), cv::countNonZero(orange)};
}

// Samples the display between and during the lines and checks both the parsed fields and the text
// made from them. The third event falls into the spectating time of 9.0 to 14.0, so its killer is
// the teammate.
TEST(GameplayScenario, FeedLinesNameKillerActionVictimAndStyleOnTheirFrames) {
  Scenario s;
  s.player_name = "Tr0vik_Ace";
  // The same victim in the first two events is what turns the elimination into "finished",
  // although the knock's message has already gone at 3.5.
  s.events = {{1.0, Reason::knock, "Falcon82"},
              {4.0, Reason::elimination, "Falcon82"},
              {10.0, Reason::knock, "ACE.mk2"}};
  s.others = {{7.0, "Mate_07", FeedAction::knocked_out, "~Raven~"}};
  s.spectating = {{9.0, 14.0, "xX_Buddy_Xx"}};
  // What the display should hold at time t. Style and own are separate fields: a spectated
  // teammate's kill is drawn in the player's own style but does not belong to the player.
  struct Case {
    double t;
    const char* killer;  // nullptr: no line on screen
    FeedAction action;
    const char* victim;
    FeedStyle style;
    bool own;
    std::optional<Reason> icon;
    const char* spectating;
  };
  // The first and fifth rows look at gaps. At 9.7 the line of 7.0 has ended at 9.5 and the event
  // at 10.0 has not come yet, while the spectating label is already on.
  const Case cases[] = {
      {0.9, nullptr, {}, "", FeedStyle::own, false, std::nullopt, ""},
      {1.5, "Tr0vik_Ace", FeedAction::knocked_out, "Falcon82", FeedStyle::own, true, Reason::knock, ""},
      {4.2, "Tr0vik_Ace", FeedAction::finished, "Falcon82", FeedStyle::own, true,
       Reason::elimination, ""},
      {7.5, "Mate_07", FeedAction::knocked_out, "~Raven~", FeedStyle::others, false, std::nullopt, ""},
      {9.7, nullptr, {}, "", FeedStyle::own, false, std::nullopt, "xX_Buddy_Xx"},
      {10.2, "xX_Buddy_Xx", FeedAction::knocked_out, "ACE.mk2", FeedStyle::own, false,
       Reason::knock, "xX_Buddy_Xx"},
  };
  for (const auto& c : cases) {
    auto d = display_at(s, c.t, 3);
    EXPECT_EQ(d.icon, c.icon) << "at " << c.t;
    EXPECT_EQ(d.spectating, c.spectating) << "at " << c.t;
    if (!c.killer) {
      // GoogleTest evaluates the streamed message only when the check fails, which here means that
      // feed holds a line, so the dereference is valid.
      EXPECT_FALSE(d.feed.has_value()) << "at " << c.t << ": " << d.feed->text;
      continue;
    }
    // ASSERT is needed because the line is dereferenced right after.
    ASSERT_TRUE(d.feed.has_value()) << "at " << c.t;
    const auto& line = *d.feed;
    EXPECT_EQ(line.killer, c.killer) << "at " << c.t;
    EXPECT_EQ(line.action, c.action) << "at " << c.t << ": " << line.text;
    EXPECT_EQ(line.victim, c.victim) << "at " << c.t;
    EXPECT_EQ(line.style, c.style) << "at " << c.t;
    EXPECT_EQ(line.own, c.own) << "at " << c.t;
    std::string head = std::string(c.killer) + " " + std::string(action_text(c.action)) + " " +
                       c.victim;
    // The ending is picked from the seed, so it is rebuilt from the line's own fields. A headshot
    // takes precedence over a weapon, and a line with neither ends after the victim's name.
    std::string ending = line.headshot ? " by headshot"
                         : line.weapon.empty() ? ""
                                               : " with " + line.weapon;
    EXPECT_EQ(line.text, head + ending) << "at " << c.t;
  }
  // The knock's line gives way to the finish when it appears, not at its own end.
  auto lines = feed_lines(s, 3);
  // One line for each event and each other kill, in order of time: 1.0, 4.0, 7.0 and 10.0. The
  // entry of s.others therefore stands between the events.
  ASSERT_EQ(lines.size(), 4u);
  // 1.0 + 2.5 = 3.5, which is before the finish at 4.0, so this line runs its full time; likewise
  // 4.0 + 2.5 = 6.5. A line cut short by a later one is covered in the feed line test of
  // GameplayTruth.
  EXPECT_DOUBLE_EQ(lines[0].until, 3.5);
  EXPECT_DOUBLE_EQ(lines[1].until, 6.5);
  EXPECT_EQ(lines[2].source, "other");
}

// Pools the lines of four seeds, because a single seed need not produce every word, ending or kind
// of name. The counts are compared with loose lower bounds, so a change of the random order should
// not break them, while a choice that is no longer made does.
TEST(GameplayScenario, SeedVariesNamesActionsEndingsAndFontsWithinTheGameRules) {
  std::set<std::string> actions, fonts;
  int headshots = 0, weapons = 0, decorated = 0, digits = 0, lower_start = 0;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    Scenario s = demo_scenario(120.0, seed);
    // Six kills by a teammate at 1, 21, up to 101 s, with neither action nor victim given, so both
    // are filled in from the seed.
    for (int i = 0; i < 6; ++i) s.others.push_back({1.0 + 20 * i, "Mate_07"});
    for (const auto& line : feed_lines(s, seed)) {
      EXPECT_TRUE(valid_player_name(line.victim)) << line.victim;
      actions.insert(std::string(action_text(line.action)));
      fonts.insert(feed_font_name(line));
      headshots += line.headshot;
      if (!line.weapon.empty()) {
        ++weapons;
        EXPECT_NE(std::find(std::begin(WEAPONS), std::end(WEAPONS), line.weapon), std::end(WEAPONS));
      }
      decorated += line.victim.find_first_of("_.-|~*") != std::string::npos;
      digits += line.victim.find_first_of("0123456789") != std::string::npos;
      // The cast matters: std::islower is undefined for negative values, which a plain char can
      // hold.
      lower_start += std::islower(static_cast<unsigned char>(line.victim[0])) != 0;
      // Lines from s.others have Mate_07 as killer and are left out here.
      if (line.source == "event") {
        EXPECT_EQ(line.killer, "TrovikAce");
      }
    }
  }
  // Equality works both ways: all three words must turn up, and no other word may.
  EXPECT_EQ(actions, (std::set<std::string>{"knocked out", "eliminated", "finished"}));
  EXPECT_GE(fonts.size(), 4u);
  EXPECT_GT(headshots, 0);
  EXPECT_GT(weapons, 0);
  EXPECT_GT(decorated, 0);
  EXPECT_GT(digits, 0);
  EXPECT_GT(lower_start, 0);

  struct NameCase {
    const char* name;
    bool ok;
  };
  // The limits are 3 and 16 characters: "Ab" has 2 and the run of capitals has 17. The colon is
  // refused because it separates the fields of command line values such as "3:knock:Falcon82".
  for (auto [name, ok] : {NameCase{"Ace", true}, NameCase{"xX_Falcon82_Xx", true},
                          NameCase{"~NightOwl~", true}, NameCase{"a|b*c.d-e", true},
                          NameCase{"Ab", false}, NameCase{"ABCDEFGHIJKLMNOPQ", false},
                          NameCase{"Night Owl", false}, NameCase{"Ace#1", false},
                          NameCase{"Ace:1", false}}) {
    EXPECT_EQ(valid_player_name(name), ok) << name;
  }
}

// Compares the width to height ratio of the rendered letters with that of the same text drawn
// large on an empty canvas. If the text were stretched to fill the box, the ratios would part. Six
// seeds are used because the font depends on the seed.
TEST(GameplayFrames, FeedTextKeepsItsNaturalProportionsLeftAlignedInTheBox) {
  Scenario s;
  s.player_name = "Ace";
  s.events = {{1.0, Reason::knock, "Bob"}};
  for (auto [w, h] : {std::pair{854, 480}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
      FrameRenderer r(w, h, s, seed);
      // Copies the line out, since the display it belongs to is a temporary that is gone after
      // this statement.
      auto line = *display_at(s, 1.5, seed).feed;
      const cv::Rect box = r.layout().feed_text;
      // The light letters stand out from the plate and the banner in grey.
      cv::Mat grey, ink;
      cv::cvtColor(r.render(1.5)(box), grey, cv::COLOR_BGR2GRAY);
      cv::threshold(grey, ink, 150, 255, cv::THRESH_BINARY);
      // The smallest rectangle around the letter pixels. Without any it is empty, and the ASSERT
      // below then stops the test before its height is used as a divisor.
      cv::Rect drawn = cv::boundingRect(ink);
      auto where = ::testing::Message() << w << "x" << h << " seed " << seed << " \""
                                        << line.text << "\" in " << feed_font_name(line);
      ASSERT_GT(drawn.area(), 0) << where;
      // The same text at a large size on its own, strokes scaled alike: the shape the font
      // gives it.
      auto l = feed_text_layout(line, box.size());
      int base = 0;
      const double big = 4.0;
      // The stroke must grow with the letters, or the large text would be relatively thinner and
      // have another outline. At scale 0.8 and thickness 1 the large one gets 1 * 4 / 0.8 = 5. The
      // lower bound keeps at least one pixel of stroke.
      const int thick = std::max(1, static_cast<int>(std::lround(l.thickness * big / l.scale)));
      cv::Size ts = cv::getTextSize(line.text, l.font, big, thick, &base);
      // getTextSize reports the height above the baseline and the part below it separately, so
      // both are added, plus a margin of two strokes on each side so that nothing is clipped.
      cv::Mat alone(ts.height + base + 4 * thick, ts.width + 4 * thick, CV_8U, cv::Scalar(0));
      // putText takes the left end of the baseline, not the top corner, hence ts.height below the
      // top margin.
      cv::putText(alone, line.text, {2 * thick, ts.height + 2 * thick}, l.font, big,
                  cv::Scalar(255), thick);
      cv::Rect natural = cv::boundingRect(alone);
      double aspect = double(drawn.width) / drawn.height;
      double expected = double(natural.width) / natural.height;
      // Allows 15 % for rounding to pixels at small sizes. Letters of 300x20 against 1500x100 give
      // exactly 1, and the same letters widened to 360 give 1.2 and fail.
      EXPECT_NEAR(aspect / expected, 1.0, 0.15) << where << ": " << drawn << " vs " << natural;
      // Keeps the text from passing with the right shape but far too small.
      EXPECT_GE(drawn.height, 0.45 * box.height) << where << ": " << drawn;
      EXPECT_LE(drawn.x, box.height) << where << ": left-aligned";
    }
  }
  // A long line shrinks as a whole to fit the width.
  s.player_name = "xX_Falcon82_Xx";
  s.events = {{1.0, Reason::elimination, "~NightOwl.mk2~"}};
  FrameRenderer r(1280, 720, s, 2);
  auto line = *display_at(s, 1.5, 2).feed;
  auto l = feed_text_layout(line, r.layout().feed_text.size());
  // Shrinking must come from the scale of the whole text; an origin left of the box or a width
  // beyond it would cut letters off.
  EXPECT_LE(l.text.width, r.layout().feed_text.width);
  EXPECT_GE(l.origin.x, 0);
}

// Checks the absence of the own line's colours first by raw pixel counts and then through the
// analysis itself, and ends with an own line as a control, which shows that the colour test does
// find cyan when it is there.
TEST(GameplayFrames, OthersStyleShowsWhiteTextWithoutCyanOrOrange) {
  Scenario s;
  s.others = {{1.0, "Mate_07", std::nullopt, "Falcon82"}};
  s.events = {{5.0, Reason::knock}};
  for (auto [w, h] : {std::pair{640, 360}, std::pair{1280, 720}, std::pair{360, 640}}) {
    FrameRenderer r(w, h, s, 4);
    const auto& lay = r.layout();
    cv::Mat others = r.render(1.5);
    // Fractions of the frame cut down to whole pixels: at 640 wide the region starts at x = 147
    // and is 377 wide.
    cv::Rect feed_region(int(0.23 * w), int(0.54 * h), int(0.59 * w), int(0.30 * h));
    auto c = feed_colours(others, feed_region);
    // The region is much larger than the text box, so an exact 0 also demands that the scene
    // around the line has no cyan or orange pixel.
    EXPECT_EQ(c.cyan, 0) << w << "x" << h;
    EXPECT_EQ(c.orange, 0) << w << "x" << h;
    cv::Mat grey;
    cv::cvtColor(others(lay.feed_text), grey, cv::COLOR_BGR2GRAY);
    // At least a fortieth of the box, 2.5 %, must be brighter than 200, so an empty box cannot
    // pass as "no colour".
    EXPECT_GT(cv::countNonZero(grey > 200), lay.feed_text.area() / 40) << "no white text";
    EXPECT_LE(visual_features(analysis_frame(others)).first.own_feed, 0.05) << w << "x" << h;
    // The player's own line in the same place does carry the signature.
    auto own = feed_colours(r.render(5.5), lay.feed_text);
    // A quarter of the box is more than letters alone would cover: the cyan plate behind them has
    // to be there too.
    EXPECT_GT(own.cyan, lay.feed_text.area() / 4) << w << "x" << h;
  }
}

// Changes one thing at a time from a valid starting point, so that a throw can be put down to that
// change.
TEST(GameplayOptions, RefusesWhatCannotBeMade) {
  struct Case {
    const char* why;
    ClipOptions options;
    const char* container;
  };
  ClipOptions ok;
  // Works on a copy, so ok keeps its defaults and the cases cannot affect one another.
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
  // The unchanged defaults must pass, otherwise the refusals above would prove nothing.
  EXPECT_NO_THROW(validate_options(ok, "mkv"));
  EXPECT_THROW(container_of("clip.flv"), std::invalid_argument);
  // The extension is matched without regard to case and returned in lower case.
  EXPECT_EQ(container_of("/x/Clip.MOV"), "mov");
  EXPECT_EQ(truth_path_for("/x/clip.mp4"), std::filesystem::path("/x/clip.truth.json"));

  Scenario s;
  s.events = {{10.0, Reason::knock}};
  // The end of the clip is excluded: an event at 10.0 has no frame in a clip of 10 s.
  EXPECT_THROW(validate_scenario(s, 10.0), std::invalid_argument) << "event at the very end";
  // Puts the event back to a valid time before the scope is broken. The steps below do the same,
  // as a fault left in s would make the later checks throw for the wrong reason.
  s.events = {{1.0, Reason::knock}};
  s.scoped = {{3.0, 2.0}};
  EXPECT_THROW(validate_scenario(s, 10.0), std::invalid_argument) << "backwards scope";
  EXPECT_THROW(parse_reason("headshot"), std::invalid_argument);
  EXPECT_THROW(parse_action("murdered"), std::invalid_argument);
  s.scoped.clear();
  s.player_name = "Trovik Ace";
  EXPECT_THROW(validate_scenario(s, 10.0), std::invalid_argument) << "space in the name";
  s.player_name = "TrovikAce";
  s.spectating = {{4.0, 3.0, "Mate_07"}};
  EXPECT_THROW(validate_scenario(s, 10.0), std::invalid_argument) << "backwards spectating";
  s.spectating.clear();
  s.others = {{2.0, "Mate_07", std::nullopt, "x"}};
  EXPECT_THROW(validate_scenario(s, 10.0), std::invalid_argument) << "one-letter victim";

  // Quality: crf for the codecs that take one, in their ranges.
  EXPECT_THROW(validate_options(with([](ClipOptions& o) { o.crf = 52; }), "mp4"),
               std::invalid_argument);
  EXPECT_THROW(validate_options(with([](ClipOptions& o) {
                                  o.codec = "mpeg4";
                                  o.crf = 20;
                                }),
                                "avi"),
               std::invalid_argument);
  // The limit depends on the codec: 52 is too high for h264, whose scale ends at 51, while vp9
  // goes up to 63 and takes 60.
  EXPECT_NO_THROW(validate_options(with([](ClipOptions& o) {
                                     o.codec = "vp9";
                                     o.crf = 60;
                                   }),
                                   "webm"));
  // -1 stands for "not set" and gives the h264 default of 23; a value that was asked for is passed
  // on unchanged.
  for (const auto& [asked, want] : {std::pair{-1, "23"}, std::pair{35, "35"}}) {
    const int crf = asked;  // a plain copy: lambdas cannot capture structured bindings in C++20
    auto cmd = encoder_command(with([crf](ClipOptions& o) { o.crf = crf; }), "mp4", "f", "p", "o.mp4");
    auto at = std::find(cmd.begin(), cmd.end(), "-crf");
    // Without the flag, at would be the end of the list and reading the element after it would be
    // undefined. The value is expected as an argument of its own, right behind the flag.
    ASSERT_NE(at, cmd.end());
    EXPECT_EQ(*(at + 1), want);
  }
}

// Covers the short and long forms of the repeated options. Entries keep the order in which they
// were given, so they can be checked by index.
TEST(GameplayCommandLine, ReadsEventsOtherKillsSpectatingAndQuality) {
  auto c = parse_clip_command({"out.mp4", "--size", "1280x720", "--crf", "35", "--player",
                               "xX_Ace_Xx", "--event", "2:knock", "--event", "3:knock:Falcon82",
                               "--event", "6:elimination:Falcon82", "--other", "8:Mate_07",
                               "--other", "9:Mate_07:finish", "--other", "10:Mate_07:knock:~Owl~",
                               "--spectate", "11:15:Mate_07"});
  EXPECT_EQ(c.output, "out.mp4");
  EXPECT_EQ(c.options.width, 1280);
  EXPECT_EQ(c.options.crf, 35);
  EXPECT_EQ(c.scenario.player_name, "xX_Ace_Xx");
  ASSERT_EQ(c.scenario.events.size(), 3u);
  EXPECT_EQ(c.scenario.events[0].victim, "") << "the two-field form takes a seeded victim";
  EXPECT_EQ(c.scenario.events[2].reason, Reason::elimination);
  EXPECT_EQ(c.scenario.events[2].victim, "Falcon82");
  ASSERT_EQ(c.scenario.others.size(), 3u);
  // An action left out stays empty at this stage, and feed_lines picks one from the seed later.
  EXPECT_FALSE(c.scenario.others[0].action.has_value());
  EXPECT_EQ(c.scenario.others[1].action, FeedAction::finished);
  EXPECT_EQ(c.scenario.others[2].action, FeedAction::knocked_out);
  EXPECT_EQ(c.scenario.others[2].victim, "~Owl~");
  ASSERT_EQ(c.scenario.spectating.size(), 1u);
  EXPECT_EQ(c.scenario.spectating[0].teammate, "Mate_07");
  EXPECT_DOUBLE_EQ(c.scenario.spectating[0].to, 15.0);

  // The first element spells out its type so that the braces form a list of string vectors. The
  // message reads bad[1] and bad[2], so a new entry needs at least three arguments.
  for (std::vector<std::string> bad : {std::vector<std::string>{"o.mp4", "--event", "1:knock:a:b"},
                                       {"o.mp4", "--other", "1"},
                                       {"o.mp4", "--other", "1:Mate_07:murdered"},
                                       {"o.mp4", "--spectate", "1:2"},
                                       {"o.mp4", "--crf", "x"}}) {
    EXPECT_THROW(parse_clip_command(bad), std::invalid_argument) << bad[1] << " " << bad[2];
  }
}

// Checks the derived times against hand-calculated ones. For the knock at 1.2 the message ends at
// 1.2 + 2.5 = 3.7, the icon at 1.2 + 1.5 = 2.7, and the damage starts at 1.2 - 0.8 = 0.4.
TEST(GameplayTruth, RecordsEveryEventDistractorAndBurst) {
  Scenario s;
  s.events = {{1.2, Reason::knock}, {5.0, Reason::elimination}};
  s.distractors = {{3.0, DistractorKind::damage_without_feed}, {7.0, DistractorKind::lobby, 2.0}};
  s.scoped = {{4.0, 6.0}};
  ClipOptions o;
  auto doc = ground_truth(o, s, "/tmp/x/clip.mkv");
  // The directory is left out of the record, and the container comes from the file's extension.
  EXPECT_EQ(doc["clip"]["file"], "clip.mkv");
  EXPECT_EQ(doc["clip"]["container"], "mkv");
  // Follows from the default duration and frame rate of ClipOptions; changing either default
  // changes this number.
  EXPECT_EQ(doc["clip"]["frames"], 300);
  ASSERT_EQ(doc["events"].size(), 2u);
  EXPECT_EQ(doc["events"][0]["reason"], "knock");
  EXPECT_DOUBLE_EQ(doc["events"][0]["feed_until"].get<double>(), 3.7);
  EXPECT_DOUBLE_EQ(doc["events"][0]["icon_until"].get<double>(), 2.7);
  EXPECT_DOUBLE_EQ(doc["events"][0]["damage_from"].get<double>(), 0.4);
  EXPECT_EQ(doc["distractors"][1]["kind"], "lobby");
  // The third field of a distractor is its length: 7.0 + 2.0 = 9.0.
  EXPECT_DOUBLE_EQ(doc["distractors"][1]["until"].get<double>(), 9.0);
  // Sorted by time across events and distractors, so the damage at 3.0 comes between the two
  // events. The lobby adds none.
  EXPECT_EQ(doc["bursts"], (trovik::core::Json{1.2, 3.0, 5.0}));
  EXPECT_EQ(doc["scoped"][0]["end"], 6.0);

  EXPECT_TRUE(doc["clip"]["crf"].is_null());
  EXPECT_TRUE(doc["spectating"].empty());

  // Without sound there is nothing to hear at the event times, so the record must not claim any
  // burst.
  o.audio = false;
  auto silent = ground_truth(o, s, "/tmp/x/clip.mkv");
  EXPECT_TRUE(silent["bursts"].empty());
  EXPECT_TRUE(silent["events"][0]["burst"].is_null());
}

// Covers both ways in which a line ends early: the knock's line is cut at 2.0 by the finish of the
// same victim, and the last line would run to 10.5 but the clip ends at 10.0.
TEST(GameplayTruth, ListsEveryFeedLineWithItsTextPartsStyleAndOwner) {
  Scenario s;
  s.player_name = "Tr0vik_Ace";
  s.events = {{1.0, Reason::knock, "Falcon82"}, {2.0, Reason::elimination, "Falcon82"},
              {8.0, Reason::knock}};
  s.others = {{5.0, "Mate_07", FeedAction::eliminated, "~Raven~"}};
  s.spectating = {{7.0, 9.5, "Mate_07"}};
  ClipOptions o;
  o.width = 1280;
  o.height = 720;
  o.crf = 35;
  auto doc = ground_truth(o, s, "/tmp/x/clip.mp4");
  EXPECT_EQ(doc["clip"]["crf"], 35);
  EXPECT_EQ(doc["events"][0]["reason"], "knock") << "old keys stay";
  EXPECT_EQ(doc["spectating"][0]["teammate"], "Mate_07");
  const auto& lines = doc["feed_lines"];
  // ASSERT comes before the lines are read by index, and prints the whole list when the number is
  // wrong.
  ASSERT_EQ(lines.size(), 4u) << lines.dump();
  struct Want {
    double from, until;
    const char* killer;
    const char* action;
    const char* style;
    bool own;
  };
  const Want want[] = {{1.0, 2.0, "Tr0vik_Ace", "knocked out", "own", true},
                       {2.0, 4.5, "Tr0vik_Ace", "finished", "own", true},
                       {5.0, 7.5, "Mate_07", "eliminated", "others", false},
                       {8.0, 10.0, "Mate_07", "knocked out", "own", false}};
  for (size_t i = 0; i < 4; ++i) {
    const auto& l = lines[i];
    EXPECT_DOUBLE_EQ(l["from"].get<double>(), want[i].from) << l.dump();
    EXPECT_DOUBLE_EQ(l["until"].get<double>(), want[i].until) << "cut at the clip's end: " << l.dump();
    EXPECT_EQ(l["killer"], want[i].killer) << l.dump();
    EXPECT_EQ(l["action"], want[i].action) << l.dump();
    EXPECT_EQ(l["style"], want[i].style) << l.dump();
    EXPECT_EQ(l["own"], want[i].own) << l.dump();
    std::string text = l["text"];
    std::string head = l["killer"].get<std::string>() + " " + l["action"].get<std::string>() +
                       " " + l["victim"].get<std::string>();
    // Only the beginning is compared, because a weapon or headshot ending may follow, depending on
    // the seed.
    EXPECT_EQ(text.substr(0, head.size()), head) << l.dump();
    EXPECT_GT(l["text_height_px"].get<int>(), 12) << "legible at 720p: " << l.dump();
  }
  EXPECT_EQ(lines[1]["victim"], "Falcon82");
  EXPECT_EQ(lines[2]["victim"], "~Raven~");
}

// The feed's looks: TrueType faces, backdrops, "You" lines, every action word, varied names.

// The feed banner region of a frame with a line and of the same frame without it, from two
// renderers that differ only in that line (the background depends on the seed alone).
struct FeedPair {
  // The layout is held by value, so it stays usable after the renderers are gone.
  cv::Mat with, without;
  Layout layout;
};
FeedPair feed_pair(const FeedLook& look, FeedStyle style, int w = 1280, int h = 720,
                   const std::string& player = "Kartik_07") {
  Scenario s;
  s.player_name = player;
  s.feed = look;
  // Copied before the line is added but after the look and the name are set, so that the line
  // remains the one difference between the two scenarios.
  Scenario empty = s;
  if (style == FeedStyle::own) {
    s.distractors = {{1.0, DistractorKind::feed_without_icon}};  // an own line without an icon
  } else {
    s.others = {{1.0, "OGX丶Bhaskar", FeedAction::killed, "影子Nomad"}};
  }
  // Both get the same seed. With different ones the backgrounds would differ, and so would pixels
  // that the line does not touch.
  FrameRenderer with(w, h, s, 5), without(w, h, empty, 5);
  return {with.render(1.5), without.render(1.5), with.layout()};
}

// Goes through the eight pairs of style and backdrop and compares frames with and without the
// line, so changes by the line can be told from the scene itself.
TEST(GameplayFeedLook, BackdropsDrawThePlateOrLettersStraightOnTheSceneOutlinedOrShadowed) {
  for (const auto style : {FeedStyle::own, FeedStyle::others}) {
    for (const auto backdrop : {FeedBackdrop::plate, FeedBackdrop::bare, FeedBackdrop::outline, FeedBackdrop::shadow}) {
      FeedLook look;
      look.font = "noto";
      look.backdrop = backdrop;
      const auto p = feed_pair(look, style);
      const auto where = ::testing::Message() << style_name(style) << " " << backdrop_name(backdrop);
      const cv::Rect box = p.layout.feed_text;
      cv::Mat changed;
      cv::Mat diff;
      cv::absdiff(p.with, p.without, diff);
      cv::cvtColor(diff, changed, cv::COLOR_BGR2GRAY);
      // The banner below the text box: darkened only with the plate.
      const cv::Rect below(box.x, box.br().y + 4, box.width, p.layout.feed_banner.br().y - box.br().y - 8);
      const double banner_change = cv::mean(changed(below))[0];
      if (backdrop == FeedBackdrop::plate) {
        EXPECT_GT(banner_change, 60.0) << where;
      } else {
        // An exact 0 is possible because both frames share their background; a single changed
        // pixel below the text would show.
        EXPECT_EQ(banner_change, 0.0) << where;
      }
      // The letters in their style's colour.
      const cv::Scalar colour = style == FeedStyle::own ? FEED_CYAN_TEXT : FEED_WHITE_TEXT;
      cv::Mat letters;
      // Takes pixels within 12 levels of the text colour in each channel. Blended pixels at the
      // edges of the letters mostly fall outside, which is why the required share is small.
      cv::inRange(p.with(box), colour - cv::Scalar::all(12), colour + cv::Scalar::all(12), letters);
      EXPECT_GT(cv::countNonZero(letters), box.area() / 150) << where;
      // Dark pixels: the plate's banner, the outline and the shadow; none on the bare scene.
      cv::Mat grey, dark;
      cv::cvtColor(p.with(box), grey, cv::COLOR_BGR2GRAY);
      dark = grey < 60;
      if (backdrop == FeedBackdrop::bare) {
        // The scene has no pixel this dark, so one found here must have come from a backdrop.
        EXPECT_EQ(cv::countNonZero(dark), 0) << where;
      } else {
        EXPECT_GT(cv::countNonZero(dark), box.area() / 150) << where;
      }
      if (backdrop == FeedBackdrop::shadow || backdrop == FeedBackdrop::outline) {
        // The shadow falls below the letters; the outline lies all around them.
        const cv::Moments d = cv::moments(dark, true), t = cv::moments(letters, true);
        // m01 / m00 is the mean row of the marked pixels. Rows count downwards, so a positive
        // difference means that the dark pixels lie lower than the letters. An outline surrounds
        // the letters evenly and its difference stays near 0.
        const double dy = d.m01 / d.m00 - t.m01 / t.m00;
        if (backdrop == FeedBackdrop::shadow) {
          EXPECT_GT(dy, 0.5) << where;
        } else {
          EXPECT_LT(std::abs(dy), 1.0) << where;
        }
      }
      // The own line's cyan plate only with the plate backdrop; the weapon mark always.
      cv::Mat plate;
      cv::inRange(p.with(box), FEED_CYAN_PLATE - cv::Scalar::all(6), FEED_CYAN_PLATE + cv::Scalar::all(6), plate);
      // Comparing two truth values tests both directions: the plate must fill over a quarter of
      // the box for an own line on the plate backdrop, and must not in the other seven
      // combinations.
      EXPECT_EQ(cv::countNonZero(plate) > box.area() / 4, style == FeedStyle::own && backdrop == FeedBackdrop::plate)
          << where;
      const auto mark = cv::mean(p.with(p.layout.feed_mark));
      // Channels are in BGR order, so much red with little blue means the orange weapon mark.
      // Lines in the others' style must not have it.
      EXPECT_EQ(mark[2] > 200 && mark[0] < 60, style == FeedStyle::own) << where << " mark " << mark;
    }
  }
}

// Draws one line in each face and collects the pixels, then checks characters from other scripts
// by whether two different names come out as different images.
TEST(GameplayFeedLook, EveryFaceDrawsItsOwnShapesAndFallsBackForCjkAndDecorativeLetters) {
  // Two names that differ only in characters the Latin faces lack: the fallback draws them (two
  // missing glyphs would draw as the same empty box).
  const std::pair<const char*, const char*> pairs[] = {
      {"影子Ace", "龙王Ace"}, {"ʀᴀᴠᴇɴ", "ɢʜᴏꜱᴛ"}, {"𝐅𝐚𝐥𝐜𝐨𝐧", "𝐇𝐚𝐰𝐤𝐬𝐬"}, {"ⓢⓗⓐⓓⓞⓦ", "ⓡⓐⓥⓔⓝⓢ"}, {"乂Ace乂", "ツAceツ"}};
  std::set<std::vector<uchar>> shapes;
  TrueTypeText fonts;
  for (const auto face : TRUETYPE_FACES) {
    FeedLine line;
    line.text = "Kartik_07 knocked out Falcon82";
    line.height_share = 0.8;
    const auto l = truetype_layout(fonts, line, std::string(face), {570, 30});
    ASSERT_FALSE(l.coverage.empty()) << face;
    EXPECT_LE(l.at.x + l.coverage.cols, 570) << face;
    EXPECT_GE(cv::boundingRect(cv::Mat(l.coverage > 60)).height, 14) << face << ": legible at 720p";
    // Stores the raw pixels, so faces that draw the line identically merge into one entry and the
    // final count falls short.
    shapes.insert(std::vector<uchar>(l.coverage.datastart, l.coverage.dataend));
    for (const auto& [a, b] : pairs) {
      const auto da = fonts.draw(a, face, 24), db = fonts.draw(b, face, 24);
      // The sizes are compared first because the pixelwise comparison needs images of equal size;
      // different sizes already mean different shapes.
      const bool same = da.coverage.size() == db.coverage.size() && cv::countNonZero(da.coverage != db.coverage) == 0;
      EXPECT_FALSE(same) << face << ": " << a << " / " << b;
      // Two names could also differ by being blank at different widths, so a minimum of solid
      // pixels is required as well.
      EXPECT_GT(cv::countNonZero(da.coverage > 128), 20) << face << ": " << a;
    }
  }
  EXPECT_EQ(shapes.size(), std::size(TRUETYPE_FACES)) << "each face draws the line its own way";
}

// Asks for taller and taller text in boxes from wide to tall frames. The line is long on purpose,
// so in narrow boxes the width sets the size instead of the share.
TEST(GameplayFeedLook, TextHeightAndSizeFitTheBoxAtEveryShape) {
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}, std::pair{854, 480}, std::pair{2400, 1080},
                      std::pair{1080, 2400}, std::pair{720, 1280}}) {
    const cv::Size box = make_layout(w, h).feed_text.size();
    TrueTypeText fonts;
    FeedLook look;
    look.font = "dejavu-condensed";
    FeedLine line;
    line.text = "[OGX]Kartik_07 finally killed 乂Ghost乂 by headshot";
    // Starts again at 0 for each frame size, since heights are comparable only within the same
    // box.
    int previous = 0;
    for (double share : {0.5, 0.7, 0.9}) {
      line.height_share = share;
      const auto l = truetype_layout(fonts, line, look.font, box);
      const auto where = ::testing::Message() << w << "x" << h << " share " << share;
      EXPECT_LE(l.at.x + l.coverage.cols, box.width) << where;
      EXPECT_LE(l.at.y + l.coverage.rows, box.height) << where;
      EXPECT_GE(l.at.y, 0) << where;
      const int height = feed_text_height(fonts, line, look, box);
      EXPECT_GE(height, previous) << where << ": taller shares draw taller letters unless the width bounds them";
      previous = height;
    }
  }
  // A wide frame's line is as tall as the share asks.
  Scenario s;
  s.feed.font = "noto";
  s.feed.text_height = 0.5;
  s.events = {{1.0, Reason::knock, "Bob"}};
  ClipOptions o;
  o.width = 1920;
  o.height = 1080;
  const auto low = ground_truth(o, s, "/tmp/x/c.mp4");
  s.feed.text_height = 0.9;
  const auto high = ground_truth(o, s, "/tmp/x/c.mp4");
  EXPECT_EQ(low["feed_look"]["font"], "noto");
  EXPECT_EQ(low["feed_lines"][0]["font"], "noto");
  const double ratio = high["feed_lines"][0]["text_height_px"].get<double>() / low["feed_lines"][0]["text_height_px"].get<double>();
  // 0.9 / 0.5 = 1.8, with room for rounding to whole pixels. The short name "Bob" keeps the width
  // from limiting the taller text.
  EXPECT_NEAR(ratio, 1.8, 0.3) << low["feed_lines"].dump() << high["feed_lines"].dump();
}

// Compares the same scenario with and without the feed options over three seeds, which shows both
// what the options add and that leaving them off changes nothing in the wording.
TEST(GameplayFeedLook, YouLinesEveryActionWordAndVariedNames) {
  Scenario s = demo_scenario(240.0, 2);
  s.player_name = "OGXxBhaskar";
  // The teammate's name begins with the player's full name, so a comparison by prefix would
  // wrongly turn these lines into "You" lines.
  s.spectating = {{200.0, 240.0, "OGXxBhaskar2"}};
  for (int i = 0; i < 12; ++i) s.others.push_back({3.0 + 18 * i, "Mate_07"});
  std::set<std::string> actions;
  int varied = 0;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    // The options are set on a copy, because the plain s is used again below for the classic
    // lines.
    Scenario v = s;
    v.feed.you = true;
    v.feed.every_action = true;
    v.feed.varied_names = true;
    v.feed.font = "truetype";
    for (const auto& line : feed_lines(v, seed)) {
      actions.insert(std::string(action_text(line.action)));
      EXPECT_TRUE(valid_player_name(line.victim)) << line.victim;
      varied += needs_truetype(line.victim) || line.victim.find('[') != std::string::npos;
      // "You" replaces the killer's name only in the player's own lines; kills seen while
      // spectating and kills by others keep their names.
      if (line.source != "other" && line.own) {
        EXPECT_EQ(line.killer, "You") << line.text;
      } else {
        EXPECT_NE(line.killer, "You") << line.text;
      }
      EXPECT_EQ(line.text.substr(0, line.killer.size() + 1 + action_text(line.action).size()),
                line.killer + " " + std::string(action_text(line.action)));
    }
    // Without the options the same seed writes the classic lines.
    for (const auto& line : feed_lines(s, seed)) {
      EXPECT_NE(line.killer, "You");
      EXPECT_FALSE(needs_truetype(line.victim)) << line.victim;
      EXPECT_TRUE(line.action == FeedAction::knocked_out || line.action == FeedAction::eliminated ||
                  line.action == FeedAction::finished)
          << line.text;
    }
  }
  EXPECT_EQ(actions, (std::set<std::string>{"knocked out", "eliminated", "finished", "killed", "finally killed"}));
  EXPECT_GT(varied, 5);

  // A knocked victim's end reads "finished" or "finally killed".
  Scenario fight;
  fight.feed.every_action = true;
  fight.events = {{1.0, Reason::knock, "Falcon82"}, {5.0, Reason::elimination, "Falcon82"}};
  std::set<std::string> ends;
  // Index 1 is the elimination at 5.0. Across twelve seeds both words must occur, and the plain
  // "eliminated" must not.
  for (unsigned seed = 1; seed <= 12; ++seed) ends.insert(std::string(action_text(feed_lines(fight, seed)[1].action)));
  EXPECT_EQ(ends, (std::set<std::string>{"finished", "finally killed"}));

  // Names outside ASCII need a TrueType face; the varied names too.
  Scenario cjk;
  cjk.player_name = "影子Ace";
  EXPECT_THROW(validate_scenario(cjk, 10.0), std::invalid_argument);
  cjk.feed.font = "noto-cjk";
  EXPECT_NO_THROW(validate_scenario(cjk, 10.0));
  // A face that is not known is refused even though the name itself would be acceptable with
  // another one.
  cjk.feed.font = "comic-sans";
  EXPECT_THROW(validate_scenario(cjk, 10.0), std::invalid_argument);
  Scenario named;
  // The font is still the default here, which cannot draw the varied names, so the option is
  // refused without a TrueType face.
  named.feed.varied_names = true;
  EXPECT_THROW(validate_scenario(named, 10.0), std::invalid_argument);
  for (auto [name, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"[OGX]Bhaskar", true}, {"OGX丶Bhaskar", true}, {"ʙʜᴀꜱᴋᴀʀツ", true}, {"影子", false}, {"乂乂乂乂乂乂乂乂乂乂乂乂乂乂乂乂乂", false}}) {
    // Counting bytes would go wrong in both directions: "影子" has 2 characters in 6 bytes of UTF-8
    // and must be refused, while "ʙʜᴀꜱᴋᴀʀツ" has 8 characters in more than 16 bytes and must pass.
    EXPECT_EQ(valid_player_name(name), ok) << name << ": 3 to 16 characters, counted as characters";
  }
}

// Reads a full set of look options at once, then checks that a command without any leaves the look
// at its defaults.
TEST(GameplayCommandLine, ReadsTheFeedLook) {
  auto c = parse_clip_command({"out.mp4", "--feed-font", "noto-cjk-bold", "--feed-height", "0.6", "--feed-backdrop",
                               "outline", "--you", "--every-action", "--varied-names", "--other",
                               "2:OGX丶Bhaskar:finally_killed"});
  EXPECT_EQ(c.scenario.feed.font, "noto-cjk-bold");
  EXPECT_DOUBLE_EQ(c.scenario.feed.text_height, 0.6);
  EXPECT_EQ(c.scenario.feed.backdrop, FeedBackdrop::outline);
  EXPECT_TRUE(c.scenario.feed.you && c.scenario.feed.every_action && c.scenario.feed.varied_names);
  // The command line spells the two-word action with an underscore, so it needs no quoting, while
  // the feed shows it with a space.
  EXPECT_EQ(c.scenario.others.at(0).action, FeedAction::finally_killed);
  EXPECT_TRUE(parse_clip_command({"out.mp4"}).scenario.feed.is_default());
  for (std::vector<std::string> bad : {std::vector<std::string>{"o.mp4", "--feed-font", "arial"},
                                       {"o.mp4", "--feed-backdrop", "glow"},
                                       {"o.mp4", "--feed-height", "tall"}}) {
    EXPECT_THROW(parse_clip_command(bad), std::invalid_argument) << bad[1] << " " << bad[2];
  }
}

}  // namespace
