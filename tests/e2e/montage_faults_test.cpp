// Renders that once ended "done" with a broken file, or failed for a reason they did not name:
// real ffmpeg on small generated clips.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

#include "tests/e2e/montage_fixture.hpp"

using trovik::montage::MontageSettings;
namespace fs = std::filesystem;
namespace media = trovik::testing::media;

namespace {

class MontageFault : public trovik::testing::MontageE2E {};

int bright_pixels(const cv::Mat& rgb) {
  int n = 0;
  for (int y = 0; y < rgb.rows; ++y)
    for (int x = 0; x < rgb.cols; ++x) {
      auto p = rgb.at<cv::Vec3b>(y, x);
      n += p[0] > 200 && p[1] > 200 && p[2] > 200;
    }
  return n;
}

}  // namespace

TEST_F(MontageFault, ShortTitleWithALongFadeKeepsTheAudio) {
  fs::path music = dir / "bed.wav";
  media::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", music.string()});
  fs::path source = clip("tone.mp4", "color=c=blue:s=160x90:r=30:d=4", 1000);
  struct Case {
    double title_seconds;
    bool music;
  } cases[] = {{0.5, false}, {0.9, true}};
  for (const auto& c : cases) {
    MontageSettings s;
    s.title_text = "GG";
    s.title_seconds = c.title_seconds;
    s.transition = "crossfade";
    s.transition_ms = 1000;
    if (c.music) s.music_path = music;
    auto out = render(source, {{0.5, 3.5}}, s);
    std::string name = "title " + std::to_string(c.title_seconds) + (c.music ? " with music" : "");
    EXPECT_TRUE(out.has_audio) << name;
    // The fade is held to half the title: the montage is the title and the clip, less that.
    EXPECT_NEAR(out.duration, 3.0 + c.title_seconds / 2, 0.1) << name;
    EXPECT_GT(media::tone_level(output(), 1000, out.duration - 2.0, out.duration - 0.2), 0.03) << name;
  }
}

TEST_F(MontageFault, ClipRunningPastTheSourceEndKeepsVideoToTheEnd) {
  fs::path source = red_then_blue("160x90");  // red for 2 s, then blue
  MontageSettings s;
  s.transition = "crossfade";
  s.transition_ms = 20;
  // The first clip asks for 1.2 s but the source holds 1.1 s of it.
  auto out = render(source, {{2.9, 4.1}, {0.5, 1.5}}, s);
  const double planned = 1.1 + 1.0 - 0.02;
  EXPECT_NEAR(out.video_duration, planned, 0.07);
  EXPECT_NEAR(out.audio_duration, planned, 0.07);
  // The second clip (red) shows to the end.
  cv::Mat last = media::frame_at(output(), planned - 0.1);
  auto p = last.at<cv::Vec3b>(45, 80);
  EXPECT_TRUE(p[0] > 180 && p[2] < 80) << "last frame " << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
}

TEST_F(MontageFault, OddSizedSourceGivesOneCodecAndAnEvenSize) {
  // 4:4:4 keeps the odd size (a 4:2:0 source would already be even).
  fs::path source = dir / "odd.mp4";
  media::run_ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=641x361:r=30:d=3,format=yuv444p", "-f", "lavfi", "-i",
                     "sine=frequency=800:sample_rate=48000", "-shortest", "-c:v", "libx264", "-preset", "ultrafast",
                     "-pix_fmt", "yuv444p", "-c:a", "aac", source.string()});
  ASSERT_EQ(media::probe(source).width, 641);
  for (const char* transition : {"cut", "crossfade"}) {
    MontageSettings s;
    s.title_text = "GG";
    s.title_seconds = 1.0;
    s.transition = transition;
    auto out = render(source, {{0.5, 1.5}, {1.5, 2.5}}, s);
    EXPECT_EQ(out.width, 640) << transition;
    EXPECT_EQ(out.height, 360) << transition;
    EXPECT_EQ(out.video_codec, "h264") << transition;
    EXPECT_EQ(media::decode_errors(output()), "") << transition;
  }
}

// A frame narrower than 9:16 once failed every encoder with "Invalid too big ... crop" (and the
// message named the first rung's missing GPU); the crop now fits the source on the first try.
TEST_F(MontageFault, ANarrowSourceIsCroppedNotRefused) {
  fs::path source = clip("narrow.mp4", "color=c=blue:s=90x320:r=30:d=2");
  MontageSettings s;
  s.aspect = "9:16";
  s.fps = 10;
  EXPECT_EQ(try_render(source, {{0.0, 1.0}}, s), "");
  auto out = media::probe(output());
  EXPECT_EQ(out.width, 1080);
  EXPECT_EQ(out.height, 1920);
}

class MontageInOddDirectory : public MontageFault {
 protected:
  fs::path output() const override { return dir / "it's [a,b;c] d:e\\f" / "bgmi-kill-montage.mp4"; }
};

TEST_F(MontageInOddDirectory, WorkRootWithQuotesAndFilterCharactersRendersTheTitle) {
  fs::create_directories(output().parent_path());
  fs::path source = clip("blue.mp4", "color=c=blue:s=320x180:r=30:d=2", 500);
  MontageSettings s;
  s.title_text = "GG";
  s.title_seconds = 1.0;
  auto out = render(source, {{0.0, 1.0}}, s);
  EXPECT_NEAR(out.duration, 2.0, 0.1);
  EXPECT_GT(bright_pixels(media::frame_at(output(), 0.3)), 50) << "no title drawn";
}
