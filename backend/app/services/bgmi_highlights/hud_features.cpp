#include "app/services/bgmi_highlights/hud_features.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "app/core/numbers.hpp"
#include "app/services/bgmi_highlights/icon_detector.hpp"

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

// Number of pixels of an HSV region inside the inclusive bounds.
int count_in_range(const cv::Mat& hsv, const cv::Scalar& low, const cv::Scalar& high) {
  if (hsv.empty()) return 0;
  thread_local cv::Mat mask;
  cv::inRange(hsv, low, high, mask);
  return cv::countNonZero(mask);
}

// Share of pixels of an HSV region inside the inclusive bounds; 0.0 for an empty region.
double fraction_in_range(const cv::Mat& hsv, const cv::Scalar& low, const cv::Scalar& high) {
  if (hsv.empty()) return 0.0;
  return static_cast<double>(count_in_range(hsv, low, high)) / static_cast<double>(hsv.total());
}

// Number of grey levels strictly below the threshold.
int count_below(const cv::Mat& gray, int threshold) {
  if (gray.empty()) return 0;
  thread_local cv::Mat mask;
  cv::compare(gray, threshold, mask, cv::CMP_LT);
  return cv::countNonZero(mask);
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

  thread_local cv::Mat hsv;
  thread_local cv::Mat gray;
  cv::cvtColor(frame, hsv, cv::COLOR_BGR2HSV);
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);

  VisualFeatures features;

  // Menu or lobby screen: yellow buttons in the lower corners.
  {
    const cv::Scalar low(18, 120, 120), high(38, 255, 255);
    const double start_yellow = fraction_in_range(hsv(direct_rect(W, H, 0.0, 0.7, 0.28, 1.0)), low, high);
    const double menu_yellow = fraction_in_range(hsv(direct_rect(W, H, 0.65, 0.7, 1.0, 1.0)), low, high);
    const double start_score = _clamp((start_yellow - 0.08) / 0.1);
    const double menu_score = _clamp((menu_yellow - 0.025) / 0.05);
    features.non_gameplay = round4(std::max(start_score, menu_score));
  }

  // Damage numbers and tracers in the combat area.
  {
    const cv::Mat combat = hsv(crop_rect(W, H, 0.18, 0.14, 0.84, 0.76));
    // Red sits at both ends of the hue circle; the two ranges are disjoint.
    const int red = count_in_range(combat, cv::Scalar(0, 115, 90), cv::Scalar(10, 255, 255)) +
                    count_in_range(combat, cv::Scalar(170, 115, 90), cv::Scalar(255, 255, 255));
    const double green = fraction_in_range(combat, cv::Scalar(35, 90, 80), cv::Scalar(92, 255, 255));
    features.damage = round4(_clamp(static_cast<double>(red) / static_cast<double>(combat.total()) / 0.012));
    features.tracer = round4(_clamp(green / 0.014));
  }

  // The player's own kill message: cyan name and orange icon over a dark banner.
  const cv::Rect feed = crop_rect(W, H, 0.23, 0.54, 0.82, 0.84);
  {
    const cv::Mat feed_hsv = hsv(feed);
    const double cyan = fraction_in_range(feed_hsv, cv::Scalar(78, 65, 90), cv::Scalar(105, 255, 255));
    const double orange = fraction_in_range(feed_hsv, cv::Scalar(4, 100, 90), cv::Scalar(28, 255, 255));
    const double cyan_score = _clamp(cyan / 0.015);
    const double icon_score = _clamp(orange / 0.006);
    const double signature = _clamp(0.76 * cyan_score + 0.24 * icon_score);
    const cv::Mat banner = gray(crop_rect(W, H, 0.34, 0.63, 0.66, 0.79));
    const double dark = static_cast<double>(count_below(banner, 105)) / static_cast<double>(banner.total());
    const double context = _triangle_score(dark, 0.03, 0.2, 0.58);
    features.own_feed = round4(signature * _banner_factor(context));
  }

  {
    const cv::Rect region = _icon_search_region(W, H);
    const auto [knock, elimination] =
        region.empty() ? std::pair<double, double>{0.0, 0.0} : _event_icon_scores_hsv(hsv(region), W, H, region.x, region.y);
    features.knock_icon = knock;
    features.elimination_icon = elimination;
  }

  // Scoped view: a dark border. The bands overlap in the corners, which count twice.
  {
    const int edge_x = std::min(W, std::max(2, trunc_of(W, 0.1)));
    const int edge_y = std::min(H, std::max(2, trunc_of(H, 0.1)));
    const int dark = count_below(gray(cv::Rect(0, 0, W, edge_y)), 48) +
                     count_below(gray(cv::Rect(0, H - edge_y, W, edge_y)), 48) +
                     count_below(gray(cv::Rect(0, 0, edge_x, H)), 48) +
                     count_below(gray(cv::Rect(W - edge_x, 0, edge_x, H)), 48);
    const double sample = 2.0 * W * edge_y + 2.0 * H * edge_x;
    features.scope = round4(_clamp((dark / sample - 0.12) / 0.48));
  }

  // Kill-feed thumbnail and its change since the previous frame.
  cv::Mat thumbnail;
  cv::resize(gray(feed), thumbnail, cv::Size(FEED_THUMB_WIDTH, FEED_THUMB_HEIGHT), 0, 0, cv::INTER_AREA);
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
