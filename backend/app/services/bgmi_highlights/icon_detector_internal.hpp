#pragma once
// The centre knock and elimination icons, measured from colour blobs; and the engine's small
// scoring helpers. Internal to the engine: for its own files and its tests and benchmarks.
#include <utility>

#include <opencv2/core.hpp>

namespace trovik::bgmi {

// The value limited to [low, high].
double _clamp(double value, double low = 0.0, double high = 1.0);
// 0 at or outside (lower, upper), 1 at ideal, linear in between.
double _triangle_score(double value, double lower, double ideal, double upper);
// (knock, elimination), each 0..1 rounded to 4 decimals, for a packed 8-bit BGR frame. The
// engine measures through _event_icon_scores_hsv (visual_features); this whole-frame form is
// for tests and benchmarks.
std::pair<double, double> _event_icon_scores(const cv::Mat& frame);

// The icon search region of a width x height frame (empty for frames a few pixels small).
cv::Rect _icon_search_region(int width, int height);
// The same scores from the search region already converted to HSV; left and top place the
// region in the frame. Lets a caller that holds the frame in HSV skip a second conversion.
std::pair<double, double> _event_icon_scores_hsv(const cv::Mat& region_hsv, int width, int height,
                                                 int left, int top);

}  // namespace trovik::bgmi
