#include "app/services/bgmi_highlights/icon_detector_internal.hpp"

#include <algorithm>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "app/core/numbers.hpp"

namespace trovik::bgmi {

namespace {

// Truncation toward zero of a dimension times a fraction, in double precision.
int trunc_of(int dimension, double fraction) { return static_cast<int>(static_cast<double>(dimension) * fraction); }

// One component of a 0/255 mask. Labelling is the costly step, so it is skipped when no
// component can reach the minimum area and otherwise runs on the bounding box of the marked
// pixels only: the components are the same. The buffers live per thread so that a frame
// sequence does not allocate them again and again.
struct Blob {
  int x, y, w, h, area;  // box in search-region pixels, area in pixels
};

// Calls fn for every 8-connected component of the mask whose area reaches min_area.
template <class Fn>
void for_each_blob(const cv::Mat& mask, int min_area, Fn fn) {
  thread_local cv::Mat labels;
  thread_local cv::Mat stats;
  thread_local cv::Mat centroids;
  if (cv::countNonZero(mask) < min_area) return;
  const cv::Rect box = cv::boundingRect(mask);
  const int count = cv::connectedComponentsWithStats(mask(box), labels, stats, centroids, 8, CV_32S);
  for (int label = 1; label < count; ++label) {
    const int* st = stats.ptr<int>(label);
    const Blob blob{box.x + st[cv::CC_STAT_LEFT], box.y + st[cv::CC_STAT_TOP], st[cv::CC_STAT_WIDTH],
                    st[cv::CC_STAT_HEIGHT], st[cv::CC_STAT_AREA]};
    if (blob.area >= min_area) fn(blob);
  }
}

}  // namespace

double _clamp(double value, double low, double high) { return core::clamp(value, low, high); }

double _triangle_score(double value, double lower, double ideal, double upper) {
  if (value <= lower || value >= upper) return 0.0;
  if (value <= ideal) return _clamp((value - lower) / std::max(ideal - lower, 1e-09));
  return _clamp((upper - value) / std::max(upper - ideal, 1e-09));
}

cv::Rect _icon_search_region(int width, int height) {
  const int left = trunc_of(width, 0.35);
  const int right = trunc_of(width, 0.62);
  const int top = trunc_of(height, 0.6);
  const int bottom = trunc_of(height, 0.84);
  return cv::Rect(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

std::pair<double, double> _event_icon_scores_hsv(const cv::Mat& region_hsv, int width, int height, int left,
                                                 int top) {
  if (region_hsv.empty() || width <= 0 || height <= 0) return {0.0, 0.0};
  const double W = width;
  const double H = height;
  const double frame_pixels = W * H;

  thread_local cv::Mat mask;

  // Cyan blobs: the crawling figure (wide) and the target mark (square).
  double cyan_knock = 0.0;
  double elimination = 0.0;
  cv::inRange(region_hsv, cv::Scalar(78, 65, 90), cv::Scalar(105, 255, 255), mask);
  for_each_blob(mask, std::max(14, static_cast<int>(frame_pixels * 2.5e-05)), [&](const Blob& b) {
    const double cx = (left + b.x + b.w / 2.0) / W;
    const double cy = (top + b.y + b.h / 2.0) / H;
    if (cx < 0.505 || cx > 0.565 || cy < 0.655 || cy > 0.735) return;
    const double aspect = static_cast<double>(b.w) / std::max(b.h, 1);
    const double area_score = _clamp(b.area / frame_pixels / 0.00012);
    cyan_knock = std::max(cyan_knock, _triangle_score(aspect, 1.28, 1.75, 3.1) * area_score);
    elimination = std::max(elimination, _triangle_score(aspect, 0.62, 1.0, 1.32) * area_score);
  });

  // Orange blobs: the knock icon's own colour; placed by their top-left corner.
  double orange_knock = 0.0;
  cv::inRange(region_hsv, cv::Scalar(4, 150, 120), cv::Scalar(20, 255, 255), mask);
  for_each_blob(mask, std::max(18, static_cast<int>(frame_pixels * 4e-05)), [&](const Blob& b) {
    const double fx = (left + b.x) / W;
    const double fy = (top + b.y) / H;
    if (fx < 0.43 || fx > 0.56 || fy < 0.68 || fy > 0.8) return;
    const double aspect = static_cast<double>(b.w) / std::max(b.h, 1);
    const double size_score = std::min(_triangle_score(b.w / W, 0.009, 0.026, 0.075),
                                       _triangle_score(b.h / H, 0.01, 0.027, 0.065));
    const double area_score = _clamp(b.area / frame_pixels / 0.00022);
    orange_knock = std::max(orange_knock, _triangle_score(aspect, 1.3, 2.0, 3.8) * size_score * area_score);
  });

  const double knock = std::max(orange_knock, 0.78 * cyan_knock);
  return {core::round_half_even(knock, 4), core::round_half_even(elimination, 4)};
}

std::pair<double, double> _event_icon_scores(const cv::Mat& frame) {
  if (frame.empty() || frame.type() != CV_8UC3)
    throw std::invalid_argument("icon scores need a non-empty 8-bit BGR frame");
  const cv::Rect region = _icon_search_region(frame.cols, frame.rows);
  // Frames a few pixels wide or high leave no search region at all.
  if (region.empty()) return {0.0, 0.0};
  cv::Mat hsv;
  cv::cvtColor(frame(region), hsv, cv::COLOR_BGR2HSV);
  return _event_icon_scores_hsv(hsv, frame.cols, frame.rows, region.x, region.y);
}

}  // namespace trovik::bgmi
