// Title cards in the scripts players write in, drawn by libass with the installed fonts, and long
// titles kept inside the frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "app/core/subprocess.hpp"
#include "app/services/montage/title_card_internal.hpp"
#include "tests/e2e/montage_fixture.hpp"

using trovik::montage::MontageSettings;
namespace fs = std::filesystem;
namespace media = trovik::testing::media;
namespace montage = trovik::montage;

namespace {

// A character no installed font has (unassigned in Unicode): libass draws the "missing glyph"
// box of the title font for it, as it would for any script whose font is missing.
const std::string TOFU = "\xCD\xB8";  // U+0378

cv::Rect ink_box(const cv::Mat& grey) {
  cv::Mat mask = grey > 128;
  std::vector<cv::Point> points;
  cv::findNonZero(mask, points);
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

// How closely the best place in the frame matches the missing-glyph box (1 = the very box).
double tofu_likeness(const cv::Mat& frame, const cv::Mat& tofu) {
  cv::Mat score;
  cv::matchTemplate(frame, tofu, score, cv::TM_CCOEFF_NORMED);
  double best = 0.0;
  cv::minMaxLoc(score, nullptr, &best);
  return best;
}

// The title card as the renderer draws it (measured, laid out, scripted, drawn by libass),
// without encoding it: one grey frame.
cv::Mat draw_title(const std::string& text, int width, int height, const fs::path& dir) {
  auto run = [](const std::vector<std::string>& argv) {
    auto r = trovik::core::Subprocess::run(argv);
    return std::make_pair(r.exit_code, r.out);
  };
  auto units = montage::_title_units(text);
  auto widths = montage::_measure_units(units, dir / "measure.ass", run);
  auto layout = montage::_layout_title(units, widths, width, height);
  trovik::testing::write_text(dir / "title.ass", montage::_title_script(layout, width, height, 1.0));
  auto r = trovik::core::Subprocess::run(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=1:d=1", "-vf",
       "ass=filename=" + montage::_filter_path((dir / "title.ass").string()), "-frames:v", "1", "-f", "rawvideo",
       "-pix_fmt", "gray", "pipe:1"});
  if (r.out.size() != static_cast<size_t>(width) * height) throw std::runtime_error("title not drawn: " + r.err);
  return cv::Mat(height, width, CV_8UC1, r.out.data()).clone();
}

// The missing-glyph box cut out of a drawn title, when the title font draws one.
std::optional<cv::Mat> tofu_template(const cv::Mat& frame) {
  cv::Rect box = ink_box(frame);
  if (box.area() <= 100) return std::nullopt;
  cv::Rect padded(box.x - 4, box.y - 4, box.width + 8, box.height + 8);
  return frame(padded & cv::Rect(0, 0, frame.cols, frame.rows)).clone();
}

class MontageTitle : public trovik::testing::MontageE2E {};

}  // namespace

TEST_F(MontageTitle, ScriptsAreDrawnAsGlyphsNotMissingGlyphBoxes) {
  std::optional<cv::Mat> tofu = tofu_template(draw_title(TOFU, 1080, 1080, dir.path()));
  // The detector finds a box among real glyphs.
  if (tofu) {
    EXPECT_GT(tofu_likeness(draw_title("GG " + TOFU + " GG", 1080, 1080, dir.path()), *tofu), 0.9);
  }

  struct Case {
    const char* script;
    std::string text;
  } cases[] = {
      {"Devanagari", "क्षत्रिय की जीत"},
      {"Tamil", "வெற்றி"},
      {"Bengali", "জয় বাংলা"},
      {"Japanese", "ナイスキル"},
      {"Chinese", "最强小队"},
      {"Korean", "승리 치킨"},
      {"emoji", "🔥💀🎯"},
  };
  for (const auto& c : cases) {
    cv::Mat frame = draw_title(c.text, 1080, 1080, dir.path());
    EXPECT_GT(ink_box(frame).area(), 2000) << c.script << ": nothing drawn";
    if (tofu) {
      EXPECT_LT(tofu_likeness(frame, *tofu), 0.75) << c.script << ": a missing-glyph box was drawn";
    }
  }

  // Through a whole render: the decoded title card of a montage holds the Hindi glyphs.
  fs::path source = clip("grey.mp4", "color=c=gray:s=320x180:r=30:d=2");
  MontageSettings s;
  s.aspect = "1:1";
  s.fps = 10;
  s.title_text = "क्षत्रिय की जीत";
  s.title_seconds = 1.0;
  render(source, {{0.0, 0.5}}, s);
  cv::Mat decoded;
  cv::cvtColor(media::frame_at(output(), 0.3), decoded, cv::COLOR_RGB2GRAY);
  EXPECT_GT(ink_box(decoded).area(), 2000) << "nothing drawn";
  if (tofu) {
    EXPECT_LT(tofu_likeness(decoded, *tofu), 0.75) << "a missing-glyph box was drawn";
  }
}

TEST(MontageTitleLayout, LongTitlesStayInsideTheFrameInEveryFraming) {
  trovik::testing::ScratchDir dir("title-layout");
  struct Size {
    const char* framing;
    int width, height;
  } sizes[] = {{"9:16", 1080, 1920}, {"1:1", 1080, 1080}, {"source 1280x720", 1280, 720}, {"source 320x180", 320, 180}};
  const std::string titles[] = {
      "Clutch 1v4 in the final circle with three knocks in twelve seconds flat GG!!",  // 78 characters
      "最后一圈一打四三个击倒十二秒内完成最强小队最强小队最强小队",
      "Supercalifragilisticexpialidocious-headshots",
      "क्षत्रिय स्क्वॉड ने अंतिम घेरे में चार दुश्मनों को बारह सेकंड में गिरा दिया",
  };
  for (const auto& size : sizes) {
    for (const auto& title : titles) {
      cv::Mat frame = draw_title(title, size.width, size.height, dir.path());
      cv::Rect ink = ink_box(frame);
      std::string name = std::string(size.framing) + ": " + title;
      ASSERT_GT(ink.area(), 0) << name;
      EXPECT_GT(ink.x, 2) << name;
      EXPECT_LT(ink.x + ink.width, size.width - 2) << name;
      EXPECT_GT(ink.y, 2) << name;
      EXPECT_LT(ink.y + ink.height, size.height - 2) << name;
      // Wrapped rather than shrunk to a sliver: the text spans much of the width.
      EXPECT_GT(ink.width, size.width / 3) << name;
    }
  }
}
