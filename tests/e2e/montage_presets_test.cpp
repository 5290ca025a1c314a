// Real renders with the platform presets: the size, frame rate and length each gives, the bit-rate
// cap on pictures that would take far more, the loudness, and a picture of another shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/subprocess.hpp"
#include "app/services/montage/presets.hpp"
#include "tests/e2e/montage_fixture.hpp"

using trovik::montage::MontageSettings;
namespace fs = std::filesystem;
namespace media = trovik::testing::media;

namespace {

// The video stream's frame rate and the bytes of its packets.
struct VideoStream {
  double fps = 0.0;
  std::uint64_t bytes = 0;
};

VideoStream video_stream(const fs::path& file) {
  auto r = trovik::core::Subprocess::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=avg_frame_rate:packet=size", "-of", "json", file.string()});
  if (r.exit_code != 0) throw std::runtime_error("ffprobe failed: " + r.err);
  auto doc = nlohmann::json::parse(r.out);
  VideoStream s;
  const std::string rate = doc["streams"][0]["avg_frame_rate"];
  s.fps = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
  for (const auto& packet : doc["packets"]) s.bytes += std::stoull(packet["size"].get<std::string>());
  return s;
}

class MontagePresets : public trovik::testing::MontageE2E {};

}  // namespace

TEST_F(MontagePresets, EachRendersAtItsSizeRateAndLength) {
  // A landscape recording at 60 frames a second.
  fs::path source = clip("match.mp4", "testsrc2=s=640x360:r=60:d=4", 700);
  struct Case {
    const char* preset;
    int width, height;
    double fps;
  } cases[] = {{"shorts", 1080, 1920, 60.0}, {"reels", 1080, 1920, 30.0}, {"status", 720, 1280, 30.0},
               {"youtube", 1920, 1080, 60.0}};
  for (const auto& c : cases) {
    MontageSettings s;
    s.preset = c.preset;
    s.quality = "small";
    auto summary = render(source, {{0.5, 3.5}}, s);
    EXPECT_EQ(summary.width, c.width) << c.preset;
    EXPECT_EQ(summary.height, c.height) << c.preset;
    EXPECT_NEAR(video_stream(output()).fps, c.fps, 0.01) << c.preset;
    EXPECT_NEAR(summary.duration, 3.0, 0.05) << c.preset;
    EXPECT_LE(summary.duration, trovik::montage::find_preset(c.preset)->max_seconds) << c.preset;
    EXPECT_TRUE(summary.has_audio) << c.preset;
  }
}

// Noise takes many megabits a second at any quality: under Status the video keeps to its cap
// (what the rate control's one-second buffer lets through over the clip's length), and the mix
// sits at the preset's own loudness, not the usual -14 LUFS.
TEST_F(MontagePresets, StatusHoldsTheBitRateCapAndItsLoudness) {
  fs::path source = dir / "noise.mp4";
  media::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=5,noise=alls=80:allf=t", "-f", "lavfi", "-i",
                     "sine=frequency=500:sample_rate=48000", "-shortest", "-c:a", "aac", "-c:v", "libx264", "-preset",
                     "ultrafast", "-crf", "10", "-pix_fmt", "yuv420p", source.string()});
  MontageSettings s;
  s.preset = "status";
  auto summary = render(source, {{0.5, 4.5}}, s);
  EXPECT_EQ(summary.width, 720);
  EXPECT_EQ(summary.height, 1280);
  const auto* status = trovik::montage::find_preset("status");
  const double kbits = static_cast<double>(video_stream(output()).bytes) * 8.0 / 1000.0;
  const double allowed = status->video_kbps * (summary.video_duration + 1.0);
  EXPECT_LE(kbits, allowed * 1.02) << "video at " << kbits / summary.video_duration << " kb/s";
  // The pictures fill the cap: a source that needs little would show nothing.
  EXPECT_GT(kbits, status->video_kbps * summary.video_duration * 0.5);
  EXPECT_NEAR(media::loudness(output()).integrated, status->loudness_lufs, 1.0);
}

// A portrait recording under the landscape preset: whole, between black bars, never stretched.
TEST_F(MontagePresets, LandscapePresetShowsAPortraitRecordingBetweenBars) {
  fs::path source = clip("phone.mp4", "color=c=red:s=360x640:r=30:d=3", 700);
  MontageSettings s;
  s.preset = "youtube";
  auto summary = render(source, {{0.0, 2.0}}, s);
  ASSERT_EQ(summary.width, 1920);
  ASSERT_EQ(summary.height, 1080);
  cv::Mat frame = media::frame_at(output(), 1.0);
  auto at = [&](int x, int y) { return frame.at<cv::Vec3b>(y, x); };
  // 360x640 at 1080 high is 608 wide: bars of 656 on either side.
  for (int x : {100, 600, 1320, 1820}) EXPECT_LT(at(x, 540)[0], 30) << "x " << x;
  for (int x : {700, 960, 1220}) {
    EXPECT_GT(at(x, 540)[0], 180) << "x " << x;
    EXPECT_GT(at(x, 100)[0], 180) << "x " << x;
  }
}
