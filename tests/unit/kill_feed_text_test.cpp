// The kill-feed line read as text: lines drawn in the test the way the game shows them (the own
// style's cyan on the dark banner with the orange weapon mark, the others' white without it, and
// cyan letters straight on the scene) at three frame sizes, clean and JPEG-compressed, read back
// and parsed; crops without text give no reading; missing or broken models give no reader and
// one reason; the CTC decoding on a small key list; the parser on lines as OCR returns them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/services/bgmi_highlights/kill_feed_text.hpp"
#include "app/services/bgmi_highlights/pipeline_internal.hpp"
#include "app/services/bgmi_highlights/player_names.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tools/gameplay/frame_renderer.hpp"

using namespace trovik::bgmi;

namespace {

cv::Rect box(cv::Size size, double x0, double y0, double x1, double y1) {
  const int left = static_cast<int>(x0 * size.width), top = static_cast<int>(y0 * size.height);
  return {left, top, static_cast<int>(x1 * size.width) - left, static_cast<int>(y1 * size.height) - top};
}

enum class Style { own, others };

// A gameplay-like frame with the feed line drawn where the game draws it: a textured, weakly
// coloured background, the translucent dark banner, the orange mark (own style only) and the
// text fitted into the feed text box (0.335, 0.548, 0.78, 0.588).
cv::Mat feed_frame(cv::Size size, const std::string& text, Style style, int font = cv::FONT_HERSHEY_DUPLEX) {
  cv::Mat frame(size, CV_8UC3);
  cv::RNG rng(7);
  cv::Mat grain(size.height / 8 + 1, size.width / 8 + 1, CV_8UC3);
  rng.fill(grain, cv::RNG::UNIFORM, 130, 200);
  cv::resize(grain, frame, size, 0, 0, cv::INTER_CUBIC);
  cv::Mat banner = frame(box(size, 0.26, 0.535, 0.79, 0.665));
  banner.convertTo(banner, -1, 0.3, 12.0);
  if (style == Style::own) frame(box(size, 0.27, 0.548, 0.32, 0.588)).setTo(cv::Scalar(0, 110, 255));
  if (text.empty()) return frame;

  const cv::Rect t = box(size, 0.335, 0.548, 0.78, 0.588);
  const int thickness = std::max(1, t.height / 14);
  int baseline = 0;
  const cv::Size unit = cv::getTextSize(text, font, 1.0, thickness, &baseline);
  const double scale = std::min(0.72 * t.height / unit.height, 0.98 * t.width / unit.width);
  const int cap = static_cast<int>(unit.height * scale);
  const cv::Scalar colour = style == Style::own ? cv::Scalar(255, 187, 0) : cv::Scalar(255, 255, 255);
  cv::putText(frame, text, {t.x + 2, t.y + (t.height + cap) / 2 - 1}, font, scale, colour, thickness, cv::LINE_AA);
  return frame;
}

cv::Mat jpeg(const cv::Mat& frame, int quality) {
  std::vector<uchar> bytes;
  cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

class KillFeedText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ocr_models_present(_default_ocr_model_dir()))
        << "the OCR models are not in " << _default_ocr_model_dir() << " (scripts/setup.sh puts them there)";
    reader_ = std::make_unique<FeedReader>(&environment_);
  }
  trovik::services::EngineEnvironment environment_;  // counts the reader's readings
  std::unique_ptr<FeedReader> reader_;
};

TEST_F(KillFeedText, ReadsLinesInBothStylesAtEverySizeCleanAndCompressed) {
  struct Line {
    const char* text;
    const char* killer;
    const char* action;
    const char* victim;
    bool headshot;
    const char* weapon;
  };
  const Line lines[] = {
      {"TrovikAce knocked out Falcon82", "TrovikAce", "knocked out", "Falcon82", false, nullptr},
      {"xX_Falcon82_Xx eliminated TrovikAce", "xX_Falcon82_Xx", "eliminated", "TrovikAce", false, nullptr},
      {"Tr0vik_Ace finished ACE.mk2 by headshot", "Tr0vik_Ace", "finished", "ACE.mk2", true, nullptr},
      {"~NightOwl~ knocked out falcon82 with M416", "~NightOwl~", "knocked out", "falcon82", false, "M416"},
      {"You killed Viper23 with AKM", "You", "killed", "Viper23", false, "AKM"},
      {"Raven_07 finally killed YOU", "Raven_07", "finally killed", "YOU", false, nullptr},
  };
  const cv::Size sizes[] = {{1920, 1080}, {1280, 720}, {854, 480}};
  for (const auto& l : lines) {
    for (const cv::Size size : sizes) {
      for (const Style style : {Style::own, Style::others}) {
        for (const int quality : {0, 30}) {
          cv::Mat frame = feed_frame(size, l.text, style);
          if (quality) frame = jpeg(frame, quality);
          const std::string where = std::string(l.text) + " at " + std::to_string(size.height) + "p, " +
                                    (style == Style::own ? "own" : "others") + (quality ? ", JPEG 30" : ", clean");
          const auto read = reader_->read(frame);
          if (!read) {
            ADD_FAILURE() << where << ": read nothing (the whole band reads \"" << reader_->recognise(_feed_region(frame)).text << "\")";
            continue;
          }
          EXPECT_TRUE(same_player(read->killer, l.killer)) << where << ": read \"" << read->text << "\"";
          EXPECT_EQ(read->action, l.action) << where << ": read \"" << read->text << "\"";
          EXPECT_TRUE(same_player(read->victim, l.victim)) << where << ": read \"" << read->text << "\"";
          EXPECT_EQ(read->headshot, l.headshot) << where << ": read \"" << read->text << "\"";
          EXPECT_EQ(read->weapon.value_or(""), l.weapon ? l.weapon : "") << where << ": read \"" << read->text << "\"";
          EXPECT_GE(read->confidence, FEED_TRUSTED) << where << ": read \"" << read->text << "\"";
        }
      }
    }
  }
}

// The clip generator's own drawing, as the analysis sees it: every line of a few seeds (its fonts,
// heights and weights, the own style's plate, others' white, a spectated teammate's own-style
// line), each frame scaled to the analysis size (at most 1280 wide) and JPEG-compressed about as
// much as H.264 at crf 23 and 35. From 720p up every line is read and trusted, its names by the
// name rule (bench/kill_feed_accuracy measures exact readings); at 480p a trusted reading never
// names the wrong killer.
TEST_F(KillFeedText, ReadsTheClipGeneratorsLines) {
  namespace g = trovik::gameplay;
  g::Scenario s;
  s.player_name = "TrovikAce";
  s.events = {{1.0, g::Reason::knock, "Falcon82"}, {4.0, g::Reason::elimination, "Falcon82"},
              {7.0, g::Reason::elimination}, {13.0, g::Reason::knock}};
  s.others = {{10.0, "NightOwl_7"}, {16.0, "ZeroCool"}};
  s.spectating = {{12.0, 15.0, "NightOwl_7"}};
  const cv::Size sizes[] = {{1920, 1080}, {1280, 720}, {854, 480}};
  for (unsigned seed = 1; seed <= 3; ++seed) {
    for (const cv::Size size : sizes) {
      g::FrameRenderer renderer(size.width, size.height, s, seed);
      for (const auto& line : g::feed_lines(s, seed)) {
        cv::Mat frame = renderer.render(line.from + 0.5);
        if (size.width > 1280) cv::resize(frame, frame, {1280, 720}, 0, 0, cv::INTER_AREA);
        for (const int quality : {75, 40}) {
          const auto read = reader_->read(jpeg(frame, quality));
          const std::string where = line.text + " (" + std::string(g::style_name(line.style)) + ", " +
                                    g::feed_font_name(line) + (line.bold ? " bold" : "") + ") at " +
                                    std::to_string(size.height) + "p, JPEG " + std::to_string(quality) +
                                    ": read \"" + (read ? read->text : std::string("nothing")) + "\"";
          if (size.height >= 720) {
            if (!read) {
              ADD_FAILURE() << where;
              continue;
            }
            EXPECT_TRUE(same_player(read->killer, line.killer)) << where;
            EXPECT_EQ(read->action, std::string(g::action_text(line.action))) << where;
            EXPECT_TRUE(same_player(read->victim, line.victim)) << where;
            EXPECT_GE(read->confidence, FEED_TRUSTED) << where;
          } else if (read && read->confidence >= FEED_TRUSTED) {
            EXPECT_TRUE(same_player(read->killer, line.killer)) << where;
          }
        }
      }
    }
  }
}

// The generator's scene without its banner or plate, the own colour's letters drawn straight on
// it, bare, outlined or shadowed, at several places in the band: found by the text detector and
// read, at the analysis sizes of 16:9 (1080p and 720p) and 20:9 landscape, clean and
// JPEG-compressed.
TEST_F(KillFeedText, ReadsCyanLettersStraightOnTheSceneWithoutAPlate) {
  namespace g = trovik::gameplay;
  g::Scenario empty;
  empty.player_name = "TrovikAce";
  const std::string text = "TrovikAce knocked out Falcon82 with M416";
  enum class Edge { bare, outlined, shadowed };
  for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1280, 576)}) {
    g::FrameRenderer renderer(size.width, size.height, empty, 5);
    const cv::Mat scene = renderer.render(3.0);
    const double scale = 0.028 * size.height / 22.0;
    const int thickness = std::max(1, static_cast<int>(std::lround(1.6 * scale)));
    int baseline = 0;
    const double width = cv::getTextSize(text, cv::FONT_HERSHEY_DUPLEX, scale, thickness, &baseline).width;
    // At the left of the band, in its middle and at its right (the band is 0.2 to 0.8 wide).
    const double room = 0.58 - width / size.width;
    for (const double x : {0.21, 0.21 + room / 2, 0.21 + room}) {
      for (const double y : {0.545, 0.575}) {
        for (const Edge edge : {Edge::bare, Edge::outlined, Edge::shadowed}) {
          cv::Mat frame = scene.clone();
          const cv::Point at(static_cast<int>(x * size.width), static_cast<int>(y * size.height) + 10);
          if (edge == Edge::outlined) {
            cv::putText(frame, text, at, cv::FONT_HERSHEY_DUPLEX, scale, cv::Scalar(20, 20, 20), thickness + 3, cv::LINE_AA);
          } else if (edge == Edge::shadowed) {
            cv::putText(frame, text, at + cv::Point(2, 2), cv::FONT_HERSHEY_DUPLEX, scale, cv::Scalar(25, 25, 25),
                        thickness, cv::LINE_AA);
          }
          cv::putText(frame, text, at, cv::FONT_HERSHEY_DUPLEX, scale, g::FEED_CYAN_TEXT, thickness, cv::LINE_AA);
          for (const int quality : {0, 60}) {
            const cv::Mat shown = quality ? jpeg(frame, quality) : frame;
            const auto read = reader_->read(shown);
            const std::string where = std::to_string(size.height) + "p at " + std::to_string(x) + ", " +
                                      std::to_string(y) + ", edge " + std::to_string(static_cast<int>(edge)) +
                                      (quality ? ", JPEG 60" : ", clean") + ": read \"" +
                                      (read ? read->text : std::string("nothing")) + "\"";
            ASSERT_TRUE(read.has_value()) << where;
            EXPECT_TRUE(same_player(read->killer, "TrovikAce")) << where;
            EXPECT_EQ(read->action, "knocked out") << where;
            EXPECT_TRUE(same_player(read->victim, "Falcon82")) << where;
            EXPECT_GE(read->confidence, FEED_TRUSTED) << where;
          }
        }
      }
    }
  }
}

TEST_F(KillFeedText, ACropWithoutALineGivesNoReading) {
  const cv::Size size(1280, 720);
  cv::Mat noise(size, CV_8UC3);
  cv::RNG(3).fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat flat(size, CV_8UC3, cv::Scalar(90, 90, 90));
  cv::Mat scribble = feed_frame(size, "", Style::own);
  cv::line(scribble, {460, 405}, {980, 415}, cv::Scalar(255, 187, 0), 3);
  struct Case {
    const char* name;
    cv::Mat frame;
  };
  const Case cases[] = {{"noise", noise},
                        {"an empty banner", feed_frame(size, "", Style::own)},
                        {"a flat picture", flat},
                        {"a stroke through the banner", scribble},
                        {"no frame", cv::Mat()}};
  for (const auto& c : cases) {
    const auto read = reader_->read(c.frame);
    EXPECT_FALSE(read.has_value()) << c.name << ": read \"" << read.value_or(FeedLine{}).text << "\"";
  }
}

TEST_F(KillFeedText, AroundAMomentTheMostConfidentReadingWins) {
  const cv::Mat blank = feed_frame({1280, 720}, "", Style::own);
  const cv::Mat shown = feed_frame({1280, 720}, "TrovikAce eliminated Falcon82", Style::own);
  const cv::Mat none;
  // The nearest frame shows nothing yet; the line is found on a neighbour.
  const auto read = read_feed_around(*reader_, {{10.0, &blank}, {10.25, &none}, {10.5, &shown}}, 10.0);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->action, "eliminated");
  EXPECT_FALSE(read_feed_around(*reader_, {{10.0, &blank}, {10.5, &shown}}, 10.0, 1).has_value());
  // The frames are chosen by time: a near frame without pixels is skipped, not replaced by a
  // farther one, so a caller that dropped it reads what a caller that kept it does.
  EXPECT_FALSE(read_feed_around(*reader_, {{10.0, &none}, {10.25, &blank}, {10.75, &shown}}, 10.0, 2).has_value());
  // A frame before the moment still shows the line that preceded it (another player's kill).
  EXPECT_FALSE(read_feed_around(*reader_, {{9.75, &shown}, {10.0, &blank}}, 10.0).has_value());
}

TEST_F(KillFeedText, AMomentStopsReadingWhenTwoTrustedReadingsAgree) {
  // A two-letter victim is an odd name: the reading is trusted but not confident enough to stop
  // at the first frame, so the second frame's agreeing reading settles it.
  const cv::Mat shown = feed_frame({1280, 720}, "TrovikAce eliminated Yo", Style::own);
  const std::vector<TimedFrame> frames = {{10.0, &shown}, {10.25, &shown}, {10.5, &shown}};
  const auto before = environment_.feed_read_totals().reads;
  const auto read = read_feed_around(*reader_, frames, 10.0);
  ASSERT_TRUE(read.has_value());
  EXPECT_GE(read->confidence, FEED_TRUSTED);
  EXPECT_LT(read->confidence, 0.85);
  EXPECT_EQ(environment_.feed_read_totals().reads - before, 2u);
}

TEST_F(KillFeedText, TheMemoReadsEachFrameOfAStreamOnce) {
  const cv::Mat blank = feed_frame({1280, 720}, "", Style::own);
  const cv::Mat shown = feed_frame({1280, 720}, "TrovikAce eliminated Falcon82", Style::own);
  const std::vector<TimedFrame> frames = {{10.0, &blank}, {10.25, &blank}, {10.5, &shown}};
  FeedMemo memo;
  const auto first = environment_.feed_read_totals().reads;
  const auto read = read_feed_around(*reader_, frames, 10.0, FEED_READS, &memo);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(environment_.feed_read_totals().reads - first, 3u);
  // An overlapping window with a later moment: only its new frame is read.
  const std::vector<TimedFrame> later = {{10.25, &blank}, {10.5, &shown}, {10.75, &shown}};
  const auto again = environment_.feed_read_totals().reads;
  const auto second = read_feed_around(*reader_, later, 10.25, FEED_READS, &memo);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text, read->text);
  EXPECT_EQ(environment_.feed_read_totals().reads - again, 0u) << "10.5 reads confidently from the memo";
  // Readings far behind the latest are forgotten, so a long recording holds a few at a time.
  int calls = 0;
  const auto count = [&] {
    ++calls;
    return std::optional<FeedLine>();
  };
  memo.get_or_read(100.0, count);
  EXPECT_EQ(memo.size(), 1u);
  memo.get_or_read(100.0, count);
  EXPECT_EQ(calls, 1);
}

TEST(KillFeedParse, LinesAsOcrReturnsThem) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> expected;  // killer, action, victim, weapon ("" none), "hs" or ""
    bool exact;                                         // parsed as the form exactly (confidence 1)
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"TrovikAce knocked out Falcon82", V{"TrovikAce", "knocked out", "Falcon82", "", ""}, true},
      {"TrovikAce  eliminated   Falcon82\n", V{"TrovikAce", "eliminated", "Falcon82", "", ""}, true},
      {"A.B finished xX_1_Xx by headshot", V{"A.B", "finished", "xX_1_Xx", "", "hs"}, true},
      {"TrovikAce finished Falcon82 with Kar98K", V{"TrovikAce", "finished", "Falcon82", "Kar98K", ""}, true},
      {"TrovikAce finished Falcon82 with DP28", V{"TrovikAce", "finished", "Falcon82", "DP-28", ""}, true},
      {"TrovikAce finished Falcon82 with Kar98", V{"TrovikAce", "finished", "Falcon82", "Kar98K", ""}, false},
      {"TrovikAce kn0cked 0ut Falcon82", V{"TrovikAce", "knocked out", "Falcon82", "", ""}, true},
      {"TrovikAce elimlnated Falcon82", V{"TrovikAce", "eliminated", "Falcon82", "", ""}, true},
      {"TrovikAce eIiminatad Falcon82", V{"TrovikAce", "eliminated", "Falcon82", "", ""}, false},
      {"| TrovikAce eliminated Falcon82 .", V{"TrovikAce", "eliminated", "Falcon82", "", ""}, false},
      {"TrovikAce killed Falcon82", V{"TrovikAce", "killed", "Falcon82", "", ""}, true},
      {"TrovikAce finally killed Falcon82 by headshot", V{"TrovikAce", "finally killed", "Falcon82", "", "hs"}, true},
      {"TrovikAce finaly kiled Falcon82", V{"TrovikAce", "finally killed", "Falcon82", "", ""}, false},
      {"You knocked out Falcon82 with M762", V{"You", "knocked out", "Falcon82", "M762", ""}, true},
      {"YOU finished Falcon82", V{"YOU", "finished", "Falcon82", "", ""}, true},
      {"Falcon82 killed You", V{"Falcon82", "killed", "You", "", ""}, true},
      // Small letters read without their spaces.
      {"TrovikAceknockedoutFalcon82with M416", V{"TrovikAce", "knocked out", "Falcon82", "M416", ""}, false},
      {"TrovikAce finallykilledFalcon82", V{"TrovikAce", "finally killed", "Falcon82", "", ""}, false},
      {"You killed Viper23withAKM", V{"You", "killed", "Viper23", "AKM", ""}, false},
      {"TrovikAce finished ACE.mk2byheadshot", V{"TrovikAce", "finished", "ACE.mk2", "", "hs"}, false},
      // A name holding one of the line's words stays whole.
      {"TrovikAce killed Swithun", V{"TrovikAce", "killed", "Swithun", "", ""}, true},
      {"Killedbyfate knocked out Falcon82", V{"Killedbyfate", "knocked out", "Falcon82", "", ""}, true},
      {"TrovikAce eliminated", std::nullopt, false},
      {"eliminated Falcon82", std::nullopt, false},
      {"TrovikAce shot Falcon82", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto line = parse_feed_line(c.text);
    ASSERT_EQ(line.has_value(), c.expected.has_value()) << c.text;
    if (!line) continue;
    const V got{line->killer, line->action, line->victim, line->weapon.value_or(""), line->headshot ? "hs" : ""};
    EXPECT_EQ(got, *c.expected) << c.text;
    if (c.exact) EXPECT_EQ(line->confidence, 1.0) << c.text;
    else EXPECT_LT(line->confidence, 1.0) << c.text;
    EXPECT_GT(line->confidence, 0.5) << c.text;
    // Only the game's "You" as the killer is the player.
    EXPECT_EQ(line->yours, line->killer == "You" || line->killer == "YOU") << c.text;
  }
}

// The game's own lines name the player "You": read with confidence, such a kill stays the
// player's whatever name was given, and its victim's finish groups with it.
TEST(KillFeedParse, AYouLineIsThePlayersOwn) {
  std::vector<EventCandidate> merged(3);
  const char* lines[] = {"You knocked out Falcon82", "YOU finished Falcon82 by headshot", "Raven_07 eliminated You"};
  for (size_t i = 0; i < merged.size(); ++i) {
    merged[i].time = 10.0 + 5.0 * static_cast<double>(i);
    merged[i].feed = parse_feed_line(std::string_view(lines[i]));
    ASSERT_TRUE(merged[i].feed.has_value()) << lines[i];
    merged[i].id = "event-00" + std::to_string(i + 1);
  }
  const auto split = _split_by_owner(merged, "TrovikAce");
  ASSERT_EQ(split.own.size(), 2u);
  ASSERT_EQ(split.others.size(), 1u);
  EXPECT_EQ(split.others[0].id, "event-003");
  for (const auto& c : split.own) EXPECT_EQ(c.signals.player_name, 1.0);
  EXPECT_TRUE(split.own[0].group.has_value());
  EXPECT_EQ(split.own[0].group, split.own[1].group);
}

// A reading keeps its characters' confidences on the names, and weighs the line by them.
TEST(KillFeedParse, AReadingsConfidencesStayOnItsNames) {
  TextReading r;
  r.text = "Tr0vik knocked out Falcon82";
  r.confidences.assign(27, 1.0);
  r.confidences[2] = 0.4;  // the 0
  const auto line = parse_feed_line(r);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->killer_confidences, (std::vector<double>{1.0, 1.0, 0.4, 1.0, 1.0, 1.0}));
  EXPECT_EQ(line->victim_confidences, std::vector<double>(8, 1.0));
  EXPECT_NEAR(line->confidence, (26.0 + 0.4) / 27.0, 0.001);
  EXPECT_TRUE(parse_feed_line(std::string_view("Tr0vik knocked out Falcon82"))->killer_confidences == std::vector<double>(6, 1.0));
}

// CTC over a five-key list: repeats collapse, the blank separates a doubled letter, the class
// after the last key is a space, and each character's confidence is its best step's.
TEST(TextReader, GreedyCtcDecodingOverTheKeyList) {
  const std::vector<std::string> keys = {"a", "b", "\xe4\xb9\x82", "0", "_"};  // "乂" is one character
  const size_t classes = keys.size() + 2;                                   // blank, keys, space
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, float>> steps;  // the winning class and its probability
    std::string text;
    std::vector<double> confidences;
  };
  const std::vector<Case> cases = {
      {"repeats collapse", {{1, 0.9f}, {1, 0.7f}, {2, 0.8f}}, "ab", {0.9, 0.8}},
      {"a blank between repeats keeps both", {{1, 0.6f}, {0, 0.9f}, {1, 0.95f}}, "aa", {0.6, 0.95}},
      {"blanks only", {{0, 0.9f}, {0, 0.9f}}, "", {}},
      {"the last class is a space", {{4, 0.8f}, {6, 0.7f}, {5, 0.9f}, {5, 0.95f}}, "0 _", {0.8, 0.7, 0.95}},
      {"a multi-byte key is one character", {{3, 0.5f}, {0, 0.9f}, {2, 0.9f}}, "\xe4\xb9\x82" "b", {0.5, 0.9}},
      {"no steps", {}, "", {}},
  };
  for (const auto& c : cases) {
    std::vector<float> matrix(c.steps.size() * classes, 0.0f);
    for (size_t t = 0; t < c.steps.size(); ++t) {
      const auto [best, p] = c.steps[t];
      for (size_t k = 0; k < classes; ++k) matrix[t * classes + k] = k == best ? p : (1.0f - p) / (classes - 1);
    }
    const auto r = _ctc_greedy(matrix.data(), c.steps.size(), classes, keys);
    EXPECT_EQ(r.text, c.text) << c.name;
    ASSERT_EQ(r.confidences.size(), c.confidences.size()) << c.name;
    for (size_t i = 0; i < c.confidences.size(); ++i) EXPECT_NEAR(r.confidences[i], c.confidences[i], 1e-6) << c.name;
  }
}

// The detector's map to the line's box: the words of the row of the largest blob joined, grown
// by the detector's margin; faint blobs and blobs of other rows left out.
TEST(TextReader, TheLineBoxJoinsTheWordsOfOneRow) {
  cv::Mat map(96, 400, CV_32F, cv::Scalar(0.0f));
  map(cv::Rect(40, 40, 120, 16)).setTo(0.9f);   // a word
  map(cv::Rect(175, 42, 90, 14)).setTo(0.8f);   // the next word, same row
  map(cv::Rect(300, 5, 60, 10)).setTo(0.9f);    // another row, above
  map(cv::Rect(280, 40, 60, 16)).setTo(0.35f);  // too faint to be text
  const auto box = _line_box(map);
  ASSERT_TRUE(box.has_value());
  EXPECT_LT(box->x, 40);
  EXPECT_GT(box->x + box->width, 265);
  EXPECT_LT(box->x + box->width, 280);
  EXPECT_LT(box->y, 40);
  EXPECT_GT(box->y, 15);
  EXPECT_GT(box->y + box->height, 56);
  EXPECT_FALSE(_line_box(cv::Mat(96, 400, CV_32F, cv::Scalar(0.2f))).has_value());
  EXPECT_FALSE(_line_box(cv::Mat()).has_value());
}

// Without the model files, or with a broken one, no reader is made: the first failure's reason is
// kept (one warning for the analysis) and no further reader is tried.
TEST(TextReader, MissingOrBrokenModelsGiveNoReaderAndOneReason) {
  trovik::testing::ScratchDir dir("trovik-ocr-models");
  const auto broken = dir.path() / "broken";
  std::filesystem::create_directories(broken);
  for (const char* name : {OCR_DETECTOR_FILE, OCR_RECOGNISER_FILE, OCR_KEYS_FILE}) {
    std::ofstream(broken / name) << "not a model";
  }
  struct Case {
    std::filesystem::path dir;
    const char* reason;  // a part of the reason
  };
  const Case cases[] = {{dir.path() / "none", OCR_DETECTOR_FILE}, {broken, "cannot be loaded"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ocr_models_present(c.dir), c.dir == broken);
    EXPECT_THROW(FeedReader(c.dir, nullptr), std::runtime_error) << c.dir;
    trovik::services::EngineEnvironment environment;
    environment.set_ocr_model_dir(c.dir.string());
    FeedReaders readers(&environment);
    EXPECT_EQ(readers.acquire().get(), nullptr) << c.dir;
    const std::string reason = readers.failure();
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(readers.acquire().get(), nullptr) << c.dir;
    EXPECT_EQ(readers.failure(), reason);
  }
}

}  // namespace
