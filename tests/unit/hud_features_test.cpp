#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tests/fixtures/colours.hpp"
#include "app/core/numbers.hpp"
#include "app/services/bgmi_highlights/hud_features.hpp"
#include "app/services/bgmi_highlights/hud_features_internal.hpp"
#include "app/services/bgmi_highlights/icon_detector_internal.hpp"

using namespace trovik::bgmi;

namespace {

const cv::Scalar BLACK(0, 0, 0);
const cv::Scalar GREY(128, 128, 128);
const cv::Scalar YELLOW(0, 255, 255);  // hue 30
const cv::Scalar RED(0, 0, 255);       // hue 0
const cv::Scalar GREEN(0, 255, 0);     // hue 60
const cv::Scalar CYAN(255, 255, 0);    // hue 90
const cv::Scalar ORANGE(0, 128, 255);  // hue 15

cv::Mat filled(int width, int height, const cv::Scalar& colour) { return cv::Mat(height, width, CV_8UC3, colour); }

// Paints the first n pixels of a region, row by row.
void paint_first(cv::Mat& frame, const cv::Rect& region, int n, const cv::Scalar& colour) {
  const cv::Vec3b c(static_cast<uchar>(colour[0]), static_cast<uchar>(colour[1]), static_cast<uchar>(colour[2]));
  ASSERT_LE(n, region.area());
  for (int i = 0; i < n; ++i) frame.at<cv::Vec3b>(region.y + i / region.width, region.x + i % region.width) = c;
}

VisualFeatures features_of(const cv::Mat& frame) { return visual_features(frame).first; }

cv::Rect rect_of(const cv::Mat& view) {
  cv::Size whole;
  cv::Point offset;
  view.locateROI(whole, offset);
  return cv::Rect(offset, view.size());
}

cv::Scalar scalar_with_hsv(int h, int s, int v) {
  const cv::Vec3b c = trovik::testing::bgr_with_hsv(h, s, v);
  return cv::Scalar(c[0], c[1], c[2]);
}

void expect_all(const VisualFeatures& f, double damage, double tracer, double own_feed, double non_gameplay,
                double knock, double elimination, double scope, double feed_motion, const std::string& name) {
  EXPECT_EQ(f.damage, damage) << name;
  EXPECT_EQ(f.tracer, tracer) << name;
  EXPECT_EQ(f.own_feed, own_feed) << name;
  EXPECT_EQ(f.non_gameplay, non_gameplay) << name;
  EXPECT_EQ(f.knock_icon, knock) << name;
  EXPECT_EQ(f.elimination_icon, elimination) << name;
  EXPECT_EQ(f.scope, scope) << name;
  EXPECT_EQ(f.feed_motion, feed_motion) << name;
  EXPECT_EQ(f.temporal, 0.0) << name;
}

}  // namespace

TEST(Crop, ClampsToAtLeastOnePixelAndStaysAView) {
  const cv::Mat frame = filled(1280, 720, GREY);
  struct Case {
    double x0, y0, x1, y1;
    cv::Rect expected;
  } cases[] = {
      {0.18, 0.14, 0.84, 0.76, {230, 100, 845, 447}},  // combat area
      {0.23, 0.54, 0.82, 0.84, {294, 388, 755, 216}},  // centred kill feed
      {0.34, 0.63, 0.66, 0.79, {435, 453, 409, 115}},  // banner context
      {0.0, 0.0, 1.0, 1.0, {0, 0, 1280, 720}},
      {1.5, 0.5, 2.0, 1.0, {1279, 360, 1, 360}},      // beyond the right edge: the last column
      {0.5, 0.5, 0.4, 0.5, {640, 360, 1, 1}},         // x1 not above x0, y1 equal to y0
      {-0.5, -0.5, 0.1, 0.1, {0, 0, 128, 72}},
      {-1.0, -1.0, -0.5, -0.5, {0, 0, 1, 1}},
      {2.0, 2.0, 3.0, 3.0, {1279, 719, 1, 1}},
  };
  for (const auto& c : cases) {
    const cv::Mat crop = _crop(frame, c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(rect_of(crop), c.expected) << c.x0 << "," << c.y0 << "," << c.x1 << "," << c.y1;
    EXPECT_EQ(crop.datastart, frame.datastart) << "not a view";
  }
  EXPECT_EQ(rect_of(_crop(filled(1, 1, GREY), 0.23, 0.54, 0.82, 0.84)), cv::Rect(0, 0, 1, 1));
  EXPECT_EQ(rect_of(_crop(filled(3, 2, GREY), 0.34, 0.63, 0.66, 0.79)), cv::Rect(1, 1, 1, 1));
}

TEST(VisualFeaturesRecord, KeysInOrderAndLookUpByName) {
  VisualFeatures f;
  f.damage = 0.1;
  f.tracer = 0.2;
  f.own_feed = 0.3;
  f.non_gameplay = 0.4;
  f.knock_icon = 0.5;
  f.elimination_icon = 0.6;
  f.scope = 0.7;
  f.feed_motion = 0.8;
  f.temporal = 0.9;
  EXPECT_EQ(f.to_json().dump(),
            R"({"damage":0.1,"tracer":0.2,"own_feed":0.3,"non_gameplay":0.4,"knock_icon":0.5,)"
            R"("elimination_icon":0.6,"scope":0.7,"feed_motion":0.8,"temporal":0.9})");
  const char* keys[] = {"damage", "tracer", "own_feed", "non_gameplay", "knock_icon",
                        "elimination_icon", "scope", "feed_motion", "temporal"};
  double expected = 0.1;
  for (const char* key : keys) {
    EXPECT_DOUBLE_EQ(f.get(key), expected) << key;
    expected += 0.1;
  }
  EXPECT_THROW(f.get("knock"), std::out_of_range);
}

TEST(VisualFeatures, UniformFrames) {
  const auto [black, black_thumb] = visual_features(filled(1280, 720, BLACK));
  expect_all(black, 0, 0, 0, 0, 0, 0, 1.0, 0, "black");
  const auto [grey, grey_thumb] = visual_features(filled(1280, 720, GREY));
  expect_all(grey, 0, 0, 0, 0, 0, 0, 0, 0, "mid grey");
  ASSERT_EQ(grey_thumb.size(), cv::Size(240, 64));
  ASSERT_EQ(grey_thumb.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(grey_thumb != 128), 0);
  EXPECT_EQ(cv::countNonZero(black_thumb), 0);
  // Grey level 47 is dark for the scope test, 48 is not.
  EXPECT_EQ(features_of(filled(1280, 720, cv::Scalar(47, 47, 47))).scope, 1.0);
  EXPECT_EQ(features_of(filled(1280, 720, cv::Scalar(48, 48, 48))).scope, 0.0);
}

TEST(VisualFeatures, YellowCorners) {
  // 1280x720: the start-button corner is columns 0-357, rows 503-719 (77,686 pixels); the
  // menu-button corner columns 832-1279, the same rows (97,216 pixels).
  const cv::Rect start(0, 503, 358, 217), menu(832, 503, 448, 217);
  struct Case {
    const char* name;
    cv::Rect region;
    int pixels;
    double expected;
  } cases[] = {
      {"start 13%", start, 10099, 0.5},  {"start 18%", start, 13984, 1.0}, {"start 30%", start, 23306, 1.0},
      {"start 7.99%", start, 6214, 0.0}, {"start 10.0005%", start, 7769, 0.2001},  {"menu 5%", menu, 4861, 0.5},
      {"menu 7.5%", menu, 7292, 1.0},    {"menu 2.49%", menu, 2430, 0.0},
  };
  for (const auto& c : cases) {
    cv::Mat frame = filled(1280, 720, GREY);
    paint_first(frame, c.region, c.pixels, YELLOW);
    EXPECT_EQ(features_of(frame).non_gameplay, c.expected) << c.name;
  }
  // The larger corner wins.
  cv::Mat both = filled(1280, 720, GREY);
  paint_first(both, start, 10099, YELLOW);
  paint_first(both, menu, 7292, YELLOW);
  EXPECT_EQ(features_of(both).non_gameplay, 1.0);
}

TEST(VisualFeatures, CombatColours) {
  // 364x202: the combat area is columns 65-304, rows 28-152, 30,000 pixels.
  const cv::Rect combat(65, 28, 240, 125);
  struct Case {
    const char* name;
    cv::Scalar colour;
    int pixels;
    double damage, tracer;
  } cases[] = {
      {"red 0.6%", RED, 180, 0.5, 0.0},
      {"red hue 5", scalar_with_hsv(5, 255, 255), 180, 0.5, 0.0},
      {"red hue 175", scalar_with_hsv(175, 255, 255), 180, 0.5, 0.0},
      {"red 1.2%", RED, 360, 1.0, 0.0},
      {"red 0.3%", RED, 90, 0.25, 0.0},
      {"green 0.7%", GREEN, 210, 0.0, 0.5},
      {"green 1.4%", GREEN, 420, 0.0, 1.0},
      {"green 2%", GREEN, 600, 0.0, 1.0},
  };
  for (const auto& c : cases) {
    cv::Mat frame = filled(364, 202, GREY);
    paint_first(frame, combat, c.pixels, c.colour);
    const VisualFeatures f = features_of(frame);
    EXPECT_EQ(f.damage, c.damage) << c.name;
    EXPECT_EQ(f.tracer, c.tracer) << c.name;
  }
  // Both ends of the hue circle add up.
  cv::Mat mixed = filled(364, 202, GREY);
  paint_first(mixed, combat, 90, scalar_with_hsv(5, 255, 255));
  paint_first(mixed, {65, 100, 240, 53}, 90, scalar_with_hsv(175, 255, 255));
  EXPECT_EQ(features_of(mixed).damage, 0.5);
  // One red row across a combat area 4,224 pixels wide, longer than 255 runs of 16 pixels:
  // 4,224 of 523,776 pixels (columns 1152-5375, rows 28-151).
  cv::Mat wide = filled(6400, 200, GREY);
  wide.row(50).setTo(RED);
  EXPECT_EQ(features_of(wide).damage, 0.672);
}

TEST(VisualFeatures, ColourBoundsAreInclusive) {
  // The whole frame in one colour: inside a range the key takes its full value, outside 0.
  // The own kill message on a plain frame keeps 30 % (no banner): 0.76 x 0.3 for cyan,
  // 0.24 x 0.3 for orange.
  struct Case {
    const char* key;
    int h, s, v;
    double expected;
  } cases[] = {
      {"damage", 10, 115, 255, 1.0},      {"damage", 11, 255, 255, 0.0},      {"damage", 170, 255, 255, 1.0},
      {"damage", 169, 255, 255, 0.0},     {"damage", 0, 115, 255, 1.0},       {"damage", 0, 114, 255, 0.0},
      {"damage", 0, 255, 90, 1.0},        {"damage", 0, 255, 89, 0.0},        {"tracer", 35, 255, 255, 1.0},
      {"tracer", 34, 255, 255, 0.0},      {"tracer", 92, 255, 255, 1.0},      {"tracer", 93, 255, 255, 0.0},
      {"tracer", 60, 90, 255, 1.0},       {"tracer", 60, 89, 255, 0.0},       {"tracer", 60, 255, 80, 1.0},
      {"tracer", 60, 255, 79, 0.0},       {"non_gameplay", 18, 255, 255, 1.0}, {"non_gameplay", 17, 255, 255, 0.0},
      {"non_gameplay", 38, 255, 255, 1.0}, {"non_gameplay", 39, 255, 255, 0.0}, {"non_gameplay", 30, 120, 255, 1.0},
      {"non_gameplay", 30, 119, 255, 0.0}, {"non_gameplay", 30, 255, 120, 1.0}, {"non_gameplay", 30, 255, 119, 0.0},
      {"own_feed", 78, 255, 255, 0.228},  {"own_feed", 77, 255, 255, 0.0},    {"own_feed", 105, 255, 255, 0.228},
      {"own_feed", 106, 255, 255, 0.0},   {"own_feed", 90, 65, 255, 0.228},   {"own_feed", 90, 64, 255, 0.0},
      {"own_feed", 90, 255, 90, 0.228},   {"own_feed", 90, 255, 89, 0.0},     {"own_feed", 4, 255, 255, 0.072},
      {"own_feed", 3, 255, 255, 0.0},     {"own_feed", 28, 255, 255, 0.072},  {"own_feed", 29, 255, 255, 0.0},
      {"own_feed", 16, 100, 255, 0.072},  {"own_feed", 16, 99, 255, 0.0},     {"own_feed", 16, 255, 90, 0.072},
      {"own_feed", 16, 255, 89, 0.0},
  };
  for (const auto& c : cases) {
    const VisualFeatures f = features_of(filled(320, 180, scalar_with_hsv(c.h, c.s, c.v)));
    EXPECT_EQ(f.get(c.key), c.expected) << c.key << " at hsv " << c.h << "," << c.s << "," << c.v;
  }
}

TEST(VisualFeatures, RegionEdges) {
  // 1280x720, grey frame; a painted block just inside a region counts, one just outside does
  // not. Lines are too thin for the yellow thresholds, so the corners get 40-pixel blocks.
  struct Case {
    const char* key;
    cv::Rect block;
    cv::Scalar colour;
    bool counts;
  } cases[] = {
      {"damage", {230, 0, 1, 720}, RED, true},          {"damage", {229, 0, 1, 720}, RED, false},
      {"damage", {1074, 0, 1, 720}, RED, true},         {"damage", {1075, 0, 1, 720}, RED, false},
      {"damage", {0, 100, 1280, 1}, RED, true},         {"damage", {0, 99, 1280, 1}, RED, false},
      {"damage", {0, 546, 1280, 1}, RED, true},         {"damage", {0, 547, 1280, 1}, RED, false},
      {"tracer", {1074, 0, 1, 720}, GREEN, true},       {"tracer", {1075, 0, 1, 720}, GREEN, false},
      {"own_feed", {294, 0, 1, 720}, CYAN, true},       {"own_feed", {293, 0, 1, 720}, CYAN, false},
      {"own_feed", {1048, 0, 1, 720}, CYAN, true},      {"own_feed", {1049, 0, 1, 720}, CYAN, false},
      {"own_feed", {0, 388, 1280, 1}, CYAN, true},      {"own_feed", {0, 387, 1280, 1}, CYAN, false},
      {"own_feed", {0, 603, 1280, 1}, CYAN, true},      {"own_feed", {0, 604, 1280, 1}, CYAN, false},
      {"non_gameplay", {318, 503, 40, 217}, YELLOW, true}, {"non_gameplay", {358, 503, 40, 217}, YELLOW, false},
      {"non_gameplay", {0, 503, 358, 40}, YELLOW, true},   {"non_gameplay", {0, 463, 358, 40}, YELLOW, false},
      {"non_gameplay", {832, 503, 40, 217}, YELLOW, true}, {"non_gameplay", {792, 503, 40, 217}, YELLOW, false},
  };
  for (const auto& c : cases) {
    cv::Mat frame = filled(1280, 720, GREY);
    frame(c.block).setTo(c.colour);
    const double value = features_of(frame).get(c.key);
    if (c.counts)
      EXPECT_GT(value, 0.0) << c.key << " " << c.block;
    else
      EXPECT_EQ(value, 0.0) << c.key << " " << c.block;
  }
}

TEST(VisualFeatures, OwnKillMessageOverItsBanner) {
  // 1280x720: cyan and orange in the kill feed above the banner (rows 388-452), the banner
  // (columns 435-843, rows 453-567, 47,035 pixels) darkened pixel by pixel.
  const cv::Rect banner(435, 453, 409, 115);
  struct Case {
    const char* name;
    bool cyan, orange;
    int dark_pixels;
    double expected;
  } cases[] = {
      {"one-fifth dark banner", true, true, 9407, 1.0},
      {"no banner", true, true, 0, 0.3},
      {"cyan only", true, false, 9407, 0.76},
      {"orange only", false, true, 9407, 0.24},
      {"nothing", false, false, 9407, 0.0},
  };
  for (const auto& c : cases) {
    cv::Mat frame = filled(1280, 720, GREY);
    if (c.cyan) frame(cv::Rect(294, 390, 141, 19)).setTo(CYAN);      // 2,679 px, over 1.5 %
    if (c.orange) frame(cv::Rect(294, 420, 141, 10)).setTo(ORANGE);  // 1,410 px, over 0.6 %
    paint_first(frame, banner, c.dark_pixels, BLACK);
    EXPECT_EQ(features_of(frame).own_feed, c.expected) << c.name;
  }
}

TEST(VisualFeatures, BannerDarkFractions) {
  // 400x162: kill feed columns 92-327, rows 87-135; banner columns 136-263, rows 102-126
  // (3,200 pixels, so the fractions below are exact).
  const cv::Rect banner(136, 102, 128, 25);
  struct Case {
    int dark_pixels;
    double expected;
  } cases[] = {
      {0, 0.3},       // 0.0
      {96, 0.3},      // 0.03: the lower end of the triangle
      {1856, 0.3},    // 0.58: the upper end
      {640, 1.0},     // 0.2: the ideal
      {320, 0.5882},  // 0.1: context 0.4118
      {1280, 0.6316}, // 0.4: context 0.4737
      {3200, 0.3},    // all dark
  };
  for (const auto& c : cases) {
    cv::Mat frame = filled(400, 162, GREY);
    frame(cv::Rect(92, 87, 44, 6)).setTo(CYAN);    // 264 px of 11,564: over 1.5 %
    frame(cv::Rect(92, 95, 44, 4)).setTo(ORANGE);  // 176 px: over 0.6 %
    paint_first(frame, banner, c.dark_pixels, BLACK);
    EXPECT_EQ(features_of(frame).own_feed, c.expected) << c.dark_pixels << " dark pixels";
  }
  // Dark means a grey level below 105.
  for (const auto& [level, expected] : {std::pair{104, 1.0}, std::pair{105, 0.3}}) {
    cv::Mat frame = filled(400, 162, GREY);
    frame(cv::Rect(92, 87, 44, 6)).setTo(CYAN);
    frame(cv::Rect(92, 95, 44, 4)).setTo(ORANGE);
    paint_first(frame, banner, 640, cv::Scalar::all(level));
    EXPECT_EQ(features_of(frame).own_feed, expected) << "grey level " << level;
  }
}

TEST(VisualFeatures, BannerFactor) {
  struct Case {
    double context, expected;
  } cases[] = {{0.75, 1.0}, {0.7, 0.79}, {0.0, 0.3}, {1.0, 1.0}, {0.7499, 0.82493}, {0.9, 1.0}};
  for (const auto& c : cases) EXPECT_NEAR(_banner_factor(c.context), c.expected, 1e-12) << c.context;
}

TEST(VisualFeatures, FeedMotionBetweenGreyLevels) {
  struct Case {
    int first, second;
    double expected;
  } cases[] = {
      {100, 100, 0.0}, {100, 118, 0.375}, {100, 119, 1.0}, {118, 100, 0.375}, {100, 106, 0.125}, {0, 255, 1.0},
  };
  for (const auto& c : cases) {
    const auto [first, thumb] = visual_features(filled(640, 360, cv::Scalar::all(c.first)));
    EXPECT_EQ(first.feed_motion, 0.0) << "first frame of a sequence";
    const auto [second, second_thumb] = visual_features(filled(640, 360, cv::Scalar::all(c.second)), thumb);
    EXPECT_EQ(second.feed_motion, c.expected) << c.first << " then " << c.second;
  }
}

TEST(VisualFeatures, FeedMotionMeasuresOnlyTheKillFeed) {
  // 814x427: the kill feed is columns 187-666, rows 230-357, exactly twice the thumbnail.
  cv::Mat frame = filled(814, 427, cv::Scalar::all(100));
  const auto [first, thumb] = visual_features(frame);

  cv::Mat outside = filled(814, 427, cv::Scalar::all(255));
  outside(cv::Rect(187, 230, 480, 128)).setTo(cv::Scalar::all(100));
  EXPECT_EQ(visual_features(outside, thumb).first.feed_motion, 0.0);

  // A tenth of the feed brighter by 20: 0.1 x 2.4 + 2 / 48.
  cv::Mat inside = frame.clone();
  inside(cv::Rect(187, 230, 48, 128)).setTo(cv::Scalar::all(120));
  EXPECT_EQ(visual_features(inside, thumb).first.feed_motion, 0.2817);
}

TEST(VisualFeatures, ThumbnailIsTheAreaAveragedGreyKillFeed) {
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::RNG rng(7);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  const auto [features, thumb] = visual_features(frame);
  cv::Mat gray, expected;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  cv::resize(gray(cv::Rect(294, 388, 755, 216)), expected, cv::Size(240, 64), 0, 0, cv::INTER_AREA);
  ASSERT_EQ(thumb.size(), expected.size());
  EXPECT_EQ(cv::countNonZero(thumb != expected), 0);
}

TEST(VisualFeatures, ScopeBands) {
  struct Case {
    const char* name;
    int width, height;
    cv::Rect dark;
    double expected;
  } cases[] = {
      // 72 black rows: 92,160 dark values plus the two 128x72 corner blocks counted again:
      // 110,592 of 368,640 = 0.3.
      {"top band", 1280, 720, {0, 0, 1280, 72}, 0.375},
      {"left band", 1280, 720, {0, 0, 128, 720}, 0.375},
      {"outer tenth all round", 1280, 720, {0, 0, 0, 0}, 1.0},
      {"inside the bands", 1280, 720, {128, 72, 1024, 576}, 0.0},
      // 10x10 uses bands of 2: row 0 gives 10 + 2 + 2 dark of 80.
      {"10x10 first row", 10, 10, {0, 0, 10, 1}, 0.1146},
      {"10x10 first two rows", 10, 10, {0, 0, 10, 2}, 0.4792},
  };
  for (const auto& c : cases) {
    cv::Mat frame = filled(c.width, c.height, GREY);
    if (c.dark.area() > 0) {
      frame(c.dark).setTo(BLACK);
    } else {
      frame.setTo(BLACK);
      frame(cv::Rect(128, 72, 1024, 576)).setTo(GREY);
    }
    EXPECT_EQ(features_of(frame).scope, c.expected) << c.name;
  }
}

TEST(VisualFeatures, IconsComeFromTheIconDetector) {
  cv::Mat frame = filled(1280, 720, BLACK);
  frame(cv::Rect(655, 480, 35, 20)).setTo(CYAN);
  frame(cv::Rect(700, 510, 20, 20)).setTo(CYAN);
  const VisualFeatures f = features_of(frame);
  EXPECT_EQ(f.knock_icon, 0.78);
  EXPECT_EQ(f.elimination_icon, 1.0);
  EXPECT_EQ(std::make_pair(f.knock_icon, f.elimination_icon), _event_icon_scores(frame));
}

TEST(VisualFeatures, TinyFramesWork) {
  const cv::Size sizes[] = {{1, 1}, {1, 5}, {5, 1}, {2, 2}, {3, 3}, {4, 7}, {10, 10}};
  for (const auto& size : sizes) {
    for (const auto& colour : {BLACK, YELLOW, CYAN, RED}) {
      cv::Mat frame(size, CV_8UC3, colour);
      const auto [first, thumb] = visual_features(frame);
      ASSERT_EQ(thumb.size(), cv::Size(240, 64)) << size;
      const auto [second, unused] = visual_features(frame, thumb);
      EXPECT_EQ(second.feed_motion, 0.0) << size;
      for (const char* key : {"damage", "tracer", "own_feed", "non_gameplay", "knock_icon", "elimination_icon",
                              "scope", "feed_motion"}) {
        EXPECT_GE(first.get(key), 0.0) << size << " " << key;
        EXPECT_LE(first.get(key), 1.0) << size << " " << key;
      }
    }
  }
  EXPECT_EQ(features_of(filled(1, 1, BLACK)).scope, 1.0);
  EXPECT_EQ(features_of(filled(1, 1, RED)).damage, 1.0);
  // A 3-wide frame has no start-button corner at all (columns 0 to 0).
  EXPECT_EQ(features_of(filled(3, 3, YELLOW)).non_gameplay, 1.0);  // the menu corner still holds
}

TEST(VisualFeatures, ViewsAndRefusals) {
  cv::Mat big(800, 1400, CV_8UC3, cv::Scalar(0, 0, 255));
  cv::Mat view = big(cv::Rect(60, 40, 1280, 720));
  view.setTo(GREY);
  view(cv::Rect(0, 0, 1280, 72)).setTo(BLACK);
  view(cv::Rect(294, 390, 141, 19)).setTo(CYAN);
  ASSERT_FALSE(view.isContinuous());
  const auto [from_view, view_thumb] = visual_features(view);
  const auto [from_copy, copy_thumb] = visual_features(view.clone());
  EXPECT_EQ(from_view.to_json(), from_copy.to_json());
  EXPECT_EQ(from_view.damage, 0.0);
  EXPECT_EQ(from_view.scope, 0.375);
  EXPECT_EQ(cv::countNonZero(view_thumb != copy_thumb), 0);

  EXPECT_THROW(visual_features(cv::Mat()), std::invalid_argument);
  EXPECT_THROW(visual_features(cv::Mat(720, 1280, CV_8UC1, cv::Scalar(0))), std::invalid_argument);
  EXPECT_THROW(visual_features(filled(640, 360, GREY), cv::Mat(32, 120, CV_8UC1, cv::Scalar(0))),
               std::invalid_argument);
}

TEST(VisualFeatures, ColourFractionsMatchWholeFrameMasks) {
  // Regions are converted piecewise and counted sixteen pixels at a time; the values must be
  // those of whole-frame HSV masks. Sparse random colours over random greys keep every value
  // off its clamps; the odd sizes leave remainders in every row.
  const cv::Size sizes[] = {{1280, 720}, {853, 479}, {101, 57}};
  for (const auto& size : sizes) {
    cv::RNG rng(static_cast<uint64_t>(size.width));
    cv::Mat frame(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        const bool corner_row = y >= size.height * 0.7;
        cv::Vec3b& px = frame.at<cv::Vec3b>(y, x);
        if (rng.uniform(0.0, 1.0) < (corner_row ? 0.3 : 0.05)) {
          // In the corners mostly yellowish hues so that the yellow tests have something to count.
          cv::Mat hsv(1, 1, CV_8UC3,
                      cv::Scalar(corner_row ? rng.uniform(10, 46) : rng.uniform(0, 180), rng.uniform(0, 256),
                                 rng.uniform(0, 256)));
          cv::Mat bgr;
          cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
          px = bgr.at<cv::Vec3b>(0, 0);
        } else {
          px = cv::Vec3b::all(static_cast<uchar>(rng.uniform(0, 256)));
        }
      }

    cv::Mat hsv, gray;
    cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    const auto count = [](const cv::Mat& region, cv::Scalar low, cv::Scalar high) {
      cv::Mat mask;
      cv::inRange(region, low, high, mask);
      return cv::countNonZero(mask);
    };
    const auto fraction = [&](const cv::Mat& region, cv::Scalar low, cv::Scalar high) {
      return region.empty() ? 0.0 : count(region, low, high) / static_cast<double>(region.total());
    };
    const auto round4 = [](double v) { return trovik::core::round_half_even(v, 4); };
    const cv::Mat combat = _crop(hsv, 0.18, 0.14, 0.84, 0.76);
    const cv::Mat feed = _crop(hsv, 0.23, 0.54, 0.82, 0.84);
    const int W = size.width, H = size.height;
    const cv::Mat start = hsv(cv::Range(int(H * 0.7), H), cv::Range(0, int(W * 0.28)));
    const cv::Mat menu = hsv(cv::Range(int(H * 0.7), H), cv::Range(int(W * 0.65), W));
    const int red = count(combat, {0, 115, 90}, {10, 255, 255}) + count(combat, {170, 115, 90}, {179, 255, 255});
    const double damage = round4(_clamp(red / double(combat.total()) / 0.012));
    const double tracer = round4(_clamp(fraction(combat, {35, 90, 80}, {92, 255, 255}) / 0.014));
    const double yellow_start = _clamp((fraction(start, {18, 120, 120}, {38, 255, 255}) - 0.08) / 0.1);
    const double yellow_menu = _clamp((fraction(menu, {18, 120, 120}, {38, 255, 255}) - 0.025) / 0.05);
    const double signature = _clamp(0.76 * _clamp(fraction(feed, {78, 65, 90}, {105, 255, 255}) / 0.015) +
                                    0.24 * _clamp(fraction(feed, {4, 100, 90}, {28, 255, 255}) / 0.006));
    cv::Mat banner_dark;
    const cv::Mat banner = _crop(gray, 0.34, 0.63, 0.66, 0.79);
    cv::compare(banner, 105, banner_dark, cv::CMP_LT);
    const double context = _triangle_score(cv::countNonZero(banner_dark) / double(banner.total()), 0.03, 0.2, 0.58);

    const VisualFeatures f = features_of(frame);
    EXPECT_EQ(f.damage, damage) << size;
    EXPECT_EQ(f.tracer, tracer) << size;
    EXPECT_EQ(f.non_gameplay, round4(std::max(yellow_start, yellow_menu))) << size;
    EXPECT_EQ(f.own_feed, round4(signature * _banner_factor(context))) << size;
    if (size.width >= 640) {  // the large frames keep every value off its clamps
      for (double v : {f.damage, f.tracer, f.non_gameplay, f.own_feed}) {
        EXPECT_GT(v, 0.0) << size;
        EXPECT_LT(v, 1.0) << size;
      }
    }
  }
}
