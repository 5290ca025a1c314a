// Event verification: the window values of a presence series, the ranking of window frames,
// candidate building and acceptance, the best candidate per reason, the merge and the ids.
// Window decoding runs against the fake ffmpeg program.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/errors.hpp"
#include "app/services/bgmi_highlights/event_verification.hpp"
#include "app/services/bgmi_highlights/event_verification_internal.hpp"
#include "app/services/bgmi_highlights/signals.hpp"
#include "tests/fixtures/fake_ffmpeg.hpp"

using namespace trovik::bgmi;

namespace {

// Frame times are START plus multiples of 0.25, which binary floating point holds exactly, so the
// tests can compare them without a tolerance.
constexpr double START = 10.0;

// Frames at START + i/4 with the given own_feed values.
std::vector<WindowFrame> window_with_presence(const std::vector<double>& presence) {
  // Leaves every feature except own_feed at its default, so the window values computed from these
  // frames depend on the presence series alone until a test adds icons or motion.
  std::vector<WindowFrame> frames;
  for (size_t i = 0; i < presence.size(); ++i) {
    WindowFrame f;
    f.time = START + static_cast<double>(i) * 0.25;
    f.visual.own_feed = presence[i];
    frames.push_back(f);
  }
  return frames;
}

// Makes an optional comparable and readable in a failure message. to_string prints six decimals,
// so smaller differences between two times do not count.
std::string opt(const std::optional<double>& v) { return v ? std::to_string(*v) : "absent"; }

// A detector that answers each run with the next scripted class scores (one detection).
class ScriptedSession : public DetectorSession {
 public:
  // Without a script, or once it has run out, each run answers with zero for every class, so the
  // candidate's score then rests on the visual and audio values alone.
  explicit ScriptedSession(std::deque<ModelScores> answers = {}) : answers_(std::move(answers)) {}
  const std::string& provider() const override { return provider_; }
  std::pair<std::vector<int64_t>, std::vector<float>> run(const std::vector<float>&) override {
    ++runs;
    ModelScores m;
    if (!answers_.empty()) {
      m = answers_.front();
      answers_.pop_front();
    }
    // Shape 1 x 9 x 1: four box rows, here 0, then the five classes of one detection. The order
    // must match the rows that model_scores reads. The values pass through float, and the tests
    // expect 0.9 to come back exactly because the class scores are rounded afterwards.
    return {{1, 9, 1},
            {0, 0, 0, 0, static_cast<float>(m.killfeed_row), static_cast<float>(m.headshot_banner),
             static_cast<float>(m.knock_icon), static_cast<float>(m.mvp_screen),
             static_cast<float>(m.damage_number)}};
  }
  int runs = 0;

 private:
  std::string provider_ = "CPUExecutionProvider";
  std::deque<ModelScores> answers_;
};

VisualFeatures kill_frame(double own, double knock, double elimination) {
  VisualFeatures v;
  v.own_feed = own;
  v.knock_icon = knock;
  v.elimination_icon = elimination;
  // Set to 0.5 so that the temporal signal alone gives the corroboration that acceptance asks for,
  // which needs 0.25.
  v.temporal = 0.5;
  return v;
}

WindowFrame scored_frame(double time, const VisualFeatures& v, double audio, double rank) {
  WindowFrame f;
  f.time = time;
  // A small black image, there because the detector step letterboxes the frame of each chosen
  // entry. The rank is set directly, so a test decides the order without going through
  // _rank_frames.
  f.frame = cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 0));
  f.visual = v;
  f.audio = audio;
  f.rank = rank;
  return f;
}

// A candidate that passes every acceptance test with room to spare.
EventCandidate passing() {
  // Each value lies clear of its bound, such as own_feed 0.9 against 0.45, so an acceptance case
  // that changes one value is decided by that value. non_gameplay keeps its default.
  EventCandidate c;
  c.time = 12.0;
  c.score = 0.8;
  c.reason = "knock";
  c.signals.overall = 0.8;
  c.signals.own_feed = 0.9;
  c.signals.event_icon = 0.8;
  c.signals.temporal = 0.6;
  c.signals.audio = 0.7;
  c.signals.damage = 0.5;
  return c;
}

// Fills in only what the merge looks at: time, score, reason and the anchor flag. The other
// signals stay 0, so such a candidate is meant for _merge_candidates and would not pass
// _is_accepted.
EventCandidate cand(double time, double score, const std::string& reason, bool anchored) {
  EventCandidate c;
  c.time = time;
  c.score = score;
  c.reason = reason;
  c.onset_anchored = anchored;
  c.signals.overall = score;
  return c;
}

}  // namespace

// ---------------------------------------------------------------- window values

TEST(WindowValues, PresenceSeries) {
  struct Case {
    const char* name;
    std::vector<double> presence;
    double onset, threshold;
    int run;
    double persistence, temporal;
    std::optional<double> feed_anchor;
  };
  // The expected values follow from the series. The onset is the largest rise between neighbours,
  // the threshold is 0.52 x the peak but at least 0.28, and persistence is the longest active run
  // over 3, at most 1. For the first row: rise 0.1 to 0.6 = 0.5, threshold 0.52 x 0.7 = 0.364, and
  // four frames at or above it. The anchor is the first frame that crosses the threshold from
  // below, so a series that starts active has none.
  const Case cases[] = {
      {"rise and stay", {0, 0, 0.1, 0.6, 0.7, 0.7, 0.65, 0.2, 0}, 0.5, 0.364, 4, 1.0, 1.0, START + 0.75},
      {"flat and active", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 0.0, 0.28, 9, 1.0, 0.28, std::nullopt},
      {"short blip", {0, 0, 0, 0, 0.3, 0.3, 0, 0, 0}, 0.3, 0.28, 2, 2.0 / 3.0, 0.3 / 0.35 * 0.72 + 2.0 / 3.0 * 0.28,
       START + 1.0},
      {"nothing", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.0, 0.28, 0, 0.0, 0.0, std::nullopt},
      {"exactly the floor counts as active", {0, 0.28, 0.28, 0.28, 0}, 0.28, 0.28, 3, 1.0,
       0.28 / 0.35 * 0.72 + 0.28, START + 0.25},
      {"falls count as no rise", {0.9, 0.1, 0.2, 0.1}, 0.1, 0.468, 1, 1.0 / 3.0, 0.1 / 0.35 * 0.72 + 0.28 / 3.0,
       std::nullopt},
      {"re-entry: first crossing wins", {0, 0.6, 0.1, 0.6, 0.6}, 0.6, 0.312, 2, 2.0 / 3.0, 1.0, START + 0.25},
      {"one frame", {0.8}, 0.0, 0.416, 1, 1.0 / 3.0, 0.28 / 3.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Temporal is onset / 0.35 x 0.72 + persistence x 0.28, and only the sum is capped at 1. The
    // re-entry row shows it: 0.6 / 0.35 x 0.72 + 0.187 is about 1.42 and gives 1.0, while capping
    // the onset part first would give 0.907.
    const WindowValues w = _window_values(window_with_presence(c.presence));
    ASSERT_EQ(w.presence.size(), c.presence.size());
    // The series is kept as float, so the expected value is narrowed before an exact comparison.
    // The derived values below get a tolerance of 1e-6 for the same reason.
    for (size_t i = 0; i < c.presence.size(); ++i) EXPECT_EQ(w.presence[i], static_cast<float>(c.presence[i]));
    EXPECT_NEAR(w.onset, c.onset, 1e-6);
    EXPECT_NEAR(w.threshold, c.threshold, 1e-6);
    EXPECT_EQ(w.longest_run, c.run);
    EXPECT_NEAR(w.persistence, c.persistence, 1e-9);
    EXPECT_NEAR(w.temporal, std::min(1.0, c.temporal), 1e-6);
    EXPECT_EQ(opt(w.feed_anchor), opt(c.feed_anchor));
  }
}

TEST(WindowValues, ShortBlipTemporalIsAboutPointEightZeroFour) {
  const WindowValues w = _window_values(window_with_presence({0, 0, 0, 0, 0.3, 0.3, 0, 0, 0}));
  // 0.3 / 0.35 x 0.72 = 0.617 and 2 / 3 x 0.28 = 0.187. The sum is written here as a plain number,
  // so that it does not lean on the same formula as the table above.
  EXPECT_NEAR(w.temporal, 0.804, 0.0005);
}

TEST(WindowValues, IconAnchorsUseTheirOwnThresholds) {
  auto frames = window_with_presence({0, 0, 0, 0, 0, 0, 0, 0, 0});
  const double knock[] = {0, 0, 0.1, 0.78, 0.78, 0.5, 0.3, 0, 0};
  const double elimination[] = {0.9, 0.9, 0.9, 0.9, 0.9, 0, 0, 0, 0};  // already up at the start
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i].visual.knock_icon = knock[i];
    frames[i].visual.elimination_icon = elimination[i];
  }
  // The knock peaks at 0.78, so its threshold is 0.52 x 0.78 = 0.406 and the fourth frame is the
  // first to cross it. The elimination icon is above its threshold from the first frame on, and an
  // icon whose start was not seen gives no anchor.
  EXPECT_EQ(opt(icon_anchor(frames, "knock_icon")), opt(START + 0.75));
  EXPECT_EQ(opt(icon_anchor(frames, "elimination_icon")), "absent");

  // A weak icon never reaches the 0.28 floor: no anchor, whatever its shape.
  for (size_t i = 0; i < frames.size(); ++i) frames[i].visual.knock_icon = i == 4 ? 0.27 : 0.0;
  EXPECT_EQ(opt(icon_anchor(frames, "knock_icon")), "absent");
  // 0.5 at its peak: the threshold is 0.28, and 0.28 itself is active.
  for (size_t i = 0; i < frames.size(); ++i) frames[i].visual.knock_icon = i == 2 ? 0.28 : (i > 2 ? 0.5 : 0.0);
  // 0.52 x 0.5 = 0.26 lies below the floor, so 0.28 applies, and the frame that holds exactly 0.28
  // is already the crossing.
  EXPECT_EQ(opt(icon_anchor(frames, "knock_icon")), opt(START + 0.5));

  // _window_values must report the same anchors as icon_anchor does for each icon. The feed anchor
  // is absent because own_feed is 0 in all frames, and the icons must not stand in for it here.
  const WindowValues w = _window_values(frames);
  EXPECT_EQ(opt(w.knock_anchor), opt(START + 0.5));
  EXPECT_EQ(opt(w.elimination_anchor), "absent");
  EXPECT_EQ(opt(w.feed_anchor), "absent");
  EXPECT_TRUE(icon_anchor({}, "knock_icon") == std::nullopt);
}

TEST(WindowStart, ClampedToTheVideo) {
  // Columns are seed, duration and expected start. A window starts 1 s before its seed but no
  // later than 2.25 s before the end: for 99.9 of 100 that is 97.75, not 98.9. For a 1.5 s video
  // the latest start would be -0.75, and the bound at 0 has to win.
  const double cases[][3] = {{50.0, 100.0, 49.0}, {0.4, 100.0, 0.0}, {99.9, 100.0, 97.75},
                             {1.0, 1.5, 0.0},     {3.0, 4.0, 1.75}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_window_start(c[0], c[1]), c[2]) << c[0] << " of " << c[1];
}

// ---------------------------------------------------------------- ranking

TEST(RankFrames, OverwritesTemporalAndRanks) {
  // Each frame's temporal becomes the larger of the window's value and 0.72 x its own feed motion.
  // Frame 1 has 0.72 x 0.123456 = 0.089, so it takes the window's 0.3.
  auto frames = window_with_presence({0.5, 0.5, 0.5});
  WindowValues w;
  w.temporal = 0.3;
  frames[0].visual.feed_motion = 0.9;  // 0.72 x 0.9 = 0.648 beats the window's 0.3
  frames[1].visual.feed_motion = 0.123456;
  frames[1].visual.knock_icon = 0.4;
  frames[1].visual.elimination_icon = 0.6;
  frames[1].visual.damage = 0.5;
  frames[1].audio = 0.25;
  frames[2].visual.feed_motion = 0.6;  // 0.432 -> stays 0.432 after rounding
  _rank_frames(frames, w);
  EXPECT_DOUBLE_EQ(frames[0].visual.temporal, 0.648);
  EXPECT_DOUBLE_EQ(frames[1].visual.temporal, 0.3);
  EXPECT_DOUBLE_EQ(frames[2].visual.temporal, 0.432);
  // The weights add up to 1, and only the stronger of the two icons counts, here 0.6 and not 0.4.
  // The sum is 0.26 + 0.15 + 0.05 + 0.02 + 0.015 = 0.495.
  EXPECT_NEAR(frames[1].rank, 0.52 * 0.5 + 0.25 * 0.6 + 0.1 * 0.5 + 0.08 * 0.25 + 0.05 * 0.3, 1e-12);
  // The rank uses the overwritten temporal 0.648, not the window's 0.3, so temporal has to be
  // replaced before the rank is computed.
  EXPECT_NEAR(frames[0].rank, 0.52 * 0.5 + 0.05 * 0.648, 1e-12);

  // The overwritten value is rounded to 4 decimals.
  auto one = window_with_presence({0.0});
  one[0].visual.feed_motion = 0.33333;  // 0.2399976
  _rank_frames(one, WindowValues{});
  EXPECT_DOUBLE_EQ(one[0].visual.temporal, 0.24);
}

TEST(RankFrames, BestThreeStableOrder) {
  auto frames = window_with_presence({0, 0, 0, 0, 0});
  const double ranks[] = {0.1, 0.5, 0.5, 0.3, 0.5};
  for (size_t i = 0; i < frames.size(); ++i) frames[i].rank = ranks[i];
  // Three frames tie at 0.5 and must keep their order in the window; an unstable sort could
  // reorder them and with that change which equal candidate is kept later.
  EXPECT_EQ(_best_frames(frames), (std::vector<size_t>{1, 2, 4}));
  frames.resize(2);
  // A window with fewer than three frames gives as many indices as it has, still best first.
  EXPECT_EQ(_best_frames(frames), (std::vector<size_t>{1, 0}));
}

// ---------------------------------------------------------------- candidates

TEST(EventAnchor, ReasonPicksItsIconThenTheFeed) {
  // The anchors are added one at a time to show the order of choice: the icon of the candidate's
  // own reason, then the feed, then none. Once knock_anchor is set, 10.75 is returned although the
  // feed anchor at 10.5 is earlier.
  WindowValues w;
  w.elimination_anchor = 11.0;
  EXPECT_EQ(opt(_event_anchor("knock", w)), "absent");  // never the other icon's anchor
  EXPECT_EQ(opt(_event_anchor("elimination", w)), opt(11.0));
  w.feed_anchor = 10.5;
  EXPECT_EQ(opt(_event_anchor("knock", w)), opt(10.5));
  w.knock_anchor = 10.75;
  EXPECT_EQ(opt(_event_anchor("knock", w)), opt(10.75));
}

TEST(BuildCandidate, SignalsFromVisualModelAndAudio) {
  VisualFeatures v;
  v.own_feed = 0.4;
  v.knock_icon = 0.1;
  v.elimination_icon = 0.2;
  v.damage = 0.1;
  v.tracer = 0.9;
  v.scope = 0.5;
  v.feed_motion = 0.12345;
  v.temporal = 0.6667;
  v.non_gameplay = 0.0004;
  const WindowFrame f = scored_frame(12.3456, v, 0.44449, 0.0);
  // The positions are killfeed_row 0.8, headshot_banner 0.5, knock_icon 0.9, mvp_screen 0.3 and
  // damage_number 0.6; the products in the comments below use these numbers.
  const ModelScores m{0.8, 0.5, 0.9, 0.3, 0.6};
  const CandidateScore s{0.712, 3, "knock"};

  const EventCandidate c = _build_candidate(f, m, s, std::nullopt);
  // Times are rounded to hundredths and signals to thousandths, so 12.3456 becomes 12.35 and the
  // audio value 0.44449 becomes 0.444. Without an anchor the time is that of the frame.
  EXPECT_DOUBLE_EQ(c.time, 12.35);
  EXPECT_FALSE(c.onset_anchored);
  EXPECT_EQ(c.reason, "knock");
  EXPECT_EQ(c.evidence_count, 3);
  EXPECT_DOUBLE_EQ(c.score, 0.712);
  const auto& g = c.signals;
  EXPECT_DOUBLE_EQ(g.overall, 0.712);
  EXPECT_DOUBLE_EQ(g.kill_feed, 0.4);       // own 0.4 > max(0.28, 0.198, 0.11)
  EXPECT_DOUBLE_EQ(g.own_feed, 0.4);
  EXPECT_DOUBLE_EQ(g.knock, 0.27);          // 0.3 x 0.9
  EXPECT_DOUBLE_EQ(g.elimination, 0.2);     // visual 0.2 > 0.22 x 0.5
  EXPECT_DOUBLE_EQ(g.event_icon, 0.27);     // no 0.52 x own term here
  EXPECT_DOUBLE_EQ(g.damage, 0.21);         // 0.35 x 0.6 > 0.8 x 0.1
  EXPECT_DOUBLE_EQ(g.audio, 0.444);
  EXPECT_DOUBLE_EQ(g.feed_motion, 0.123);
  EXPECT_DOUBLE_EQ(g.temporal, 0.667);
  EXPECT_DOUBLE_EQ(g.scope, 0.648);         // 0.72 x tracer 0.9
  // 0.0004 rounds to 0. Acceptance then works on these rounded signals, so the value a reader sees
  // is the one that was judged.
  EXPECT_DOUBLE_EQ(g.non_gameplay, 0.0);
  EXPECT_EQ(g.player_name, 0.0);
  EXPECT_DOUBLE_EQ(c.model.knock_icon, 0.9);

  // Model feed support wins when the own message is weak; the anchor sets the time.
  v.own_feed = 0.1;
  // With own_feed at 0.1 the model term 0.35 x 0.8 = 0.28 is the larger and sets kill_feed. The
  // anchor 10.756 replaces the frame's 12.0 and is rounded in the same way.
  const EventCandidate a = _build_candidate(scored_frame(12.0, v, 0.0, 0.0), m, s, 10.756);
  EXPECT_DOUBLE_EQ(a.signals.kill_feed, 0.28);  // 0.35 x 0.8
  EXPECT_DOUBLE_EQ(a.time, 10.76);
  EXPECT_TRUE(a.onset_anchored);
}

TEST(BuildCandidate, ReportedIconAndTemporalAreNotTheScoresTerms) {
  // A strong own message with faint icons: the score's event icon takes 0.52 x own_feed, the
  // reported one does not. The feed motion outweighs the window's temporal in the score; the
  // reported temporal is the frame's own value.
  VisualFeatures v;
  v.own_feed = 0.9;
  v.knock_icon = 0.1;
  v.elimination_icon = 0.05;
  v.feed_motion = 0.5;
  v.temporal = 0.2;
  const ModelScores m{};
  // These are the terms that enter the score: 0.52 x 0.9 = 0.468 beats the icon's 0.1, and 0.72 x
  // 0.5 = 0.36 beats the temporal 0.2. The candidate below has to report 0.1 and 0.2 instead.
  const FusedTerms t = fused_terms(m, v);
  EXPECT_DOUBLE_EQ(t.event_icon, 0.52 * 0.9);
  EXPECT_DOUBLE_EQ(t.icon, 0.1);
  EXPECT_DOUBLE_EQ(t.temporal, 0.72 * 0.5);

  const EventCandidate c = _build_candidate(scored_frame(12.0, v, 0.0, 0.0), m, score_candidate(m, v, 0.0), 12.0);
  EXPECT_DOUBLE_EQ(c.signals.event_icon, 0.1);
  EXPECT_DOUBLE_EQ(c.signals.temporal, 0.2);
  EXPECT_DOUBLE_EQ(c.signals.kill_feed, 0.9);
  EXPECT_DOUBLE_EQ(c.signals.overall, c.score);
}

TEST(Acceptance, BoundariesOnRoundedSignals) {
  struct Case {
    const char* name;
    // The changes are lambdas without captures, which convert to plain function pointers.
    void (*change)(EventCandidate&);
    bool accepted;
  };
  // A candidate needs own_feed of at least 0.45, event_icon of at least 0.3, a score of at least
  // 0.6 and non_gameplay below 0.55. It also needs one of temporal 0.25, audio 0.55 or damage
  // 0.35. Signals carry three decimals, so a value such as 0.449 is the nearest one on the failing
  // side.
  const Case cases[] = {
      {"comfortable", [](EventCandidate&) {}, true},
      {"own feed, icon, temporal exactly at their bounds",
       [](EventCandidate& c) {
         c.signals.own_feed = 0.45;
         c.signals.event_icon = 0.3;
         c.signals.temporal = 0.25;
         c.signals.audio = 0.0;
         c.signals.damage = 0.0;
       },
       true},
      {"own feed 0.449", [](EventCandidate& c) { c.signals.own_feed = 0.449; }, false},
      {"event icon 0.299", [](EventCandidate& c) { c.signals.event_icon = 0.299; }, false},
      {"non-gameplay exactly 0.55", [](EventCandidate& c) { c.signals.non_gameplay = 0.55; }, false},
      {"non-gameplay 0.549", [](EventCandidate& c) { c.signals.non_gameplay = 0.549; }, true},
      {"score 0.599", [](EventCandidate& c) { c.score = 0.599; }, false},
      {"score exactly 0.6", [](EventCandidate& c) { c.score = 0.6; }, true},
      {"no corroboration",
       [](EventCandidate& c) {
         // All three corroborating signals sit one thousandth below their bounds, which shows that
         // near misses do not add up.
         c.signals.temporal = 0.249;
         c.signals.audio = 0.549;
         c.signals.damage = 0.349;
       },
       false},
      {"audio 0.55 alone",
       [](EventCandidate& c) {
         c.signals.temporal = 0.0;
         c.signals.audio = 0.55;
         c.signals.damage = 0.0;
       },
       true},
      {"damage 0.35 alone",
       [](EventCandidate& c) {
         c.signals.temporal = 0.0;
         c.signals.audio = 0.0;
         c.signals.damage = 0.35;
       },
       true},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, so that one change cannot carry over into the next.
    EventCandidate candidate = passing();
    c.change(candidate);
    EXPECT_EQ(_is_accepted(candidate), c.accepted) << c.name;
  }
}

TEST(WindowCandidates, BestOfEachReasonAmongTheThreeTopFrames) {
  // Ranked: f3 (knock 0.788), f1 (elimination 0.788), f4 (knock, stronger with damage), then f0
  // which would be the strongest of all but is never scored.
  VisualFeatures strong_knock = kill_frame(0.9, 0.8, 0.0);
  strong_knock.damage = 0.5;
  std::vector<WindowFrame> frames = {
      scored_frame(10.0, kill_frame(1.0, 0.0, 1.0), 1.0, 0.1),
      scored_frame(10.25, kill_frame(0.9, 0.0, 0.8), 0.6, 0.8),
      scored_frame(10.5, kill_frame(0.0, 0.0, 0.0), 0.0, 0.0),
      scored_frame(10.75, kill_frame(0.9, 0.8, 0.0), 0.6, 0.9),
      scored_frame(11.0, strong_knock, 0.6, 0.7),
  };
  // An empty script, so the detector adds nothing. The run counter then proves that f0, fourth by
  // rank, and f2 were never passed to the detector.
  ScriptedSession session;
  const auto out = _window_candidates(frames, WindowValues{}, session);
  EXPECT_EQ(session.runs, 3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].reason, "knock");  // knock appeared first; its replacement takes its place
  // The first knock is f3 at 10.75 with 0.788; f4 scores 0.836 thanks to its damage and replaces
  // it in place. WindowValues{} has no anchors, so the time 11.0 identifies the frame that won.
  EXPECT_DOUBLE_EQ(out[0].time, 11.0);
  EXPECT_DOUBLE_EQ(out[0].score, 0.836);
  EXPECT_EQ(out[1].reason, "elimination");
  EXPECT_DOUBLE_EQ(out[1].time, 10.25);
  EXPECT_DOUBLE_EQ(out[1].score, 0.788);
}

TEST(WindowCandidates, EqualScoresKeepTheFirstInRankOrder) {
  std::vector<WindowFrame> frames = {
      scored_frame(10.0, kill_frame(0.9, 0.8, 0.0), 0.6, 0.5),
      scored_frame(10.25, kill_frame(0.9, 0.8, 0.0), 0.6, 0.9),
  };
  ScriptedSession session;
  const auto out = _window_candidates(frames, WindowValues{}, session);
  ASSERT_EQ(out.size(), 1u);
  // Both frames score the same, and the one at 10.25 is looked at first because its rank is 0.9. A
  // later candidate must be strictly better to replace it, so the earlier time 10.0 does not
  // matter.
  EXPECT_DOUBLE_EQ(out[0].time, 10.25);
}

TEST(WindowCandidates, AnchorsAndRejection) {
  // The knock takes the feed anchor (the elimination anchor is not its own); the elimination
  // candidate fails acceptance on a lobby screen and is dropped.
  VisualFeatures lobby = kill_frame(0.9, 0.0, 0.8);
  // 0.55 is exactly the value that no longer passes, so the candidate is refused for the lobby
  // screen even though its feed and icon are strong.
  lobby.non_gameplay = 0.55;
  std::vector<WindowFrame> frames = {
      scored_frame(10.0, kill_frame(0.9, 0.8, 0.0), 0.6, 0.9),
      scored_frame(10.25, lobby, 0.6, 0.8),
  };
  WindowValues w;
  w.feed_anchor = 9.75;
  w.elimination_anchor = 10.25;
  ScriptedSession session;
  const auto out = _window_candidates(frames, w, session);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].reason, "knock");
  EXPECT_DOUBLE_EQ(out[0].time, 9.75);
  EXPECT_TRUE(out[0].onset_anchored);
}

TEST(WindowCandidates, DetectorScoresEnterTheCandidate) {
  // The visual icon is weak; the detector's knock class carries the knock evidence.
  VisualFeatures v = kill_frame(0.9, 0.0, 0.0);
  std::vector<WindowFrame> frames = {scored_frame(10.0, v, 0.6, 0.9)};
  ScriptedSession session({ModelScores{0.9, 0.0, 1.0, 0.0, 0.0}});
  const auto out = _window_candidates(frames, WindowValues{}, session);
  ASSERT_EQ(out.size(), 1u);
  // 0.3 x the detector's 1.0 = 0.3, and with no visual icon this is also the event icon. It meets
  // the bound of 0.3 exactly, so a lower weight for the detector would lose the candidate.
  EXPECT_DOUBLE_EQ(out[0].signals.knock, 0.3);
  EXPECT_DOUBLE_EQ(out[0].model.killfeed_row, 0.9);
  EXPECT_DOUBLE_EQ(out[0].model.knock_icon, 1.0);
}

TEST(PreviewTime, TheFirstFrameAfterTheMomentThatShowsTheOwnMessage) {
  // Presence by frame (10.0, 10.25, ...); the window's threshold is 0.364 for the rising series.
  struct Case {
    const char* name;
    std::vector<double> presence;
    double time;
    std::optional<double> want;
  };
  // A preview frame must show the message, with presence at or above the window's threshold, and
  // lie far enough after the moment. For 10.34 the frame at 10.5 shows it but is only 0.16 s
  // later, so 10.75 is taken; for 10.75 the next frame, 0.25 s later, is enough. With no such
  // frame left in the window the result is absent.
  const std::vector<Case> cases = {
      {"a frame after the crossing", {0, 0, 0.1, 0.6, 0.7, 0.7, 0.65, 0.2, 0}, 10.75, 11.0},
      {"a dip right after the moment: the next frame that shows it", {0, 0, 0.1, 0.6, 0.2, 0.7, 0.65, 0.2, 0}, 10.75, 11.25},
      {"the message gone after the moment", {0, 0, 0.1, 0.7, 0.1, 0, 0, 0, 0}, 10.75, std::nullopt},
      {"a moment between frames", {0, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6}, 10.34, 10.75},
      {"a moment at the window's last frame", {0, 0, 0, 0, 0, 0, 0, 0, 0.9}, 12.0, std::nullopt},
  };
  for (const auto& k : cases) {
    auto frames = window_with_presence(k.presence);
    const WindowValues w = _window_values(frames);
    EXPECT_EQ(opt(_preview_time(frames, w, k.time)), opt(k.want)) << k.name;
  }
}

TEST(PreviewTime, EveryCandidateOfAWindowCarriesItAndTheMergeMovesItWithTheTime) {
  std::vector<WindowFrame> frames = {
      scored_frame(10.0, kill_frame(0.0, 0.0, 0.0), 0.6, 0.0),
      scored_frame(10.25, kill_frame(0.9, 0.8, 0.0), 0.6, 0.9),
      scored_frame(10.5, kill_frame(0.9, 0.7, 0.0), 0.6, 0.8),
  };
  WindowValues w = _window_values(frames);
  // Fixes the candidate's time at 10.25, so the preview has to be searched from the anchored time;
  // the next frame, at 10.5, still shows the message with 0.9.
  w.knock_anchor = 10.25;
  ScriptedSession session;
  const auto out = _window_candidates(frames, w, session);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0].time, 10.25);
  EXPECT_EQ(opt(out[0].preview_time), opt(10.5));
  EXPECT_EQ(out[0].to_json()["preview_time"], 10.5);

  // A weaker sighting anchored earlier gives the kept one its time, and the preview found from it.
  EventCandidate strong = cand(10.0, 0.9, "knock", false), early = cand(9.5, 0.8, "knock", true);
  // The two previews differ so that the merged value tells which candidate it came from. Keeping
  // 10.25 after the time moved to 9.5 would pair the event with a preview found for another
  // moment.
  strong.preview_time = 10.25;
  early.preview_time = 9.75;
  const auto merged = _merge_candidates({strong, early});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_DOUBLE_EQ(merged[0].time, 9.5);
  EXPECT_EQ(opt(merged[0].preview_time), opt(9.75));
}

// ---------------------------------------------------------------- merge and ids

TEST(Merge, Rules) {
  struct Case {
    const char* name;
    std::vector<EventCandidate> in;
    std::vector<std::pair<double, std::string>> out;  // (time, reason) after the merge
    std::vector<double> scores;
  };
  // Candidates are taken strongest first, and each is compared with the first one already kept
  // that is less than 3 s away. With the same reason it is merged into that one; otherwise it is
  // kept. So 11.5 elimination meets 10.0 knock first and stays, although 11.0 elimination is
  // closer. A keeper takes the time of an anchored sighting if it has no anchor itself or the
  // sighting is earlier.
  const Case cases[] = {
      {"anchored later sighting moves the stronger one",
       {cand(10.0, 0.9, "knock", false), cand(9.5, 0.8, "knock", true)},
       {{9.5, "knock"}},
       {0.9}},
      {"anchored sighting later than an anchored keeper does not move it",
       {cand(10.0, 0.9, "knock", true), cand(11.0, 0.8, "knock", true)},
       {{10.0, "knock"}},
       {0.9}},
      {"earlier anchored sighting moves an anchored keeper",
       {cand(10.0, 0.9, "knock", true), cand(9.0, 0.8, "knock", true)},
       {{9.0, "knock"}},
       {0.9}},
      {"unanchored sighting never moves",
       {cand(10.0, 0.9, "knock", true), cand(9.0, 0.8, "knock", false)},
       {{10.0, "knock"}},
       {0.9}},
      {"other reason nearby is kept",
       {cand(10.0, 0.9, "knock", false), cand(11.0, 0.8, "elimination", false)},
       {{10.0, "knock"}, {11.0, "elimination"}},
       {0.9, 0.8}},
      {"only the first nearby is compared",
       {cand(10.0, 0.9, "knock", false), cand(11.0, 0.85, "elimination", false),
        cand(11.5, 0.8, "elimination", false)},
       {{10.0, "knock"}, {11.0, "elimination"}, {11.5, "elimination"}},
       {0.9, 0.85, 0.8}},
      {"gap test is strict",
       {cand(10.0, 0.9, "knock", false), cand(13.0, 0.8, "knock", false)},
       {{10.0, "knock"}, {13.0, "knock"}},
       {0.9, 0.8}},
      {"equal scores: the first collected stays",
       {cand(20.0, 0.7, "elimination", false), cand(18.5, 0.7, "elimination", false)},
       {{20.0, "elimination"}},
       {0.7}},
      {"sorted by time after merging",
       {cand(30.0, 0.95, "knock", false), cand(5.0, 0.6, "knock", false), cand(15.0, 0.8, "elimination", false)},
       {{5.0, "knock"}, {15.0, "elimination"}, {30.0, "knock"}},
       {0.6, 0.8, 0.95}},
      {"nothing", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = _merge_candidates(c.in);
    ASSERT_EQ(merged.size(), c.out.size());
    for (size_t i = 0; i < merged.size(); ++i) {
      EXPECT_DOUBLE_EQ(merged[i].time, c.out[i].first);
      EXPECT_EQ(merged[i].reason, c.out[i].second);
      // The expected scores are listed in time order like the output, so they show that the
      // stronger candidate's score survives when its time is replaced.
      EXPECT_DOUBLE_EQ(merged[i].score, c.scores[i]);
      // Ids count from 1 and follow the final order by time, so they can be given only after
      // merging and sorting.
      EXPECT_EQ(merged[i].id, _event_id(i + 1));
      // The merge clears the flag in its result, even where the input was anchored; the flag
      // serves only to decide which time wins.
      EXPECT_FALSE(merged[i].onset_anchored);
    }
  }
}

TEST(Merge, KeeperKeepsItsOwnSignalsWhenItTakesTheTime) {
  EventCandidate strong = cand(10.0, 0.9, "knock", false);
  strong.signals.own_feed = 0.91;
  strong.evidence_count = 4;
  EventCandidate early = cand(9.25, 0.7, "knock", true);
  early.signals.own_feed = 0.5;
  early.evidence_count = 2;
  // The weaker candidate comes first in the input, so the result also shows that the keeper is
  // chosen by score and not by position.
  const auto merged = _merge_candidates({early, strong});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_DOUBLE_EQ(merged[0].time, 9.25);
  EXPECT_DOUBLE_EQ(merged[0].signals.own_feed, 0.91);
  EXPECT_EQ(merged[0].evidence_count, 4);
}

// Two knocks 4.5 s apart whose lines differ, and a sighting between them (a window whose frames
// still showed the earlier line) that merges into the later one: the later candidate keeps the
// line read at its own moment, however confidently the other moment's line was read. A sighting
// of the same moment still lends a better reading.
TEST(Merge, TheLineIsTheOneReadAtTheEventsOwnMoment) {
  // Builds a feed line with the same action throughout, so the cases differ only in names and
  // confidence. The misspelt victim stands for a poorer reading of the same line.
  const auto read = [](const std::string& killer, const std::string& victim, double confidence) {
    FeedLine f;
    f.killer = killer;
    f.action = "knocked out";
    f.victim = victim;
    f.text = killer + " knocked out " + victim;
    f.confidence = confidence;
    return f;
  };
  struct Case {
    const char* name;
    std::vector<EventCandidate> in;
    std::vector<std::pair<double, std::string>> out;  // time, victim ("" when no line)
  };
  const auto with = [](EventCandidate c, std::optional<FeedLine> f) {
    c.feed = std::move(f);
    return c;
  };
  // In the first case 5.0 joins 6.5, since it is 1.5 s away, but not 2.0, since exactly 3 s is too
  // far. Its line, read at 0.97, is still not taken over the 0.72 of the keeper. A sighting 0.25 s
  // away counts as the same moment, and there the higher confidence wins. In the last case the
  // event moves to 6.5, so the line read there replaces one with higher confidence.
  const std::vector<Case> cases = {
      {"a sighting 1.5 s earlier read the earlier kill's line",
       {with(cand(2.0, 0.9, "knock", true), read("NightOwl_7", "Falcon82", 0.95)),
        with(cand(5.0, 0.7, "knock", false), read("NightOwl_7", "Falcon82", 0.97)),
        with(cand(6.5, 0.9, "knock", true), read("TrovikAce", "Viper23", 0.72))},
       {{2.0, "Falcon82"}, {6.5, "Viper23"}}},
      {"the keeper read nothing: no line from another moment either",
       {with(cand(4.5, 0.7, "knock", false), read("NightOwl_7", "Falcon82", 0.97)),
        cand(6.5, 0.9, "knock", false)},
       {{6.5, ""}}},
      {"a sighting of the same moment reads it better",
       {with(cand(6.5, 0.9, "knock", false), read("TrovikAce", "Vlper23", 0.62)),
        with(cand(6.75, 0.8, "knock", false), read("TrovikAce", "Viper23", 0.93))},
       {{6.5, "Viper23"}}},
      {"the line follows the time to an anchored sighting",
       {with(cand(7.75, 0.9, "knock", false), read("TrovikAce", "Vlper23", 0.9)),
        with(cand(6.5, 0.6, "knock", true), read("TrovikAce", "Viper23", 0.8))},
       {{6.5, "Viper23"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = _merge_candidates(c.in);
    ASSERT_EQ(merged.size(), c.out.size());
    for (size_t i = 0; i < merged.size(); ++i) {
      EXPECT_DOUBLE_EQ(merged[i].time, c.out[i].first);
      EXPECT_EQ(merged[i].feed ? merged[i].feed->victim : "", c.out[i].second);
    }
  }
}

TEST(Ids, ZeroPaddedToThreeDigits) {
  EXPECT_EQ(_event_id(1), "event-001");
  EXPECT_EQ(_event_id(10), "event-010");
  EXPECT_EQ(_event_id(999), "event-999");
  // Three digits are a minimum width: the number 1000 is written in full and not cut.
  EXPECT_EQ(_event_id(1000), "event-1000");
}

TEST(CandidateDocument, KeyOrderAndRealsStayReal) {
  EventCandidate c = cand(12.0, 0.8, "elimination", true);
  c.evidence_count = 3;
  c.model = ModelScores{0.5, 0.0, 0.25, 0.0, 1.0};
  // Run through the merge because that is what assigns the id found in the expected text.
  const auto merged = _merge_candidates({c});
  const std::string text = merged.at(0).to_json().dump();
  // Compares the whole text, so key order and number format are fixed too: 12.0 must not shrink to
  // 12, and the fields without a value are written as null instead of being left out. The anchor
  // flag does not appear in the document.
  EXPECT_EQ(text,
            "{\"time\":12.0,\"score\":0.8,\"reason\":\"elimination\",\"evidence_count\":3,"
            "\"signals\":{\"overall\":0.8,\"kill_feed\":0.0,\"own_feed\":0.0,\"event_icon\":0.0,"
            "\"knock\":0.0,\"elimination\":0.0,\"damage\":0.0,\"audio\":0.0,\"feed_motion\":0.0,"
            "\"temporal\":0.0,\"scope\":0.0,\"non_gameplay\":0.0,\"player_name\":0.0},"
            "\"model\":{\"killfeed_row\":0.5,\"headshot_banner\":0.0,\"knock_icon\":0.25,"
            "\"mvp_screen\":0.0,\"damage_number\":1.0},\"id\":\"event-001\",\"feed\":null,\"group\":null,"
            "\"preview_time\":null,\"owner\":null}");
}

TEST(CandidateSignalsTable, EveryKeyReadsItsOwnField) {
  // Every field gets a value of its own, so an entry in the table that points to the wrong member
  // is caught by its number.
  const CandidateSignals s{.overall = 0.01, .kill_feed = 0.02, .own_feed = 0.03, .event_icon = 0.04,
                           .knock = 0.05, .elimination = 0.06, .damage = 0.07, .audio = 0.08,
                           .feed_motion = 0.09, .temporal = 0.10, .scope = 0.11, .non_gameplay = 0.12,
                           .player_name = 0.13};
  const std::vector<std::pair<std::string, double>> want = {
      {"overall", 0.01}, {"kill_feed", 0.02}, {"own_feed", 0.03},  {"event_icon", 0.04},
      {"knock", 0.05},   {"elimination", 0.06}, {"damage", 0.07},  {"audio", 0.08},
      {"feed_motion", 0.09}, {"temporal", 0.10}, {"scope", 0.11}, {"non_gameplay", 0.12},
      {"player_name", 0.13}};
  // The size is checked first and fatally, because the loop indexes the table by the length of the
  // expected list.
  ASSERT_EQ(CANDIDATE_SIGNALS.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(CANDIDATE_SIGNALS[i].key, want[i].first) << i;
    EXPECT_EQ(s.*CANDIDATE_SIGNALS[i].value, want[i].second) << want[i].first;
    EXPECT_FALSE(CANDIDATE_SIGNALS[i].label.empty()) << want[i].first;
  }
  std::vector<std::pair<std::string, double>> written;
  // Reads the written keys back in document order: to_json and the table have to agree on order as
  // well as on names.
  const trovik::core::Json j = s.to_json();
  for (auto it = j.begin(); it != j.end(); ++it) written.emplace_back(it.key(), it.value().get<double>());
  EXPECT_EQ(written, want);
}

// ---------------------------------------------------------------- window decoding (fake ffmpeg)

TEST(DenseFrames, TimesAndCommand) {
  trovik::testing::FakeFfmpeg fake;
  const long long frame_bytes = 64 * 36 * 3;
  // The GPU attempt fails and the CPU attempt delivers exactly nine raw frames of 64 x 36 x 3 =
  // 6912 bytes, so the decoder has to fall back and then find a whole window.
  fake.exit_code("GPU", 1).stderr_text("GPU", "no cuda").bytes("CPU", 9 * frame_bytes).fill("CPU", 128);
  trovik::core::CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  // A 2-second video: the window starts at 0 and its last frame (2.0 s) is held at 1.95 s.
  const auto frames = _dense_frames_at(fake.source(), 0.7, 2.0, 64, 36, cancel, environment);
  ASSERT_EQ(frames.size(), 9u);
  for (size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(frames[i].time, 0.25 * static_cast<double>(i));
  // Position 8 would be 2.0 s, the very end of the video, so the time is held 0.05 s before it.
  EXPECT_DOUBLE_EQ(frames[8].time, 1.95);
  EXPECT_EQ(frames[0].frame.cols, 64);
  EXPECT_EQ(frames[0].frame.rows, 36);

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);  // GPU attempt, then CPU
  const auto& cpu = calls[1];
  // Returns the argument that follows a flag in the recorded CPU command, so these checks do not
  // depend on the position of the flag.
  auto after = [&](const std::string& flag) {
    for (size_t i = 0; i + 1 < cpu.size(); ++i)
      if (cpu[i] == flag) return cpu[i + 1];
    return std::string("(missing)");
  };
  EXPECT_EQ(after("-ss"), "0.000000");
  // Nine frames at four per second cover 2.25 s. The frame count is passed as well, so the output
  // is limited both by length and by number.
  EXPECT_EQ(after("-t"), "2.250000");
  EXPECT_EQ(after("-frames:v"), "9");
  EXPECT_EQ(after("-vf"), "fps=4,scale=64:36:flags=fast_bilinear,format=bgr24");

  const auto later = _dense_frames_at(fake.source(), 50.0, 100.0, 64, 36, cancel, environment);
  // The window starts at 50 - 1 = 49 s, and four steps of 0.25 s lead back to the seed.
  EXPECT_DOUBLE_EQ(later.at(4).time, 50.0);  // the seed sits at position 4
  // Reads the start time by its position in the command, so an argument added in front of it would
  // shift this index.
  EXPECT_EQ(fake.calls().back()[6], "49.000000");
}

TEST(VerifySeed, BlankWindowYieldsNothingAndCancelledWindowIsNotDecoded) {
  trovik::testing::FakeFfmpeg fake;
  fake.exit_code("GPU", 1).bytes("CPU", 9LL * 64 * 36 * 3).fill("CPU", 128);
  ScriptedSession session;
  trovik::core::CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  bool decoded = false;
  // Uniform grey frames show no message and no icon, so nothing can be accepted. The window still
  // counts as decoded, which lets a caller tell an empty result from a window that was skipped.
  const auto none = _verify_seed(fake.source(), 5.0, 20.0, 64, 36, {}, session, cancel, environment, &decoded);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(decoded);
  EXPECT_EQ(session.runs, 3);  // only the three best frames reach the detector

  cancel.set();
  const auto cancelled = _verify_seed(fake.source(), 5.0, 20.0, 64, 36, {}, session, cancel, environment, &decoded);
  EXPECT_TRUE(cancelled.empty());
  // The flag was true after the first call, so the second call must write false itself and not
  // just leave it alone. The unchanged run count shows that the detector was not reached either.
  EXPECT_FALSE(decoded);
  EXPECT_EQ(session.runs, 3);
  EXPECT_TRUE(trovik::testing::child_processes().empty());
}

TEST(VerifySeed, WindowFailureEndsWithItsMessage) {
  trovik::testing::FakeFfmpeg fake;
  // Both attempts fail, so there is nothing left to fall back to and the error has to reach the
  // caller.
  fake.exit_code("GPU", 1).exit_code("CPU", 1).stderr_text("CPU", "  moov atom not found \n");
  ScriptedSession session;
  trovik::core::CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  try {
    _verify_seed(fake.source(), 5.0, 20.0, 64, 36, {}, session, cancel, environment);
    FAIL() << "no error";
  } catch (const trovik::core::EngineError& e) {
    // The message ends with the stderr text of the CPU attempt, with the blanks and the line break
    // around it removed.
    EXPECT_STREQ(e.what(), "FFmpeg could not verify a BGMI event window: moov atom not found");
  }
}
