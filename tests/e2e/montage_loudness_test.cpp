// Normalised montages of gameplay-like audio measured after the encode (integrated loudness and
// true peak of the output file), and the kill band of the stacked framing keeping its shape.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/services/montage/parts_internal.hpp"
#include "tests/e2e/montage_fixture.hpp"

namespace fs = std::filesystem;
using trovik::montage::MontageSettings;
using namespace trovik::testing;

namespace {

class MontageLoudness : public MontageE2E {};

// A grey clip whose stereo audio is the given aevalsrc expression in both channels.
void audio_clip(const fs::path& out, const std::string& expression, double seconds) {
  std::string d = std::to_string(seconds);
  media::run_ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=160x90:r=30:d=" + d, "-f", "lavfi", "-i",
                     "aevalsrc=" + expression + "|" + expression + ":s=48000:d=" + d, "-c:v", "libx264", "-preset",
                     "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-shortest", out.string()});
}

}  // namespace

TEST_F(MontageLoudness, GameplayAudioMeetsTheTargetAndTheTruePeakAfterTheEncode) {
  struct Case {
    const char* name;
    std::string audio;
  } cases[] = {
      // Gunshots: 80 ms bursts of white noise with sample peaks near full scale, decaying fast, every
      // 1.3 s over quiet ambience. The limiter flattens them and the AAC encoder overshoots.
      {"gunshots over ambience",
       "0.015*(random(0)*2-1)+0.98*lt(mod(t\\,1.3)\\,0.08)*exp(-40*mod(t\\,1.3))*(random(1)*2-1)"},
      // Quiet play: a low hum and hiss at -34 LUFS, 20 LU under the target.
      {"quiet clip", "0.02*sin(2*PI*300*t)+0.006*(random(0)*2-1)"},
  };
  for (const auto& c : cases) {
    fs::path source = dir / "game.mp4";
    audio_clip(source, c.audio, 8.0);
    media::Loudness before = media::loudness(source);
    MontageSettings s;
    s.normalize_loudness = true;
    render(source, {{0.5, 3.5}, {4.0, 7.5}}, s);
    media::Loudness after = media::loudness(output());
    EXPECT_NEAR(after.integrated, -14.0, 1.0) << c.name << ": source " << before.integrated << " LUFS";
    EXPECT_LE(after.true_peak, -1.0) << c.name << ": source peak " << before.true_peak << " dBTP";
    EXPECT_EQ(media::decode_errors(output()), "") << c.name;
  }
}

TEST_F(MontageLoudness, StackedBandKeepsItsProportionsForAnySourceShape) {
  namespace m = trovik::montage;
  struct Case {
    int width, height;
  } cases[] = {{540, 1200}, {1920, 1080}};
  for (const auto& c : cases) {
    std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
    // A white disc in the middle of the kill band on black.
    cv::Mat frame(c.height, c.width, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::Point centre(static_cast<int>(c.width * (m::KILL_BAND_X + m::KILL_BAND_W / 2)),
                     static_cast<int>(c.height * (m::KILL_BAND_Y + m::KILL_BAND_H / 2)));
    int radius = static_cast<int>(0.3 * std::min(c.width * m::KILL_BAND_W, c.height * m::KILL_BAND_H));
    cv::circle(frame, centre, radius, cv::Scalar(255, 255, 255), cv::FILLED, cv::LINE_AA);
    fs::path still = dir / (name + ".png");
    ASSERT_TRUE(cv::imwrite(still.string(), frame));
    fs::path source = dir / (name + ".mp4");
    media::run_ffmpeg({"-loop", "1", "-framerate", "10", "-i", still.string(), "-t", "1.5", "-c:v", "libx264",
                       "-preset", "ultrafast", "-pix_fmt", "yuv420p", source.string()});

    MontageSettings s;
    s.aspect = "9:16-stack";
    s.fps = 10;
    auto summary = render(source, {{0.0, 1.5}}, s);
    ASSERT_EQ(summary.width, 1080) << name;
    ASSERT_EQ(summary.height, 1920) << name;
    int band = m::_stack_band_height(1080, 1920, c.width, c.height);
    cv::Mat top = media::frame_at(output(), 0.5)(cv::Rect(0, 0, 1080, band));
    cv::Mat grey, mask;
    cv::cvtColor(top, grey, cv::COLOR_RGB2GRAY);
    cv::threshold(grey, mask, 128, 255, cv::THRESH_BINARY);
    std::vector<cv::Point> points;
    cv::findNonZero(mask, points);
    ASSERT_GT(points.size(), 1000u) << name << ": no disc in the top band";
    cv::Rect disc = cv::boundingRect(points);
    double ratio = static_cast<double>(disc.width) / disc.height;
    EXPECT_NEAR(ratio, 1.0, 0.05) << name << ": the disc is " << disc.width << "x" << disc.height;
    // It lies whole in the band, centred across the frame.
    EXPECT_GT(disc.y, 0) << name;
    EXPECT_LT(disc.y + disc.height, band) << name;
    EXPECT_NEAR(disc.x + disc.width / 2.0, 540.0, 12.0) << name;
  }
}
