// Real ffmpeg renders of small generated clips, checked with ffprobe and decoded frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "app/services/montage/parts_internal.hpp"
#include "tests/e2e/montage_fixture.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using trovik::montage::MontageSettings;
namespace fs = std::filesystem;
namespace media = trovik::testing::media;

namespace {

// Left 100 columns red, the rest blue: tells a left-edge crop from a centred one.
const std::string SPLIT_VIDEO =
    "color=c=blue:s=320x180:r=30:d=3,drawbox=x=0:y=0:w=100:h=180:color=red:t=fill";

struct Rgb {
  int r, g, b;
};
Rgb pixel(const cv::Mat& rgb, int x, int y) {
  auto p = rgb.at<cv::Vec3b>(y, x);
  return {p[0], p[1], p[2]};
}
bool reddish(Rgb p) { return p.r > 180 && p.b < 80; }
bool bluish(Rgb p) { return p.b > 180 && p.r < 80; }

class MontageRender : public trovik::testing::MontageE2E {};

}  // namespace

TEST_F(MontageRender, TwoClipsWithoutTitleFollowTheSourceAudio) {
  // No CUDA here: the first clip's nvenc attempt fails and the rest of the render uses libx264.
  for (int tone : {0, 1000}) {
    fs::path source = clip("source-" + std::to_string(tone) + ".mp4", SPLIT_VIDEO, tone);
    auto s = render(source, {{0.0, 1.0}, {1.5, 2.5}}, std::nullopt);
    EXPECT_EQ(s.width, 320);
    EXPECT_EQ(s.height, 180);
    EXPECT_NEAR(s.duration, 2.0, 0.1) << tone;
    EXPECT_EQ(s.has_audio, tone > 0);
    ASSERT_FALSE(log_lines.empty());
    EXPECT_EQ(log_lines.back(), std::string("Rendered 2 clips at 320x180 with ") +
                                    (tone > 0 ? "original audio" : "no audio track") + ".");
  }
}

TEST_F(MontageRender, FramingByAspect) {
  fs::path source = clip("split.mp4", SPLIT_VIDEO, 1000);
  struct Case {
    const char* aspect;
    int width, height;
    int red_until;  // the output column where the source's red band (x < 100) ends
    bool bars;      // black above and below the picture
  } cases[] = {
      {"source", 320, 180, 100, false},
      // A landscape frame's 9:16 crops widen to hold the kill feed (0.23..0.82 of the width):
      // centred (x 0.18..0.82), or on the feed's centre (x 0.23..0.82), between black bars.
      {"9:16", 1080, 1920, 223, true},
      {"9:16-feed", 1080, 1920, 151, true},
      {"1:1", 1080, 1080, 180, false},
  };
  for (const auto& c : cases) {
    MontageSettings settings;
    settings.aspect = c.aspect;
    settings.fps = 10;  // few frames at the large sizes
    auto s = render(source, {{0.5, 1.5}}, settings);
    EXPECT_EQ(s.width, c.width) << c.aspect;
    EXPECT_EQ(s.height, c.height) << c.aspect;
    EXPECT_NEAR(s.duration, 1.0, 0.12) << c.aspect;
    EXPECT_TRUE(s.has_audio) << c.aspect;
    cv::Mat frame = media::frame_at(output(), 0.3);
    Rgb centre = pixel(frame, c.width / 2, c.height / 2);
    EXPECT_TRUE(bluish(centre)) << c.aspect << " centre " << centre.r << "," << centre.g << "," << centre.b;
    const int margin = c.width / 40;
    EXPECT_TRUE(reddish(pixel(frame, c.red_until - margin, c.height / 2))) << c.aspect;
    EXPECT_TRUE(bluish(pixel(frame, c.red_until + margin, c.height / 2))) << c.aspect;
    Rgb top = pixel(frame, c.width / 2, 20);
    EXPECT_EQ(top.r < 30 && top.g < 30 && top.b < 30, c.bars) << c.aspect << " top " << top.r << "," << top.g << "," << top.b;
  }
  // The square crop starts at x = 70 of the source, where the red band still shows.
  EXPECT_TRUE(reddish(pixel(media::frame_at(output(), 0.3), 40, 540)));
}

// Portrait recordings (phones record upright too) are narrower than the crops of a landscape
// one: every framing fits its crop to the source instead of failing.
TEST_F(MontageRender, EveryFramingFitsAPortraitSource) {
  fs::path source = clip("portrait.mp4", "color=c=blue:s=180x400:r=30:d=3", 1000);
  struct Case {
    const char* aspect;
    int width, height;
  } cases[] = {{"9:16", 1080, 1920}, {"9:16-feed", 1080, 1920}, {"1:1", 1080, 1080}, {"9:16-stack", 1080, 1920}};
  for (const auto& c : cases) {
    MontageSettings settings;
    settings.aspect = c.aspect;
    settings.fps = 10;
    auto s = render(source, {{0.5, 1.5}}, settings);
    EXPECT_EQ(s.width, c.width) << c.aspect;
    EXPECT_EQ(s.height, c.height) << c.aspect;
    EXPECT_NEAR(s.duration, 1.0, 0.12) << c.aspect;
    EXPECT_TRUE(bluish(pixel(media::frame_at(output(), 0.3), c.width / 2, c.height * 3 / 4))) << c.aspect;
  }
}

TEST_F(MontageRender, StackedFramingShowsTheKillMessageInTheTopBand) {
  namespace gp = trovik::gameplay;
  gp::Scenario scenario;
  scenario.events = {{1.0, gp::Reason::knock}};
  gp::ClipOptions options;
  options.duration = 2.5;
  fs::path source = dir / "gameplay.mp4";
  gp::make_gameplay_clip(source, options, scenario);

  MontageSettings settings;
  settings.aspect = "9:16-stack";
  settings.fps = 10;
  auto s = render(source, {{0.5, 2.5}}, settings);
  ASSERT_EQ(s.width, 1080);
  ASSERT_EQ(s.height, 1920);
  int band = trovik::montage::_stack_band_height(1080, 1920, options.width, options.height);

  // 1.0 s into the montage the message has shown for half a second. Its cyan text and the
  // orange weapon mark and knock figure lie whole inside the top band, clear of its edges.
  cv::Mat frame = media::frame_at(output(), 1.0);
  cv::Mat top = frame(cv::Rect(0, 0, 1080, band));
  auto colour_box_in = [](const cv::Mat& picture, cv::Scalar low, cv::Scalar high) {
    cv::Mat mask;
    cv::inRange(picture, low, high, mask);
    std::vector<cv::Point> points;
    cv::findNonZero(mask, points);
    return points.size() < 50 ? cv::Rect() : cv::boundingRect(points);
  };
  const cv::Scalar cyan_low(0, 140, 200), cyan_high(70, 230, 255);  // RGB
  cv::Rect cyan = colour_box_in(top, cyan_low, cyan_high);
  cv::Rect orange = colour_box_in(top, cv::Scalar(200, 70, 0), cv::Scalar(255, 150, 60));
  ASSERT_FALSE(cyan.empty()) << "no kill message in the top band";
  ASSERT_FALSE(orange.empty()) << "no weapon mark or knock figure in the top band";
  cv::Rect inner(4, 4, 1080 - 8, band - 8);
  EXPECT_EQ(cyan & inner, cyan) << "message cut at the band's edge";
  EXPECT_EQ(orange & inner, orange) << "mark or knock figure cut at the band's edge";
  // The band is the source's top strip scaled to the full width: the message grows with it.
  cv::Rect source_cyan = colour_box_in(media::frame_at(source, 1.5), cyan_low, cyan_high);
  ASSERT_FALSE(source_cyan.empty()) << "no kill message in the source";
  const double scale = 1080.0 / (trovik::montage::KILL_BAND_W * options.width);
  EXPECT_GT(cyan.width, 0.9 * scale * source_cyan.width) << "message smaller than the band's width suggests";
  EXPECT_GT(orange.y + orange.height, cyan.y + cyan.height) << "knock figure below the message missing";
  // The centre action below shows the source's middle: its background, not black bars.
  cv::Mat below = frame(cv::Rect(0, band + 10, 1080, 1920 - band - 20));
  EXPECT_GT(cv::mean(below)[1], 60.0);
}

TEST_F(MontageRender, JoinsByCutCrossfadeAndDipToBlack) {
  fs::path source = red_then_blue("320x180");  // red for 2 s, then blue
  struct Case {
    const char* transition;
    double length;
  } cases[] = {{"cut", 4.0}, {"crossfade", 3.5}, {"dip-black", 3.5}};
  for (const auto& c : cases) {
    MontageSettings settings;
    settings.transition = c.transition;
    settings.transition_ms = 500;
    auto s = render(source, {{0.0, 2.0}, {2.0, 4.0}}, settings);
    EXPECT_NEAR(s.duration, c.length, 0.1) << c.transition;
    EXPECT_EQ(s.pixel_format, "yuv420p") << c.transition << ": blends must not make 4:4:4 output";
    EXPECT_TRUE(s.has_audio);
    // Through the blend (1.5 s to 2.0 s of the montage): the darkest moment, judged by the
    // brighter of red and blue.
    auto track = media::pixel_track(output(), 160, 90, 1.5, 0.5);
    ASSERT_GE(track.size(), 10u) << c.transition;
    int darkest = 255;
    for (const auto& p : track) darkest = std::min(darkest, std::max<int>(p[0], p[2]));
    std::string name = c.transition;
    if (name == "crossfade") {
      EXPECT_GT(darkest, 100) << name;  // red and blue mixed, never dark
      EXPECT_TRUE(track[track.size() / 2][0] > 60 && track[track.size() / 2][2] > 60) << name;
    } else if (name == "dip-black") {
      EXPECT_LT(darkest, 30) << name;
    } else {
      for (const auto& p : track) EXPECT_TRUE(reddish({p[0], p[1], p[2]})) << name;
    }
  }
}

TEST_F(MontageRender, TitleCardLeadsTheMontage) {
  fs::path source = clip("blue.mp4", "color=c=blue:s=320x180:r=30:d=5", 1000);
  // Blended into the clip, and joined by stream copy (the title's silent track meets the
  // clip's audio).
  for (auto [transition, length] : {std::pair<const char*, double>{"crossfade", 5.5}, {"cut", 6.0}}) {
    MontageSettings settings;
    settings.title_text = "100% headshots";  // drawn as typed, "%" included
    settings.title_seconds = 2.0;
    settings.transition = transition;
    settings.transition_ms = 500;
    auto s = render(source, {{0.5, 4.5}}, settings);
    EXPECT_NEAR(s.duration, length, 0.1) << transition;
    EXPECT_TRUE(s.has_audio);

    cv::Mat first = media::frame_at(output(), 0.0);
    cv::Mat white;
    cv::inRange(first, cv::Scalar(200, 200, 200), cv::Scalar(255, 255, 255), white);
    EXPECT_GT(cv::countNonZero(white), 100) << transition << ": no title text drawn";
    Rgb corner = pixel(first, 5, 5);
    EXPECT_TRUE(corner.r < 30 && corner.g < 30 && corner.b < 30) << "title background is not black";
    EXPECT_TRUE(bluish(pixel(media::frame_at(output(), length - 1.0), 160, 90))) << transition;
    EXPECT_GT(media::tone_level(output(), 1000, length - 2.0, length - 0.5), 0.03) << transition;
  }
}

TEST_F(MontageRender, MusicBedDucksUnderTheGameAudio) {
  fs::path music = dir / "bed.wav";
  media::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", music.string()});
  fs::path with_audio = clip("game.mp4", "color=c=red:s=320x180:r=30:d=4", 1000);
  fs::path silent = clip("silent.mp4", "color=c=red:s=320x180:r=30:d=4");

  auto mix = [&](const fs::path& source, bool duck) {
    MontageSettings settings;
    settings.music_path = music;
    settings.music_gain_db = 0.0;
    settings.music_duck = duck;
    auto s = render(source, {{0.0, 3.0}}, settings);
    EXPECT_NEAR(s.duration, 3.0, 0.1);
    EXPECT_TRUE(s.has_audio);
    EXPECT_EQ(log_lines.back().find(", music.") != std::string::npos, true) << log_lines.back();
    // The music file is 1 s long: it loops under the whole montage.
    return media::tone_level(output(), 440, 1.2, 2.8);
  };
  double plain = mix(with_audio, false);
  EXPECT_GT(media::tone_level(output(), 1000, 1.2, 2.8), 0.05) << "game audio lost in the mix";
  double ducked = mix(with_audio, true);
  double music_only = mix(silent, true);
  EXPECT_GT(plain, 0.05);
  EXPECT_LT(ducked, plain * 0.7) << "plain " << plain << " ducked " << ducked;
  EXPECT_GT(music_only, 0.05);
}

TEST_F(MontageRender, NormalisedMixMeetsTheLoudnessTarget) {
  // Quiet game audio with loud short bursts, like shots.
  fs::path game = dir / "game.mp4";
  media::run_ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=160x90:r=30:d=4", "-f", "lavfi", "-i",
                     "aevalsrc=0.01*sin(2*PI*300*t)+0.3*lt(mod(t\\,1)\\,0.03)*sin(2*PI*1200*t):s=48000:d=4",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                     game.string()});
  fs::path music = dir / "bed.wav";
  media::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", music.string()});
  for (bool with_music : {false, true}) {
    MontageSettings s;
    s.normalize_loudness = true;
    s.transition = "crossfade";
    if (with_music) s.music_path = music;
    render(game, {{0.0, 2.0}, {2.0, 4.0}}, s);
    media::Loudness measured = media::loudness(output());
    EXPECT_NEAR(measured.integrated, -14.0, 1.0) << (with_music ? "with music" : "game audio");
    EXPECT_LE(measured.true_peak, -1.0) << (with_music ? "with music" : "game audio");
  }
}
