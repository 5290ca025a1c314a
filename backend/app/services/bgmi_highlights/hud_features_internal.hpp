#pragma once
// Parts of the display measurements, for the engine's own files and its tests.
#include <opencv2/core.hpp>

namespace trovik::bgmi {

// The clamped, never empty sub-image for the fractions (a view into the frame).
cv::Mat _crop(const cv::Mat& frame, double x0, double y0, double x1, double y1);

// Weight of the own kill message by its banner context (0..1): full from 0.75 on, else
// 0.3 + 0.7 x context.
double _banner_factor(double banner_context);

}  // namespace trovik::bgmi
