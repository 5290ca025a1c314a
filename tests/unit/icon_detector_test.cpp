/*
 * Pins the exact scores and the colour, area and position limits of the icon detector's internal
 * helpers, using synthetic frames. Boxes or loose pixels are painted on black, the frame goes to
 * _event_icon_scores, and the returned pair is read as knock first, elimination second. The tables
 * mostly pair a case that just passes with one that just misses, so a limit moved by one step
 * fails a named row. The clamp, the triangle score and the search region are checked directly,
 * without a frame. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tests/fixtures/colours.hpp"
#include "app/services/bgmi_highlights/icon_detector_internal.hpp"

using namespace trovik::bgmi;

namespace {

// Channels are in OpenCV's BGR order, and 8-bit hue is stored as half degrees, so cyan's 180
// degrees reads as 90.
const cv::Vec3b CYAN(255, 255, 0);     // hue 90
const cv::Vec3b ORANGE(0, 128, 255);   // hue 15

// A filled rectangle in pixels, with x and y at its top left corner.
struct Box {
  int x, y, w, h;
  cv::Vec3b colour;
};

// Black has zero saturation and value, so the background stays under the colour limits and the
// painted boxes alone can score. Boxes are painted in list order, so a later one overwrites an
// earlier one where they overlap.
cv::Mat frame_with(int width, int height, const std::vector<Box>& boxes) {
  cv::Mat frame(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
  // Taking a sub-matrix shares the frame's pixels, so setTo writes into the frame itself. The
  // rectangle must lie inside the frame, or OpenCV throws.
  for (const auto& b : boxes) frame(cv::Rect(b.x, b.y, b.w, b.h)).setTo(cv::Scalar(b.colour[0], b.colour[1], b.colour[2]));
  return frame;
}

// Sets the listed pixels (x, y relative to origin) to a colour.
void put_pixels(cv::Mat& frame, cv::Point origin, const std::vector<cv::Point>& pixels, cv::Vec3b colour) {
  // The frame must be CV_8UC3 and origin + p must lie inside it, because at() checks this in debug
  // builds only.
  for (const auto& p : pixels) frame.at<cv::Vec3b>(origin + p) = colour;
}

// Lists the pixels of a filled square minus the holes. Interior holes lower the pixel count but
// leave the bounding box alone: side 5 with two holes gives 25 - 2 = 23 pixels in a box that is
// still 5x5.
std::vector<cv::Point> square_without(int side, const std::vector<cv::Point>& holes) {
  std::vector<cv::Point> out;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      bool hole = false;
      for (const auto& h : holes) hole = hole || (h.x == x && h.y == y);
      if (!hole) out.emplace_back(x, y);
    }
  return out;
}

using trovik::testing::bgr_with_hsv;

}  // namespace

TEST(IconHelpers, Clamp) {
  struct Case {
    double value, low, high, expected;
  } cases[] = {{1.7, 0.0, 1.0, 1.0}, {-0.2, 0.0, 1.0, 0.0}, {5.0, 0.0, 2.25, 2.25}, {0.3, 0.0, 1.0, 0.3},
               {0.0, 0.0, 1.0, 0.0}, {1.0, 0.0, 1.0, 1.0},  {-3.0, -2.0, 2.0, -2.0}};
  for (const auto& c : cases) EXPECT_EQ(_clamp(c.value, c.low, c.high), c.expected) << c.value;
  // The one-argument form has to default to the range 0 to 1.
  EXPECT_EQ(_clamp(1.7), 1.0);
  EXPECT_EQ(_clamp(-0.2), 0.0);
}

TEST(IconHelpers, TriangleScore) {
  struct Case {
    double value, lower, ideal, upper, expected;
  } cases[] = {
      {1.75, 1.28, 1.75, 3.1, 1.0},   {1.28, 1.28, 1.75, 3.1, 0.0},  {3.1, 1.28, 1.75, 3.1, 0.0},
      {1.0, 1.28, 1.75, 3.1, 0.0},    {4.0, 1.28, 1.75, 3.1, 0.0},   {2.425, 1.28, 1.75, 3.1, 0.5},
      {0.2, 0.03, 0.2, 0.58, 1.0},    {0.39, 0.03, 0.2, 0.58, 0.5},  {0.115, 0.03, 0.2, 0.58, 0.5},
      // A peak on a bound: the guarded divisor keeps the slope finite.
      {1.5, 1.0, 1.0, 2.0, 0.5},      {1.5, 1.0, 2.0, 2.0, 0.5},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(_triangle_score(c.value, c.lower, c.ideal, c.upper), c.expected, 1e-12)
        << c.value << " in (" << c.lower << ", " << c.ideal << ", " << c.upper << ")";
}

// Cyan is placed by its box centre and orange by its top left corner. A 21 pixel square at x 636
// has its centre at 646.5, past 0.505 * 1280 = 646.4, while one at 635 falls short. The knock
// score is the better of the two colours: orange's 0.7423 wins over a small figure's 0.5474 but
// loses to a full figure's 0.78.
TEST(EventIconScores, BlobsOfGivenSizesAndPlaces) {
  struct Case {
    const char* name;
    std::vector<Box> boxes;
    double knock, elimination;
  } cases[] = {
      {"nothing", {}, 0.0, 0.0},
      {"wide cyan figure", {{667, 490, 35, 20, CYAN}}, 0.78, 0.0},
      {"square cyan mark", {{675, 490, 20, 20, CYAN}}, 0.0, 1.0},
      {"small wide cyan figure", {{679, 497, 12, 7, CYAN}}, 0.5474, 0.0},
      {"orange icon", {{640, 504, 34, 18, ORANGE}}, 0.7423, 0.0},
      {"orange corner at x 0.4375", {{560, 504, 34, 18, ORANGE}}, 0.7423, 0.0},
      {"orange corner at x 0.4219, centre inside", {{540, 504, 34, 18, ORANGE}}, 0.0, 0.0},
      {"orange corner below the window", {{640, 577, 34, 18, ORANGE}}, 0.0, 0.0},
      {"cyan centre at x 0.5", {{630, 490, 20, 20, CYAN}}, 0.0, 0.0},
      {"cyan centre at x 646.5, just inside 0.505", {{636, 490, 21, 21, CYAN}}, 0.0, 1.0},
      {"cyan centre at x 645.5, just outside 0.505", {{635, 490, 21, 21, CYAN}}, 0.0, 0.0},
      {"cyan centre below y 0.735", {{675, 520, 20, 20, CYAN}}, 0.0, 0.0},
      // The best single blob counts, not a sum.
      {"two cyan figures", {{650, 480, 12, 7, CYAN}, {680, 500, 35, 20, CYAN}}, 0.78, 0.0},
      {"orange beats 0.78 x cyan", {{640, 504, 34, 18, ORANGE}, {679, 470, 12, 7, CYAN}}, 0.7423, 0.0},
      {"cyan figure beats orange", {{640, 540, 34, 18, ORANGE}, {667, 490, 35, 20, CYAN}}, 0.78, 0.0},
      {"figure and mark", {{655, 480, 35, 20, CYAN}, {700, 510, 20, 20, CYAN}}, 0.78, 1.0},
      {"cyan outside the search region", {{100, 100, 20, 20, CYAN}}, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const auto [knock, elimination] = _event_icon_scores(frame_with(1280, 720, c.boxes));
    // Equality is exact, so the detector has to return scores rounded to the decimals written in
    // the table; an unrounded value would fail here.
    EXPECT_EQ(knock, c.knock) << c.name;
    EXPECT_EQ(elimination, c.elimination) << c.name;
  }
}

TEST(EventIconScores, MinimumAreaIsInclusive) {
  // 1280x720: cyan needs 23 pixels (5x5 square less interior pixels, square box), orange 36
  // (a 20x10 hook: top row, full left side, part of the right side).
  std::vector<cv::Point> hook;
  // The side columns start at y 1 because the top row already holds both corners. With no
  // duplicates the list length is the pixel count: 20 + 9 + 7 = 36.
  for (int x = 0; x < 20; ++x) hook.emplace_back(x, 0);
  for (int y = 1; y < 10; ++y) hook.emplace_back(0, y);
  for (int y = 1; y <= 7; ++y) hook.emplace_back(19, y);
  // Dropping the last pixel of the right side leaves 35. The full left side still sets the height,
  // so the box stays 20x10 and area is the sole difference between the two rows.
  std::vector<cv::Point> short_hook(hook.begin(), hook.end() - 1);

  struct Case {
    const char* name;
    int width, height;
    cv::Point origin;
    std::vector<cv::Point> pixels;
    cv::Vec3b colour;
    double knock, elimination;
  } cases[] = {
      {"cyan 23 px", 1280, 720, {680, 500}, square_without(5, {{1, 1}, {3, 3}}), CYAN, 0.0, 0.208},
      {"cyan 22 px", 1280, 720, {680, 500}, square_without(5, {{1, 1}, {3, 3}, {2, 2}}), CYAN, 0.0, 0.0},
      {"orange 36 px", 1280, 720, {600, 500}, hook, ORANGE, 0.0406, 0.0},
      {"orange 35 px", 1280, 720, {600, 500}, short_hook, ORANGE, 0.0, 0.0},
      // Small frames fall back on the floor of 14 pixels.
      {"cyan 14 px at 320x180", 320, 180, {168, 122}, square_without(4, {{1, 1}, {2, 2}}), CYAN, 0.0, 1.0},
      {"cyan 13 px at 320x180", 320, 180, {168, 122}, square_without(4, {{1, 1}, {2, 2}, {1, 2}}), CYAN, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    cv::Mat frame = frame_with(c.width, c.height, {});
    put_pixels(frame, c.origin, c.pixels, c.colour);
    const auto [knock, elimination] = _event_icon_scores(frame);
    EXPECT_EQ(knock, c.knock) << c.name;
    EXPECT_EQ(elimination, c.elimination) << c.name;
  }
}

// Neighbouring rows differ by a one pixel shift across a bound. A 10 pixel square at x 96 has its
// centre at 96 + 5 = 101, which is 0.505 of 200 and still counts; at x 95 the centre is 100 and
// the score drops to 0.
TEST(EventIconScores, WindowBoundsAreInclusive) {
  // At 200x200 the window bounds fall on whole or half pixels: cyan centres x 101..113 and
  // y 131..147, orange corners x 86..112 and y 136..160. A 10x10 cyan square is a full mark;
  // an 8x4 orange bar scores 0.5882 (its height ratio 0.02 limits the size score).
  struct Case {
    const char* name;
    Box box;
    double knock, elimination;
  } cases[] = {
      {"cyan centre x 101", {96, 135, 10, 10, CYAN}, 0.0, 1.0},
      {"cyan centre x 100", {95, 135, 10, 10, CYAN}, 0.0, 0.0},
      {"cyan centre x 113", {108, 135, 10, 10, CYAN}, 0.0, 1.0},
      {"cyan centre x 114", {109, 135, 10, 10, CYAN}, 0.0, 0.0},
      {"cyan centre y 131", {96, 126, 10, 10, CYAN}, 0.0, 1.0},
      {"cyan centre y 130", {96, 125, 10, 10, CYAN}, 0.0, 0.0},
      {"cyan centre y 147", {96, 142, 10, 10, CYAN}, 0.0, 1.0},
      {"cyan centre y 148", {96, 143, 10, 10, CYAN}, 0.0, 0.0},
      {"orange corner x 86", {86, 140, 8, 4, ORANGE}, 0.5882, 0.0},
      {"orange corner x 85", {85, 140, 8, 4, ORANGE}, 0.0, 0.0},
      {"orange corner x 112", {112, 140, 8, 4, ORANGE}, 0.5882, 0.0},
      {"orange corner x 113", {113, 140, 8, 4, ORANGE}, 0.0, 0.0},
      {"orange corner y 136", {100, 136, 8, 4, ORANGE}, 0.5882, 0.0},
      {"orange corner y 135", {100, 135, 8, 4, ORANGE}, 0.0, 0.0},
      {"orange corner y 160", {100, 160, 8, 4, ORANGE}, 0.5882, 0.0},
      {"orange corner y 161", {100, 161, 8, 4, ORANGE}, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const auto [knock, elimination] = _event_icon_scores(frame_with(200, 200, {c.box}));
    EXPECT_EQ(knock, c.knock) << c.name;
    EXPECT_EQ(elimination, c.elimination) << c.name;
  }
}

// Each row moves one HSV channel to a limit or one step past it, with the other two well inside.
// The accepted ranges are hue 78 to 105, saturation from 65 and value from 90 for cyan, and hue 4
// to 20, saturation from 150 and value from 120 for orange.
TEST(EventIconScores, ColourBoundsAreInclusive) {
  struct Case {
    int h, s, v;
    bool orange;  // the orange icon rectangle, else the cyan square
    bool counts;
  } cases[] = {
      {78, 255, 255, false, true},  {77, 255, 255, false, false}, {105, 255, 255, false, true},
      {106, 255, 255, false, false}, {90, 65, 255, false, true},  {90, 64, 255, false, false},
      {90, 255, 90, false, true},   {90, 255, 89, false, false},  {4, 255, 255, true, true},
      {3, 255, 255, true, false},   {20, 255, 255, true, true},   {21, 255, 255, true, false},
      {12, 150, 255, true, true},   {12, 149, 255, true, false},  {12, 255, 120, true, true},
      {12, 255, 119, true, false},
  };
  for (const auto& c : cases) {
    const cv::Vec3b colour = bgr_with_hsv(c.h, c.s, c.v);
    // Both shapes sit where the earlier table gives a known score, 0.7423 for the orange icon and
    // 1.0 for the cyan square, so a zero can come from the colour alone.
    const Box box = c.orange ? Box{640, 504, 34, 18, colour} : Box{675, 490, 20, 20, colour};
    const auto [knock, elimination] = _event_icon_scores(frame_with(1280, 720, {box}));
    const double score = c.orange ? knock : elimination;
    EXPECT_EQ(score, c.counts ? (c.orange ? 0.7423 : 1.0) : 0.0) << "hsv " << c.h << "," << c.s << "," << c.v;
  }
}

TEST(EventIconScores, TinyFramesScoreZeroWithoutFailing) {
  const cv::Size sizes[] = {{1, 1}, {1, 720}, {3, 720}, {1280, 1}, {1280, 2}, {2, 2}, {4, 4}, {5, 3}, {8, 5}};
  for (const auto& size : sizes) {
    // The whole frame is cyan, so a zero score comes from the frame's size and not from a lack of
    // matching pixels. cv::Size is width first, unlike the rows-first Mat constructor used
    // elsewhere.
    cv::Mat frame(size, CV_8UC3, cv::Scalar(255, 255, 0));
    const auto [knock, elimination] = _event_icon_scores(frame);
    EXPECT_EQ(knock, 0.0) << size;
    EXPECT_EQ(elimination, 0.0) << size;
  }
}

TEST(EventIconScores, ReadsAViewLikeAFrame) {
  // A frame that is a view into a larger image has row padding; the scores must not change.
  cv::Mat big(800, 1400, CV_8UC3, cv::Scalar(255, 255, 0));
  cv::Mat view = big(cv::Rect(60, 40, 1280, 720));
  view.setTo(cv::Scalar(0, 0, 0));
  view(cv::Rect(655, 480, 35, 20)).setTo(cv::Scalar(255, 255, 0));
  view(cv::Rect(700, 510, 20, 20)).setTo(cv::Scalar(255, 255, 0));
  // Guards the premise: if the view were continuous, the comparison below would prove nothing
  // about padding.
  ASSERT_FALSE(view.isContinuous());
  const auto from_view = _event_icon_scores(view);
  // clone() packs the same pixels without padding, so both calls see an identical picture in
  // different memory layouts.
  EXPECT_EQ(from_view, _event_icon_scores(view.clone()));
  EXPECT_EQ(from_view, std::make_pair(0.78, 1.0));
}

// An empty matrix and a single-channel one must be refused with an exception, so a caller can tell
// bad input from a frame that scores zero.
TEST(EventIconScores, RefusesWhatIsNotABgrFrame) {
  EXPECT_THROW(_event_icon_scores(cv::Mat()), std::invalid_argument);
  EXPECT_THROW(_event_icon_scores(cv::Mat(720, 1280, CV_8UC1, cv::Scalar(0))), std::invalid_argument);
}

TEST(EventIconScores, SearchRegionAt1280x720) {
  // The region starts at 0.35 of the width and 0.6 of the height, and covers x 448 to 792 and y
  // 432 to 603.
  EXPECT_EQ(_icon_search_region(1280, 720), cv::Rect(448, 432, 345, 172));
  // When a side is this short the region must come out empty, which is what lets such frames score
  // zero.
  EXPECT_TRUE(_icon_search_region(3, 720).empty());
  EXPECT_TRUE(_icon_search_region(1280, 2).empty());
}
