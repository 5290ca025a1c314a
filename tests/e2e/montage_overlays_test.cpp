// Overlays drawn in the montage's own encode, as a player sees them in the file: the counter and
// the streak caption at each kill, the name tag over the clips, the best kill behind the title
// and as the file's first frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "app/services/montage/plan.hpp"
#include "tests/e2e/montage_fixture.hpp"

namespace media = trovik::testing::media;
namespace montage = trovik::montage;

namespace {

class MontageOverlays : public trovik::testing::MontageE2E {};

// Pixels of the box (fractions of the frame) that are white, or yellow (the caption's colour).
int white_in(const cv::Mat& rgb, double x0, double y0, double x1, double y1) {
  int n = 0;
  for (int y = static_cast<int>(y0 * rgb.rows); y < static_cast<int>(y1 * rgb.rows); ++y)
    for (int x = static_cast<int>(x0 * rgb.cols); x < static_cast<int>(x1 * rgb.cols); ++x) {
      cv::Vec3b p = rgb.at<cv::Vec3b>(y, x);
      n += p[0] > 210 && p[1] > 210 && p[2] > 210;
    }
  return n;
}
int yellow_in(const cv::Mat& rgb, double x0, double y0, double x1, double y1) {
  int n = 0;
  for (int y = static_cast<int>(y0 * rgb.rows); y < static_cast<int>(y1 * rgb.rows); ++y)
    for (int x = static_cast<int>(x0 * rgb.cols); x < static_cast<int>(x1 * rgb.cols); ++x) {
      cv::Vec3b p = rgb.at<cv::Vec3b>(y, x);
      n += p[0] > 200 && p[1] > 200 && p[2] < 100;
    }
  return n;
}
int counter_ink(const cv::Mat& f) { return white_in(f, 0.72, 0.0, 1.0, 0.2); }
int caption_ink(const cv::Mat& f) { return yellow_in(f, 0.2, 0.15, 0.8, 0.4); }
int tag_ink(const cv::Mat& f) { return white_in(f, 0.0, 0.82, 0.35, 1.0); }

// How much fine detail a frame holds: the variance of its Laplacian (low once blurred).
double sharpness(const cv::Mat& rgb) {
  cv::Mat grey, edges;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  cv::Laplacian(grey, edges, CV_64F);
  cv::Scalar mean, deviation;
  cv::meanStdDev(edges, mean, deviation);
  return deviation[0] * deviation[0];
}

}  // namespace

TEST_F(MontageOverlays, CounterCaptionAndTagAtTheKillsTheBestKillFirstWholeAndInBatches) {
  // Red for 2 s, then blue: a kill in the red, then two of one fight in the blue: one streak of
  // three, whose last kill (blue) is the best.
  const std::filesystem::path source = red_then_blue("640x360");
  const std::vector<montage::PlanClip> clips = {
      {0.2, 1.7, {"a"}, {{0.8, "elimination", std::nullopt}}},
      {2.2, 3.8, {"b", "c"}, {{2.6, "elimination", "f"}, {3.2, "elimination", "f"}}}};
  for (bool draft : {false, true}) {  // a draft renders in two batches
    SCOPED_TRACE(draft ? "draft" : "full");
    montage::MontageSettings s;
    s.title_text = "GG";
    s.title_seconds = 1.0;
    s.kill_counter = true;
    s.streak_captions = true;
    s.name_tag = "Raju";
    s.title_backdrop = true;
    s.cover_frame = true;
    s.draft = draft;
    montage::render_montage(source, output(), clips, nullptr, cancel, environment, s);
    ASSERT_TRUE(std::filesystem::exists(output()));
    // Title 0-1 s; the clips from 1.0 and 2.5 s: kills at 1.6, 2.9 and 3.5 s.
    const cv::Mat cover = media::frame_at(output(), 0.0);
    const cv::Vec3b centre = cover.at<cv::Vec3b>(cover.rows / 2, cover.cols / 2);
    EXPECT_GT(centre[2], 200) << "the first frame is the blue best kill";
    EXPECT_LT(centre[0], 40);
    const cv::Mat title = media::frame_at(output(), 0.5);
    const cv::Vec3b behind = title.at<cv::Vec3b>(title.rows / 8, title.cols / 8);
    EXPECT_GT(behind[2], 120) << "the best kill lies behind the title, not black";
    EXPECT_LT(behind[0], 40);

    const cv::Mat before_kill = media::frame_at(output(), 1.3);
    EXPECT_EQ(counter_ink(before_kill), 0);
    EXPECT_GT(tag_ink(before_kill), 20);
    const cv::Mat single = media::frame_at(output(), 1.75);
    EXPECT_GT(counter_ink(single), 20);
    EXPECT_EQ(caption_ink(single), 0) << "a streak's first kill has no caption";
    const cv::Mat second = media::frame_at(output(), 3.0);
    EXPECT_GT(counter_ink(second), 20);
    EXPECT_GT(caption_ink(second), 50) << "DOUBLE KILL: 1.8 s of the source after the first";
    const cv::Mat triple = media::frame_at(output(), 3.65);
    EXPECT_GT(counter_ink(triple), 20);
    EXPECT_GT(caption_ink(triple), 50) << "TRIPLE KILL";
    EXPECT_GT(tag_ink(triple), 20);
    EXPECT_EQ(tag_ink(title), 0) << "no name tag over the title";
    std::filesystem::remove(output());
  }
}

TEST_F(MontageOverlays, WithoutThemTheTitleIsBlackAndNothingIsDrawn) {
  const std::filesystem::path source = red_then_blue("640x360");
  const std::vector<montage::PlanClip> clips = {
      {2.2, 3.8, {"b", "c"}, {{2.6, "elimination", "f"}, {3.2, "elimination", "f"}}}};
  montage::MontageSettings s;
  s.title_text = "GG";
  s.title_seconds = 1.0;
  montage::render_montage(source, output(), clips, nullptr, cancel, environment, s);
  const cv::Vec3b first = media::frame_at(output(), 0.0).at<cv::Vec3b>(10, 10);
  EXPECT_LT(first[2], 30);
  const cv::Mat fight = media::frame_at(output(), 1.0 + 1.2);
  EXPECT_EQ(counter_ink(fight), 0);
  EXPECT_EQ(caption_ink(fight), 0);
}

TEST_F(MontageOverlays, CoverIsTheBestKillsOwnFrameSharpAndTheTitleBlursIt) {
  // A moving test picture: every moment has a frame of its own.
  const std::filesystem::path source = clip("moving.mp4", "testsrc2=s=640x360:r=30:d=5");
  const std::vector<montage::PlanClip> clips = {
      {0.5, 2.0, {"a"}, {{1.0, "elimination", std::nullopt}}},
      {2.5, 4.5, {"b", "c"}, {{3.0, "elimination", "f"}, {4.0, "elimination", "f"}}}};
  montage::MontageSettings s;
  s.title_text = "GG";
  s.title_seconds = 1.0;
  s.title_backdrop = true;
  s.cover_frame = true;
  montage::render_montage(source, output(), clips, nullptr, cancel, environment, s);
  const cv::Mat best = media::frame_at(source, 4.0);
  const cv::Mat other = media::frame_at(source, 1.0);
  const cv::Mat cover = media::frame_at(output(), 0.0);
  auto distance = [](const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_L1) / a.total(); };
  EXPECT_LT(distance(cover, best), distance(cover, other) / 3.0) << "the first frame is the best kill's";
  EXPECT_GT(sharpness(cover), 0.6 * sharpness(best)) << "the cover is not blurred";
  const cv::Mat title = media::frame_at(output(), 0.6);
  EXPECT_LT(sharpness(title), 0.25 * sharpness(best)) << "the best kill is blurred behind the title";
}
