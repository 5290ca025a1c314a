#include "app/services/bgmi_highlights/hud_features.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "app/core/numbers.hpp"
#include "app/services/bgmi_highlights/hud_features_internal.hpp"
#include "app/services/bgmi_highlights/icon_detector_internal.hpp"

namespace trovik::bgmi {

namespace {

constexpr int FEED_THUMB_WIDTH = 240;
constexpr int FEED_THUMB_HEIGHT = 64;

int trunc_of(int dimension, double fraction) { return static_cast<int>(static_cast<double>(dimension) * fraction); }

// The rectangle that _crop cuts: clamped into the frame and at least one pixel.
cv::Rect crop_rect(int width, int height, double x0, double y0, double x1, double y1) {
  const int left = std::max(0, std::min(width - 1, trunc_of(width, x0)));
  const int top = std::max(0, std::min(height - 1, trunc_of(height, y0)));
  const int right = std::max(left + 1, std::min(width, trunc_of(width, x1)));
  const int bottom = std::max(top + 1, std::min(height, trunc_of(height, y1)));
  return cv::Rect(left, top, right - left, bottom - top);
}

// A cut without clamping; empty when the fractions give no pixel.
cv::Rect direct_rect(int width, int height, double x0, double y0, double x1, double y1) {
  const int left = trunc_of(width, x0);
  const int top = trunc_of(height, y0);
  const int right = trunc_of(width, x1);
  const int bottom = trunc_of(height, y1);
  return cv::Rect(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

// An HSV colour test, every bound inclusive: hue within one of two ranges (red wraps around
// the hue circle; the second range is empty unless given), saturation and value at least their
// minima.
struct ColourTest {
  uint8_t hue_low, hue_high, sat_min, val_min;
  uint8_t hue_low2 = 255, hue_high2 = 0;

  bool passes(uint8_t h, uint8_t s, uint8_t v) const {
    const bool hue = (h >= hue_low && h <= hue_high) || (h >= hue_low2 && h <= hue_high2);
    return hue && s >= sat_min && v >= val_min;
  }
};

// Numbers of pixels of an 8-bit HSV region that pass each test, in one pass over the region
// (cheaper than an inRange mask and a count per test). Sixteen pixels at a time where the
// platform has 128-bit vectors; the remainder of each row one by one.
template <size_t N>
std::array<int, N> count_tests(const cv::Mat& hsv, const std::array<ColourTest, N>& tests) {
  std::array<unsigned, N> totals{};
  int vector_cols = 0;
#if CV_SIMD128
  constexpr int LANES = 16;
  vector_cols = hsv.cols - hsv.cols % LANES;
  // Range tests without unsigned comparisons (which SSE2 lacks): h in [low, high] exactly when
  // h - low (wrapping) is at most high - low; s >= min exactly when max(s, min) == s.
  struct Bounds {
    cv::v_uint8x16 hue_low, hue_span, hue_low2, hue_span2, sat_min, val_min;
  };
  const auto span = [](uint8_t low, uint8_t high) {
    return cv::v_setall_u8(high >= low ? static_cast<uint8_t>(high - low) : 0);
  };
  std::array<Bounds, N> bounds;
  std::array<bool, N> two_ranges{};
  for (size_t k = 0; k < N; ++k) {
    const ColourTest& t = tests[k];
    two_ranges[k] = t.hue_low2 <= t.hue_high2;
    bounds[k] = {cv::v_setall_u8(t.hue_low),  span(t.hue_low, t.hue_high), cv::v_setall_u8(t.hue_low2),
                 span(t.hue_low2, t.hue_high2), cv::v_setall_u8(t.sat_min), cv::v_setall_u8(t.val_min)};
  }
  const auto in_span = [](const cv::v_uint8x16& x, const cv::v_uint8x16& low, const cv::v_uint8x16& width) {
    const cv::v_uint8x16 d = cv::v_sub_wrap(x, low);
    return cv::v_min(d, width) == d;
  };
  for (int y = 0; y < hsv.rows; ++y) {
    const uint8_t* p = hsv.ptr<uint8_t>(y);
    std::array<cv::v_uint8x16, N> counts;
    counts.fill(cv::v_setzero_u8());
    int pending = 0;  // each 8-bit lane counts at most 255 chunks before it is added up
    for (int x = 0; x < vector_cols; x += LANES, p += 3 * LANES) {
      cv::v_uint8x16 h, s, v;
      cv::v_load_deinterleave(p, h, s, v);
      for (size_t k = 0; k < N; ++k) {
        const Bounds& b = bounds[k];
        cv::v_uint8x16 hue = in_span(h, b.hue_low, b.hue_span);
        if (two_ranges[k]) hue = hue | in_span(h, b.hue_low2, b.hue_span2);
        const cv::v_uint8x16 pass = hue & (cv::v_max(s, b.sat_min) == s) & (cv::v_max(v, b.val_min) == v);
        counts[k] = cv::v_sub_wrap(counts[k], pass);  // a passing lane is 0xFF: adds one
      }
      if (++pending == 255 || x + LANES >= vector_cols) {
        for (size_t k = 0; k < N; ++k) {
          totals[k] += cv::v_reduce_sum(counts[k]);
          counts[k] = cv::v_setzero_u8();
        }
        pending = 0;
      }
    }
  }
#endif
  for (int y = 0; y < hsv.rows; ++y) {
    const uint8_t* p = hsv.ptr<uint8_t>(y) + static_cast<size_t>(vector_cols) * 3;
    for (int x = vector_cols; x < hsv.cols; ++x, p += 3)
      for (size_t k = 0; k < N; ++k) totals[k] += tests[k].passes(p[0], p[1], p[2]) ? 1u : 0u;
  }
  std::array<int, N> out{};
  for (size_t k = 0; k < N; ++k) out[k] = static_cast<int>(totals[k]);
  return out;
}

const std::array<ColourTest, 1> YELLOW_TESTS = {ColourTest{18, 38, 120, 120}};
const std::array<ColourTest, 2> COMBAT_TESTS = {
    ColourTest{0, 10, 115, 90, 170, 179},  // red, at both ends of the hue circle
    ColourTest{35, 92, 90, 80},            // green
};
const std::array<ColourTest, 2> FEED_TESTS = {
    ColourTest{78, 105, 65, 90},  // cyan name
    ColourTest{4, 28, 100, 90},   // orange icon
};

// Share of yellow pixels in a corner, converted on its own; 0.0 for an empty corner.
double yellow_fraction(const cv::Mat& frame, const cv::Rect& corner) {
  if (corner.empty()) return 0.0;
  thread_local cv::Mat hsv;
  cv::cvtColor(frame(corner), hsv, cv::COLOR_BGR2HSV);
  return static_cast<double>(count_tests(hsv, YELLOW_TESTS)[0]) / static_cast<double>(corner.area());
}

// Number of grey levels strictly below the threshold.
int count_below(const cv::Mat& gray, int threshold) {
  if (gray.empty()) return 0;
  thread_local cv::Mat mask;
  cv::compare(gray, threshold, mask, cv::CMP_LT);
  return cv::countNonZero(mask);
}

// Grey levels below the threshold in a region of the frame, converted on its own.
int count_dark(const cv::Mat& frame, const cv::Rect& region, int threshold) {
  if (region.empty()) return 0;
  thread_local cv::Mat gray;
  cv::cvtColor(frame(region), gray, cv::COLOR_BGR2GRAY);
  return count_below(gray, threshold);
}

double round4(double value) { return core::round_half_even(value, 4); }

}  // namespace

double VisualFeatures::get(std::string_view key) const {
  if (key == "damage") return damage;
  if (key == "tracer") return tracer;
  if (key == "own_feed") return own_feed;
  if (key == "non_gameplay") return non_gameplay;
  if (key == "knock_icon") return knock_icon;
  if (key == "elimination_icon") return elimination_icon;
  if (key == "scope") return scope;
  if (key == "feed_motion") return feed_motion;
  if (key == "temporal") return temporal;
  throw std::out_of_range("unknown visual feature: " + std::string(key));
}

core::Json VisualFeatures::to_json() const {
  core::Json out = core::Json::object();
  out["damage"] = damage;
  out["tracer"] = tracer;
  out["own_feed"] = own_feed;
  out["non_gameplay"] = non_gameplay;
  out["knock_icon"] = knock_icon;
  out["elimination_icon"] = elimination_icon;
  out["scope"] = scope;
  out["feed_motion"] = feed_motion;
  out["temporal"] = temporal;
  return out;
}

double _banner_factor(double banner_context) {
  return banner_context >= 0.75 ? 1.0 : 0.3 + 0.7 * banner_context;
}

cv::Mat _crop(const cv::Mat& frame, double x0, double y0, double x1, double y1) {
  if (frame.empty()) return cv::Mat();
  return frame(crop_rect(frame.cols, frame.rows, x0, y0, x1, y1));
}

std::pair<VisualFeatures, cv::Mat> visual_features(const cv::Mat& frame, const cv::Mat& previous_feed_gray) {
  if (frame.empty() || frame.type() != CV_8UC3)
    throw std::invalid_argument("visual features need a non-empty 8-bit BGR frame");
  const bool has_previous = !previous_feed_gray.empty();
  if (has_previous && (previous_feed_gray.type() != CV_8UC1 || previous_feed_gray.cols != FEED_THUMB_WIDTH ||
                       previous_feed_gray.rows != FEED_THUMB_HEIGHT))
    throw std::invalid_argument("the previous kill-feed thumbnail must be an 8-bit grey 240x64 image");

  const int W = frame.cols;
  const int H = frame.rows;

  // Colour tests and grey levels are per pixel, so each region is converted on its own (or as
  // part of a larger block) instead of the whole frame: the results are the same.
  const cv::Rect combat = crop_rect(W, H, 0.18, 0.14, 0.84, 0.76);
  const cv::Rect feed = crop_rect(W, H, 0.23, 0.54, 0.82, 0.84);
  const cv::Rect banner = crop_rect(W, H, 0.34, 0.63, 0.66, 0.79);
  const cv::Rect icons = _icon_search_region(W, H);

  // One HSV block covering the combat area, the kill feed and the icon search region.
  const cv::Rect hsv_block = combat | feed | icons;
  thread_local cv::Mat hsv;
  cv::cvtColor(frame(hsv_block), hsv, cv::COLOR_BGR2HSV);
  const auto hsv_view = [&](const cv::Rect& r) { return hsv(r - hsv_block.tl()); };

  // One grey block covering the kill feed and the banner.
  const cv::Rect gray_block = feed | banner;
  thread_local cv::Mat gray;
  cv::cvtColor(frame(gray_block), gray, cv::COLOR_BGR2GRAY);
  const auto gray_view = [&](const cv::Rect& r) { return gray(r - gray_block.tl()); };

  VisualFeatures features;

  // Menu or lobby screen: yellow buttons in the lower corners.
  {
    const double start_yellow = yellow_fraction(frame, direct_rect(W, H, 0.0, 0.7, 0.28, 1.0));
    const double menu_yellow = yellow_fraction(frame, direct_rect(W, H, 0.65, 0.7, 1.0, 1.0));
    const double start_score = _clamp((start_yellow - 0.08) / 0.1);
    const double menu_score = _clamp((menu_yellow - 0.025) / 0.05);
    features.non_gameplay = round4(std::max(start_score, menu_score));
  }

  // Damage numbers and tracers in the combat area.
  {
    const auto [red, green] = count_tests(hsv_view(combat), COMBAT_TESTS);
    const double pixels = combat.area();
    features.damage = round4(_clamp(red / pixels / 0.012));
    features.tracer = round4(_clamp(green / pixels / 0.014));
  }

  // The player's own kill message: cyan name and orange icon over a dark banner.
  {
    const auto [cyan, orange] = count_tests(hsv_view(feed), FEED_TESTS);
    const double pixels = feed.area();
    const double cyan_score = _clamp(cyan / pixels / 0.015);
    const double icon_score = _clamp(orange / pixels / 0.006);
    const double signature = _clamp(0.76 * cyan_score + 0.24 * icon_score);
    const double dark = count_below(gray_view(banner), 105) / static_cast<double>(banner.area());
    const double context = _triangle_score(dark, 0.03, 0.2, 0.58);
    features.own_feed = round4(signature * _banner_factor(context));
  }

  if (!icons.empty()) {
    const auto [knock, elimination] = _event_icon_scores_hsv(hsv_view(icons), W, H, icons.x, icons.y);
    features.knock_icon = knock;
    features.elimination_icon = elimination;
  }

  // Scoped view: a dark border. The bands overlap in the corners, which count twice. A frame
  // narrower or lower than two pixels has bands as wide as itself.
  {
    const int edge_x = std::min(W, std::max(2, trunc_of(W, 0.1)));
    const int edge_y = std::min(H, std::max(2, trunc_of(H, 0.1)));
    const int dark = count_dark(frame, cv::Rect(0, 0, W, edge_y), 48) +
                     count_dark(frame, cv::Rect(0, H - edge_y, W, edge_y), 48) +
                     count_dark(frame, cv::Rect(0, 0, edge_x, H), 48) +
                     count_dark(frame, cv::Rect(W - edge_x, 0, edge_x, H), 48);
    const double sample = 2.0 * W * edge_y + 2.0 * H * edge_x;
    features.scope = round4(_clamp((dark / sample - 0.12) / 0.48));
  }

  // Kill-feed thumbnail and its change since the previous frame.
  cv::Mat thumbnail;
  cv::resize(gray_view(feed), thumbnail, cv::Size(FEED_THUMB_WIDTH, FEED_THUMB_HEIGHT), 0, 0, cv::INTER_AREA);
  if (has_previous) {
    thread_local cv::Mat diff;
    thread_local cv::Mat changed_mask;
    cv::absdiff(thumbnail, previous_feed_gray, diff);
    cv::compare(diff, 18, changed_mask, cv::CMP_GT);
    const double changed = static_cast<double>(cv::countNonZero(changed_mask)) / static_cast<double>(diff.total());
    const double mean_difference = cv::mean(diff)[0];
    features.feed_motion = round4(_clamp(changed * 2.4 + mean_difference / 48));
  }
  return {features, thumbnail};
}

}  // namespace trovik::bgmi
