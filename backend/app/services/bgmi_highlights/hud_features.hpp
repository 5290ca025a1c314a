#pragma once
// Measurements of one decoded frame against fixed regions of the game's display.
#include <optional>
#include <string_view>
#include <utility>

#include <opencv2/core.hpp>

#include "app/core/json_writer.hpp"

namespace trovik::bgmi {

struct VisualFeatures {
  double damage = 0.0;
  double tracer = 0.0;
  double own_feed = 0.0;
  double non_gameplay = 0.0;
  double knock_icon = 0.0;
  double elimination_icon = 0.0;
  double scope = 0.0;
  double feed_motion = 0.0;
  double temporal = 0.0;

  // Looks a value up by its key name ("knock_icon", ...); throws std::out_of_range otherwise.
  double get(std::string_view key) const;
  // The record as a JSON object in key order.
  core::Json to_json() const;
};

// Measures a packed 8-bit BGR frame. previous_feed_gray is the 240x64 grey thumbnail that the
// previous call of the same sequence returned (empty Mat for the first frame). Returns the
// record and this frame's thumbnail.
std::pair<VisualFeatures, cv::Mat> visual_features(const cv::Mat& frame,
                                                   const cv::Mat& previous_feed_gray = cv::Mat());

}  // namespace trovik::bgmi
