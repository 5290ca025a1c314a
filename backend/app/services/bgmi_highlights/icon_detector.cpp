#include "app/services/bgmi_highlights/icon_detector.hpp"

#include <algorithm>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "app/core/numbers.hpp"

namespace trovik::bgmi {

namespace {

// Truncation toward zero of a dimension times a fraction, in double precision.
int trunc_of(int dimension, double fraction) { return static_cast<int>(static_cast<double>(dimension) * fraction); }

// Components of a 0/255 mask with their statistics; `offset` turns their boxes into mask
// coordinates. Labelling is the costly step, so it is skipped when no component can reach the
// minimum area and otherwise runs on the bounding box of the marked pixels only: the
// components are the same. The buffers live per thread so that a frame sequence does not
// allocate them again and again.
struct Components {
  const cv::Mat* stats = nullptr;
  int count = 0;  // including the background label 0
  cv::Point offset;
};

Components label_components(const cv::Mat& mask, int min_area) {
  thread_local cv::Mat labels;
  thread_local cv::Mat stats;
  thread_local cv::Mat centroids;
  Components out;
  if (cv::countNonZero(mask) < min_area) return out;
  const cv::Rect box = cv::boundingRect(mask);
  out.count = cv::connectedComponentsWithStats(mask(box), labels, stats, centroids, 8, CV_32S);
  out.stats = &stats;
  out.offset = box.tl();
  return out;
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
  {
    const int min_area = std::max(14, static_cast<int>(frame_pixels * 2.5e-05));
    const Components blobs = label_components(mask, min_area);
    for (int label = 1; label < blobs.count; ++label) {
      const int* s = blobs.stats->ptr<int>(label);
      const int x = blobs.offset.x + s[cv::CC_STAT_LEFT], y = blobs.offset.y + s[cv::CC_STAT_TOP];
      const int w = s[cv::CC_STAT_WIDTH], h = s[cv::CC_STAT_HEIGHT];
      const int area = s[cv::CC_STAT_AREA];
      if (area < min_area) continue;
      const double cx = (left + x + w / 2.0) / W;
      const double cy = (top + y + h / 2.0) / H;
      if (cx < 0.505 || cx > 0.565 || cy < 0.655 || cy > 0.735) continue;
      const double aspect = static_cast<double>(w) / std::max(h, 1);
      const double area_score = _clamp(area / frame_pixels / 0.00012);
      cyan_knock = std::max(cyan_knock, _triangle_score(aspect, 1.28, 1.75, 3.1) * area_score);
      elimination = std::max(elimination, _triangle_score(aspect, 0.62, 1.0, 1.32) * area_score);
    }
  }

  // Orange blobs: the knock icon's own colour; placed by their top-left corner.
  double orange_knock = 0.0;
  cv::inRange(region_hsv, cv::Scalar(4, 150, 120), cv::Scalar(20, 255, 255), mask);
  {
    const int min_area = std::max(18, static_cast<int>(frame_pixels * 4e-05));
    const Components blobs = label_components(mask, min_area);
    for (int label = 1; label < blobs.count; ++label) {
      const int* s = blobs.stats->ptr<int>(label);
      const int x = blobs.offset.x + s[cv::CC_STAT_LEFT], y = blobs.offset.y + s[cv::CC_STAT_TOP];
      const int w = s[cv::CC_STAT_WIDTH], h = s[cv::CC_STAT_HEIGHT];
      const int area = s[cv::CC_STAT_AREA];
      if (area < min_area) continue;
      const double fx = (left + x) / W;
      const double fy = (top + y) / H;
      if (fx < 0.43 || fx > 0.56 || fy < 0.68 || fy > 0.8) continue;
      const double width_ratio = w / W;
      const double height_ratio = h / H;
      const double aspect = static_cast<double>(w) / std::max(h, 1);
      const double size_score = std::min(_triangle_score(width_ratio, 0.009, 0.026, 0.075),
                                         _triangle_score(height_ratio, 0.01, 0.027, 0.065));
      const double area_score = _clamp(area / frame_pixels / 0.00022);
      orange_knock = std::max(orange_knock, _triangle_score(aspect, 1.3, 2.0, 3.8) * size_score * area_score);
    }
  }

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
