/*
 * Checks the path from a video frame to a scored event: a frame is letterboxed into a planar float
 * input, a detector session runs on it, the class maxima become a ModelScores, and score_candidate
 * fuses those with visual and audio values. The fusion and letterbox tests are pure arithmetic on
 * constants. The Detector tests open real ONNX files, some written on demand by a Python script
 * into a scratch directory that the whole suite shares. A fake session covers output shapes that
 * no model file is needed for, and drawn frames show which class the default model answers to.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "app/core/errors.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/event_model.hpp"
#include "app/services/bgmi_highlights/event_model_internal.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::bgmi;
using trovik::core::EngineError;
namespace fs = std::filesystem;

namespace {

constexpr int S = 640;
// Values in one colour plane, 640 x 640 = 409600. The type is size_t so that offsets built from it
// are computed in size_t as well.
constexpr size_t PLANE = static_cast<size_t>(S) * S;
const float GREY = 114.0f / 255.0f;

fs::path default_model() { return trovik::testing::repo_root() / "public/models/bgmi-killfeed.onnx"; }

// ---------------------------------------------------------------- score_candidate

struct ScoreCase {
  const char* name;
  ModelScores m;
  VisualFeatures v;
  double audio;
  double score;  // NaN: not checked
  int evidence;
  const char* reason;
};

// The arguments are passed on by position, so their order must stay that of the ModelScores
// fields; a swap would still compile because all five are doubles.
ModelScores ms(double killfeed, double headshot, double knock, double mvp, double damage) {
  return ModelScores{killfeed, headshot, knock, mvp, damage};
}

const ModelScores M1 = ms(0.9, 0.1, 0.6, 0.0, 0.0);
const VisualFeatures V1{.damage = 0.2, .tracer = 0.0, .own_feed = 0.8, .non_gameplay = 0.0,
                        .knock_icon = 0.7, .elimination_icon = 0.1, .scope = 0.0,
                        .feed_motion = 0.3, .temporal = 0.5};

// The features come in by value, so a case can alter its copy while V1 stays as it is for the
// other cases.
VisualFeatures with(VisualFeatures v, const std::function<void(VisualFeatures&)>& change) {
  change(v);
  return v;
}

// Leaves non_gameplay at 0, since that value lowers the score instead of supporting it; the
// menu-screen case sets it to 1 itself.
VisualFeatures all_visual(double x) {
  return VisualFeatures{.damage = x, .tracer = x, .own_feed = x, .non_gameplay = 0.0,
                        .knock_icon = x, .elimination_icon = x, .scope = x,
                        .feed_motion = x, .temporal = x};
}

// NaN marks a row whose score is left out. It compares unequal even to itself, so the loop has to
// detect it with isnan.
const double UNCHECKED = std::nan("");

TEST(ScoreCandidate, WorkedExamples) {
  // Each row starts from a known case and moves one thing. With non_gameplay at 0.5 the score
  // drops from 0.755 to 0.393 while the evidence count stays 4. An elimination icon of 0.5 needs a
  // knock above 0.5 x 1.15 = 0.575 to lose its reason, so exactly 0.575 still gives elimination.
  // With no evidence at all the reason is elimination too.
  const std::vector<ScoreCase> cases = {
      {"strong knock with bonus", M1, V1, 0.6, 0.755, 4, "knock"},
      {"half menu screen damps the score, not the count", M1,
       with(V1, [](auto& v) { v.non_gameplay = 0.5; }), 0.6, 0.393, 4, "knock"},
      {"no corroborator, no bonus", M1, with(V1, [](auto& v) { v.temporal = 0.3; }), 0.2, 0.569,
       2, "knock"},
      {"scope from tracers gives the small bonus", ms(0.2, 0.9, 0.1, 0.0, 0.5),
       VisualFeatures{.damage = 0.1, .tracer = 0.7, .own_feed = 0.62, .non_gameplay = 0.0,
                      .knock_icon = 0.5, .elimination_icon = 0.45, .scope = 0.1,
                      .feed_motion = 0.0, .temporal = 0.0},
       0.0, 0.486, 3, "elimination"},
      {"all zero", ModelScores{}, VisualFeatures{}, 0.0, 0.0, 0, "elimination"},
      {"knock exactly 1.15 times elimination", ModelScores{},
       VisualFeatures{.knock_icon = 0.575, .elimination_icon = 0.5}, 0.0, UNCHECKED, 1,
       "elimination"},
      {"knock at its threshold", ModelScores{}, VisualFeatures{.knock_icon = 0.48}, 0.0,
       UNCHECKED, 1, "knock"},
      {"everything at 1", ms(1, 1, 1, 1, 1), all_visual(1.0), 1.0, 1.0, 6, "elimination"},
      {"everything at 1 on a menu screen", ms(1, 1, 1, 1, 1),
       with(all_visual(1.0), [](auto& v) { v.non_gameplay = 1.0; }), 1.0, 0.044, 6,
       "elimination"},
      {"model alone passes no test", ms(1.0, 0.0, 1.0, 0.0, 0.0), VisualFeatures{}, 0.0, 0.215,
       0, "elimination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CandidateScore r = score_candidate(c.m, c.v, c.audio);
    if (!std::isnan(c.score)) {
      // Allows only a few units in the last place, so the table must hold the final three-decimal
      // score, not an approximation of it.
      EXPECT_DOUBLE_EQ(r.score, c.score);
    }
    EXPECT_EQ(r.evidence_count, c.evidence);
    EXPECT_EQ(r.reason, c.reason);
  }
}

// The record's entries in its JSON key order.
std::vector<std::pair<std::string, double>> entries(const ModelScores& m) {
  // Iterating the JSON object gives its keys in the order the document holds them, so comparing
  // the resulting vector checks names, values and order in one step.
  const trovik::core::Json j = m.to_json();
  std::vector<std::pair<std::string, double>> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(it.key(), it.value().get<double>());
  return out;
}

TEST(ModelScores, JsonKeepsTheClassOrder) {
  const std::vector<std::pair<std::string, double>> want = {
      {"killfeed_row", 0.1}, {"headshot_banner", 0.2}, {"knock_icon", 0.3}, {"mvp_screen", 0.4},
      {"damage_number", 0.5}};
  EXPECT_EQ(entries(ms(0.1, 0.2, 0.3, 0.4, 0.5)), want);
}

// ---------------------------------------------------------------- _letterbox

float at(const std::vector<float>& input, int plane, int row, int col) {
  // The input is planar: all of plane 0, then plane 1, then plane 2, each row by row. Plane 1, row
  // 30, column 600 is at 409600 + 30 x 640 + 600 = 429400.
  return input[plane * PLANE + static_cast<size_t>(row) * S + col];
}

// Checks one input row or column: grey outside [first, last], the colour (r, g, b) inside.
void expect_line(const std::vector<float>& input, bool is_row, int index, int first, int last,
                 cv::Vec3f rgb) {
  // Passing S for both first and last makes the inside range empty, because i stops at 639;
  // callers use that to demand a line that is grey throughout.
  for (int i = 0; i < S; ++i) {
    const bool inside = i >= first && i <= last;
    for (int p = 0; p < 3; ++p) {
      const float v = is_row ? at(input, p, index, i) : at(input, p, i, index);
      const float want = inside ? rgb[p] : GREY;
      // A fatal assertion ends only this helper, at its first wrong value. That keeps a misplaced
      // frame from printing up to 1920 failures per line, and the caller goes on to its next line.
      ASSERT_FLOAT_EQ(v, want) << (is_row ? "row " : "column ") << index << " at " << i
                               << " plane " << p;
    }
  }
}

TEST(Letterbox, PlacesTheFrameCentredOnGrey) {
  const cv::Vec3f red(1.0f, 0.0f, 0.0f), blue(0.0f, 0.0f, 1.0f);
  struct Case {
    int w, h;
    cv::Scalar bgr;
    cv::Vec3f rgb;
    bool landscape;  // content spans rows 140..499 (else columns 140..499)
  };
  // 1280x720 is scaled by 0.5 to 640x360, leaving (640 - 360) / 2 = 140 grey rows above. 854x480
  // gives 359.7 rows, which must round to 360 to fill the same band. The colours are BGR in the
  // frame and RGB in the input, so Scalar(0, 0, 255) has to arrive in plane 0.
  const Case cases[] = {
      {1280, 720, cv::Scalar(0, 0, 255), red, true},
      {854, 480, cv::Scalar(0, 0, 255), red, true},
      {720, 1280, cv::Scalar(255, 0, 0), blue, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const cv::Mat frame(c.h, c.w, CV_8UC3, c.bgr);
    const auto input = _letterbox(frame);
    ASSERT_EQ(input.size(), 3 * PLANE);
    // Along the short side: grey up to 139 and from 500 on; along the long side all content.
    expect_line(input, !c.landscape, 0, 140, 499, c.rgb);
    expect_line(input, !c.landscape, 639, 140, 499, c.rgb);
    expect_line(input, c.landscape, 139, S, S, c.rgb);
    expect_line(input, c.landscape, 140, 0, 639, c.rgb);
    expect_line(input, c.landscape, 499, 0, 639, c.rgb);
    expect_line(input, c.landscape, 500, S, S, c.rgb);
  }
}

TEST(Letterbox, KeepsPixelsWhereTheyBelongAndTinyFramesSurvive) {
  // A 640x640 frame needs neither scaling nor padding, so every pixel must keep its row and
  // column. A swap of the two would move the red pixel from (20, 10) to (10, 20). The dim green
  // checks the scaling of values: 51 / 255 = 0.2.
  cv::Mat frame(640, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  frame.at<cv::Vec3b>(20, 10) = cv::Vec3b(0, 0, 255);  // pure red
  frame.at<cv::Vec3b>(30, 600) = cv::Vec3b(0, 51, 0);  // dim green
  const auto input = _letterbox(frame);
  EXPECT_FLOAT_EQ(at(input, 0, 20, 10), 1.0f);
  EXPECT_FLOAT_EQ(at(input, 1, 20, 10), 0.0f);
  EXPECT_FLOAT_EQ(at(input, 2, 20, 10), 0.0f);
  EXPECT_FLOAT_EQ(at(input, 1, 30, 600), 0.2f);
  EXPECT_FLOAT_EQ(at(input, 0, 30, 600), 0.0f);

  // A 2000x1 strip still keeps one row, at row (640 - 1) / 2 rounded down.
  const auto strip = _letterbox(cv::Mat(1, 2000, CV_8UC3, cv::Scalar(255, 255, 255)));
  // The scale is 640 / 2000 = 0.32, which would round the single row down to height 0; the height
  // has to be held at 1 or nothing of the frame would be left.
  EXPECT_FLOAT_EQ(at(strip, 0, 319, 5), 1.0f);
  EXPECT_FLOAT_EQ(at(strip, 0, 318, 5), GREY);
  EXPECT_FLOAT_EQ(at(strip, 0, 320, 5), GREY);
}

// ---------------------------------------------------------------- the detector

class Detector : public ::testing::Test {
 protected:
  // Created once for the suite, because the model variants written into it are reused between
  // tests. TearDownTestSuite deletes it, so no path from make_model may be used after the suite
  // ends.
  static void SetUpTestSuite() { scratch_ = new trovik::testing::ScratchDir("trovik-model"); }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  // Writes a model variant with the generator script; returns its path.
  static fs::path make_model(const std::string& variant) {
    const fs::path out = scratch_->path() / (variant + ".onnx");
    // A variant is generated once and then found on disk, which spares a Python run for each
    // further use.
    if (fs::exists(out)) return out;
    const auto r = trovik::core::Subprocess::run(
        {"/usr/bin/python3", (trovik::testing::repo_root() / "tools/make_default_model.py").string(),
         "--variant", variant, "--out", out.string()});
    // A fatal assertion cannot be used in a function that returns a value, so a failed script is
    // recorded here with its stderr and the path is returned regardless.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  }

  // Turns the outcome of opening a model into text: the EngineError message, or the marker
  // "(opened)". Other exception types are not caught and fail the test, which is how the tests
  // insist that runtime errors arrive as EngineError.
  static std::string open_error(const fs::path& model) {
    try {
      trovik::services::EngineEnvironment environment;
      open_detector(model.string(), environment);
    } catch (const EngineError& e) {
      return e.what();
    }
    return "(opened)";
  }

  static trovik::testing::ScratchDir* scratch_;
  trovik::services::EngineEnvironment environment_;
};
trovik::testing::ScratchDir* Detector::scratch_ = nullptr;

TEST_F(Detector, TheGeneratorRebuildsTheShippedModelByteForByte) {
  const fs::path rebuilt = make_model("default");
  const std::string shipped = trovik::testing::read_text(default_model());
  EXPECT_LT(shipped.size(), 1u << 20);
  // Compared inside EXPECT_TRUE so that a mismatch prints the hint below rather than two binary
  // files.
  EXPECT_TRUE(trovik::testing::read_text(rebuilt) == shipped)
      << "public/models/bgmi-killfeed.onnx is out of date; run tools/make_default_model.py";
}

TEST_F(Detector, DefaultModelOpensOnTheCpuAndFallsBackAgainOnTheNextOpen) {
  // This machine lists the CUDA provider but cannot load it; both opens must land on the CPU.
  for (int i = 0; i < 2; ++i) {
    // Both rounds use the fixture's environment_, so the second open runs with whatever the first
    // one left in it.
    const auto session = open_detector(default_model().string(), environment_);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->provider(), "CPUExecutionProvider");
  }
}

TEST_F(Detector, RefusesModelsWhoseDeclaredOutputIsNotNineRows) {
  // Nine rows are four box rows plus one for each of the five classes. A dimension the model
  // leaves open is reported as -1 and refused as well, already when the model is opened.
  EXPECT_EQ(open_error(make_model("rows8")),
            "BGMI model has unexpected output shape: [1, 8, 3200]");
  EXPECT_EQ(open_error(make_model("open-rows")),
            "BGMI model has unexpected output shape: [1, -1, 3200]");
}

TEST_F(Detector, RuntimeFailuresBecomeEngineErrors) {
  const fs::path junk = scratch_->path() / "junk.onnx";
  trovik::testing::write_text(junk, "this is not a model");
  const std::string missing = open_error(scratch_->path() / "missing.onnx");
  const std::string garbage = open_error(junk);
  EXPECT_NE(missing, "(opened)");
  EXPECT_NE(garbage, "(opened)");
  // The wording comes from the runtime, so only its presence is required.
  EXPECT_FALSE(garbage.empty());
}

TEST_F(Detector, AnOutputOfTheWrongRankFailsWhenScoring) {
  // This variant passes open_detector, so the rank has to be checked again on the output that a
  // run really returns.
  auto session = open_detector(make_model("wrong-rank").string(), environment_);
  const cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(128, 128, 128));
  try {
    model_scores(*session, frame);
    FAIL() << "scored an output of rank 2";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "Unexpected BGMI model output shape: (9, 3200)");
  }
}

TEST_F(Detector, NoDetectionsScoreZero) {
  auto session = open_detector(make_model("no-detections").string(), environment_);
  // Yellow is what the default model reports as mvp_screen, yet with no detections to take a
  // maximum over, each class must come out as 0.
  cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(0, 200, 255));  // yellow everywhere
  for (const auto& [name, value] : entries(model_scores(*session, frame))) {
    EXPECT_EQ(value, 0.0) << name;
  }
}

// A fake session shows how rows the output lacks are read.
class FixedOutput : public DetectorSession {
 public:
  FixedOutput(std::vector<int64_t> shape, std::vector<float> data)
      : shape_(std::move(shape)), data_(std::move(data)) {}
  const std::string& provider() const override { return provider_; }
  // Ignores the input and returns copies, so one object can answer any number of runs.
  std::pair<std::vector<int64_t>, std::vector<float>> run(const std::vector<float>&) override {
    return {shape_, data_};
  }

 private:
  std::string provider_ = "CPUExecutionProvider";
  std::vector<int64_t> shape_;
  std::vector<float> data_;
};

TEST(ModelScoresOf, TakesEachClassMaximumAndZeroForMissingRows) {
  const cv::Mat frame(10, 10, CV_8UC3, cv::Scalar(0, 0, 0));
  // 7 rows x 3 detections: 4 box rows, then killfeed_row, headshot_banner, knock_icon.
  std::vector<float> data = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                             0.1f, 0.71237f, 0.3f,  // killfeed_row
                             0.0f, 0.0f, 0.0f,     // headshot_banner
                             0.5f, -1.0f, 0.2f};   // knock_icon
  // The box rows hold 9 so that reading a class from the wrong row would show at once. The
  // killfeed_row maximum 0.71237 is rounded to 0.7124, and the two classes whose rows are absent
  // read as 0.
  FixedOutput seven({1, 7, 3}, data);
  const ModelScores m = model_scores(seven, frame);
  EXPECT_DOUBLE_EQ(m.killfeed_row, 0.7124);
  EXPECT_DOUBLE_EQ(m.headshot_banner, 0.0);
  EXPECT_DOUBLE_EQ(m.knock_icon, 0.5);
  EXPECT_DOUBLE_EQ(m.mvp_screen, 0.0);
  EXPECT_DOUBLE_EQ(m.damage_number, 0.0);

  // An output with no batch entry counts as no detections and gives zeros, whereas four rows hold
  // boxes but no class at all and must throw.
  FixedOutput empty_batch({0, 9, 3}, {});
  EXPECT_DOUBLE_EQ(model_scores(empty_batch, frame).killfeed_row, 0.0);

  FixedOutput four_rows({1, 4, 2}, std::vector<float>(8, 0.5f));
  EXPECT_THROW(model_scores(four_rows, frame), EngineError);
}

// ---------------------------------------------------------------- what the default model sees

const cv::Scalar BG(110, 120, 115);       // a muted gameplay background
// The colours are in OpenCV's BGR order: CYAN is blue 250, green 225, red 40.
const cv::Scalar DARK(28, 24, 22);        // kill-feed banner
const cv::Scalar CYAN(250, 225, 40);      // own kill message
const cv::Scalar ORANGE(0, 140, 255);     // knock figure
const cv::Scalar RED(30, 30, 235);        // damage digits, headshot banner
const cv::Scalar WHITE(255, 255, 255);
const cv::Scalar YELLOW(0, 205, 255);     // lobby and result buttons

cv::Mat grey_frame() { return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(128, 128, 128)); }

cv::Mat background() { return cv::Mat(720, 1280, CV_8UC3, BG); }

// The text is drawn the same way with or without the banner, so a difference in score between the
// two frames comes from the banner alone.
cv::Mat kill_feed(bool banner) {
  cv::Mat f = background();
  if (banner) cv::rectangle(f, cv::Rect(430, 462, 420, 44), DARK, cv::FILLED);
  cv::putText(f, "You knocked out Raider07", cv::Point(446, 492), cv::FONT_HERSHEY_SIMPLEX, 0.75,
              CYAN, 2, cv::LINE_AA);
  return f;
}

cv::Mat knock_figure() {
  cv::Mat f = background();
  // A crawling figure: long low body and a head, about 36 x 18 pixels.
  cv::ellipse(f, cv::Point(655, 516), cv::Size(15, 6), 0, 0, 360, ORANGE, cv::FILLED);
  cv::circle(f, cv::Point(674, 510), 5, ORANGE, cv::FILLED);
  cv::line(f, cv::Point(645, 520), cv::Point(638, 526), ORANGE, 3);
  return f;
}

cv::Mat damage_digits() {
  cv::Mat f = background();
  cv::putText(f, "127", cv::Point(700, 300), cv::FONT_HERSHEY_SIMPLEX, 1.1, RED, 3, cv::LINE_AA);
  return f;
}

cv::Mat headshot_banner() {
  cv::Mat f = background();
  cv::rectangle(f, cv::Rect(520, 430, 240, 36), RED, cv::FILLED);
  cv::putText(f, "HEADSHOT", cv::Point(560, 458), cv::FONT_HERSHEY_SIMPLEX, 0.8, WHITE, 2,
              cv::LINE_AA);
  return f;
}

cv::Mat lobby_buttons() {
  cv::Mat f = background();
  cv::rectangle(f, cv::Rect(40, 610, 250, 80), YELLOW, cv::FILLED);
  cv::putText(f, "START", cv::Point(110, 662), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(20, 20, 20),
              2);
  cv::rectangle(f, cv::Rect(1000, 630, 200, 60), YELLOW, cv::FILLED);
  return f;
}

double score_of(const ModelScores& m, const std::string& name) {
  for (const auto& [key, value] : entries(m)) {
    if (key == name) return value;
  }
  // Throws for an unknown name; returning 0 would let a misspelt class pass every upper-bound
  // check.
  throw std::out_of_range(name);
}

TEST_F(Detector, DefaultModelRespondsToWhatEachClassNames) {
  auto session = open_detector(default_model().string(), environment_);
  const ModelScores grey = model_scores(*session, grey_frame());
  const ModelScores black =
      model_scores(*session, cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0)));
  const ModelScores plain = model_scores(*session, background());
  // Three frames without any element set the baseline: each class must stay at or below 0.02, so
  // that the 0.6 demanded below comes from the drawn element and not from the background.
  for (const auto& [name, value] : entries(grey)) {
    EXPECT_LE(value, 0.02) << "grey frame, " << name;
    EXPECT_LE(score_of(black, name), 0.02) << "black frame, " << name;
    EXPECT_LE(score_of(plain, name), 0.02) << "plain background, " << name;
  }

  struct Case {
    const char* name;
    cv::Mat frame;
    const char* cls;
  };
  const Case cases[] = {
      {"cyan text on a dark banner", kill_feed(true), "killfeed_row"},
      {"orange knock figure", knock_figure(), "knock_icon"},
      {"red digits", damage_digits(), "damage_number"},
      {"red banner with white text", headshot_banner(), "headshot_banner"},
      {"yellow buttons", lobby_buttons(), "mvp_screen"},
  };
  for (const auto& c : cases) {
    const ModelScores m = model_scores(*session, c.frame);
    SCOPED_TRACE(std::string(c.name) + ": " + m.to_json().dump());
    EXPECT_GE(score_of(m, c.cls), 0.6);
    EXPECT_GE(score_of(m, c.cls) - score_of(grey, c.cls), 0.5);
  }
}

TEST_F(Detector, KillFeedTextWithoutItsBannerScoresLower) {
  auto session = open_detector(default_model().string(), environment_);
  const double with_banner = model_scores(*session, kill_feed(true)).killfeed_row;
  const ModelScores bare = model_scores(*session, kill_feed(false));
  EXPECT_LE(bare.killfeed_row, 0.35);
  EXPECT_GT(with_banner, bare.killfeed_row + 0.3);
  // Cyan text is not an orange figure nor red digits.
  EXPECT_LE(bare.knock_icon, 0.02);
  EXPECT_LE(bare.damage_number, 0.02);
}

TEST_F(Detector, ElementsOutsideTheirRegionDoNotCount) {
  auto session = open_detector(default_model().string(), environment_);
  cv::Mat f = background();
  // The knock figure drawn in the top-left corner, far from the icon area.
  cv::ellipse(f, cv::Point(120, 80), cv::Size(15, 6), 0, 0, 360, ORANGE, cv::FILLED);
  // The ellipse has the size and colour of the body in knock_figure, which is centred at (655,
  // 516) there and at (120, 80) here, so its place is what must keep the score down.
  EXPECT_LE(model_scores(*session, f).knock_icon, 0.02);
}

}  // namespace
