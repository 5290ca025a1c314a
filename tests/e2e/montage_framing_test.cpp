// Vertical framings rendered with the real ffmpeg from generated gameplay of every recording
// shape: the kill message (its weapon mark, its cyan line and the knock figure below) is found
// whole in the output frame, never cut by the crop nor shown twice, and a portrait recording's
// "auto" framing fills the frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "app/services/montage/parts_internal.hpp"
#include "tests/e2e/montage_fixture.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using trovik::montage::MontageSettings;
namespace fs = std::filesystem;
namespace gp = trovik::gameplay;
namespace media = trovik::testing::media;

namespace {

// The message's colours: the generator's cyan (plate, letters, icons) and orange (weapon mark,
// knock figure), by OpenCV hue. The gameplay background is too weakly saturated for either.
cv::Mat message_mask(const cv::Mat& rgb) {
  cv::Mat hsv, cyan, orange;
  cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV);
  cv::inRange(hsv, cv::Scalar(88, 90, 90), cv::Scalar(108, 255, 255), cyan);
  cv::inRange(hsv, cv::Scalar(5, 150, 150), cv::Scalar(22, 255, 255), orange);
  return cyan | orange;
}

struct Message {
  cv::Rect box;  // of all its pixels
  int pixels = 0;
};

Message message_in(const cv::Mat& rgb) {
  cv::Mat mask = message_mask(rgb);
  std::vector<cv::Point> points;
  cv::findNonZero(mask, points);
  Message m;
  m.pixels = static_cast<int>(points.size());
  if (m.pixels >= 50) m.box = cv::boundingRect(points);
  return m;
}

// Mean brightness of a strip of the frame.
double brightness(const cv::Mat& rgb, cv::Rect strip) {
  cv::Scalar mean = cv::mean(rgb(strip));
  return (mean[0] + mean[1] + mean[2]) / 3.0;
}

struct Shape {
  const char* name;
  int width, height;
};
const Shape SHAPES[] = {
    {"1080p", 1920, 1080}, {"720p", 1280, 720}, {"20:9 landscape", 2400, 1080}, {"portrait phone", 1080, 2400}};

class MontageFraming : public trovik::testing::MontageE2E {
 protected:
  // A knock at 0.5 s: its message shows from then to the end, its figure until 2.0 s.
  fs::path gameplay(const Shape& shape) {
    gp::Scenario scenario;
    scenario.events = {{0.5, gp::Reason::knock}};
    gp::ClipOptions options;
    options.width = shape.width;
    options.height = shape.height;
    options.fps = 10.0;
    options.duration = 2.0;
    options.audio = false;
    fs::path source = dir / (std::to_string(shape.width) + "x" + std::to_string(shape.height) + ".mp4");
    gp::make_gameplay_clip(source, options, scenario);
    return source;
  }
};

}  // namespace

TEST_F(MontageFraming, EveryVerticalFramingKeepsTheWholeKillMessageOnce) {
  for (const Shape& shape : SHAPES) {
    const fs::path source = gameplay(shape);
    const bool portrait = shape.height > shape.width;
    // Source time 1.0 s: the message and the knock figure both show.
    const Message original = message_in(media::frame_at(source, 1.0));
    ASSERT_FALSE(original.box.empty()) << shape.name << ": the generator drew no message";
    const double shape_of_message = static_cast<double>(original.box.height) / original.box.width;

    for (const char* framing : {"9:16", "9:16-feed", "9:16-stack", "auto"}) {
      const std::string name = std::string(shape.name) + " " + framing;
      MontageSettings settings;
      settings.aspect = framing;
      settings.fps = 10;
      settings.quality = "small";
      media::Summary s = render(source, {{0.6, 1.6}}, settings);
      if (s.width != 1080 || s.height != 1920) {
        ADD_FAILURE() << name << ": " << s.width << "x" << s.height << ", not 1080x1920";
        continue;
      }
      const cv::Mat frame = media::frame_at(output(), 0.4);
      const Message shown = message_in(frame);

      // Whole: present, clear of the frame's edges, its shape kept and all its pixels there
      // (a copy, or a crop through it, changes the box or the count).
      if (shown.box.empty()) {
        ADD_FAILURE() << name << ": no kill message in the picture";
        continue;
      }
      const cv::Rect inner(3, 3, 1080 - 6, 1920 - 6);
      EXPECT_EQ(shown.box & inner, shown.box) << name << ": message at the frame's edge " << shown.box;
      const double scale = static_cast<double>(shown.box.width) / original.box.width;
      EXPECT_NEAR(static_cast<double>(shown.box.height) / shown.box.width, shape_of_message, 0.12 * shape_of_message)
          << name << ": message box " << shown.box << " from " << original.box;
      EXPECT_NEAR(shown.pixels / (original.pixels * scale * scale), 1.0, 0.25)
          << name << ": " << shown.pixels << " message pixels for " << original.pixels << " at scale " << scale;

      // The stack (and "auto" for a landscape recording): the whole message in the top band,
      // none of it in the action below.
      const bool stacked = std::string(framing) == "9:16-stack" || (std::string(framing) == "auto" && !portrait);
      if (stacked) {
        const int band = trovik::montage::_stack_band_height(1080, 1920, shape.width, shape.height);
        EXPECT_LE(shown.box.y + shown.box.height, band) << name << ": message below the top band";
        const cv::Mat below = message_mask(frame(cv::Rect(0, band + 2, 1080, 1920 - band - 2)));
        EXPECT_LT(cv::countNonZero(below), 20) << name << ": a copy of the message in the action below the band";
        EXPECT_GT(brightness(frame, cv::Rect(0, band + 2, 1080, 1920 - band - 2)), 60.0) << name << ": no action below";
      }
      // A portrait recording's plain framings fill the frame: no black side, top or bottom.
      if (portrait && !stacked) {
        for (int y = 0; y < 1920; y += 192) {
          EXPECT_GT(brightness(frame, cv::Rect(0, y, 8, 192)), 60.0) << name << ": black on the left at y " << y;
          EXPECT_GT(brightness(frame, cv::Rect(1072, y, 8, 192)), 60.0) << name << ": black on the right at y " << y;
        }
        EXPECT_GT(brightness(frame, cv::Rect(0, 0, 1080, 8)), 60.0) << name << ": black at the top";
        EXPECT_GT(brightness(frame, cv::Rect(0, 1912, 1080, 8)), 60.0) << name << ": black at the bottom";
      }
    }
  }
}
