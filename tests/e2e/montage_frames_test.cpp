// Real renders of a source whose frames carry their own number: every frame the plan holds
// appears once and in order, blends take whole frames, and the audio ends with the video.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/subprocess.hpp"
#include "app/services/montage/parts_internal.hpp"
#include "tests/e2e/montage_fixture.hpp"

using trovik::montage::MontageSettings;
namespace fs = std::filesystem;
namespace media = trovik::testing::media;

namespace {

constexpr int BITS = 11;       // frame numbers up to 2047
constexpr int BAND_ROWS = 16;  // rows of one bit in the 320x180 source
constexpr double RATE = 30.0;

class MontageFrames : public trovik::testing::MontageE2E {
 protected:
  // 320x180 at 30 fps with a tone: frame n shows n in horizontal bands, bit b white in rows
  // 16b..16b+15 when set. Bands span the whole width, so every crop of the montage keeps them.
  fs::path numbered(double seconds) {
    fs::path out = dir / "numbered.mp4";
    media::run_ffmpeg({"-f", "lavfi", "-i",
                       "color=c=black:s=320x180:r=30:d=" + std::to_string(seconds) +
                           ",geq=lum='255*mod(floor(N/pow(2\\,floor(Y/16)))\\,2)':cb=128:cr=128",
                       "-f", "lavfi", "-i", "sine=frequency=700:sample_rate=48000", "-shortest", "-c:v", "libx264",
                       "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", "-g", "15", "-c:a", "aac",
                       out.string()});
    return out;
  }

  // The number in every frame of the file, read down its middle column; the source's 180 rows
  // lie in rows [top, top + rows) of the montage's frame. -1 for a frame that carries none
  // (a title, a blend).
  std::vector<int> numbers(const fs::path& file, double top, double rows) {
    return numbers(file, [&](double source_row) { return top + source_row * rows / 180.0; });
  }

  // The same where the montage's row of a source row is `row_of` (negative where that row is not
  // shown: its bits read as 0).
  std::vector<int> numbers(const fs::path& file, const std::function<double(double)>& row_of) {
    media::Summary s = media::probe(file);
    auto r = trovik::core::Subprocess::run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                            file.string(), "-vf", "format=gray,crop=2:ih:iw/2:0,crop=1:ih:0:0", "-fps_mode",
                                            "passthrough", "-f", "rawvideo", "pipe:1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<int> out;
    const size_t height = static_cast<size_t>(s.height);
    for (size_t at = 0; at + height <= r.out.size(); at += height) {
      int n = 0;
      bool clean = true;
      for (int b = 0; b < BITS; ++b) {
        const double row = row_of(b * BAND_ROWS + BAND_ROWS / 2.0);
        if (row < 0.0 || row >= s.height) continue;
        auto y = static_cast<size_t>(row);
        auto v = static_cast<unsigned char>(r.out[at + y]);
        if (v > 60 && v < 195) clean = false;  // a mix of two frames
        if (v >= 128) n |= 1 << b;
      }
      out.push_back(clean ? n : -1);
    }
    return out;
  }
};

struct Clip {
  double start, end;
};

}  // namespace

TEST_F(MontageFrames, EveryPlannedFrameOnceInOrderAndTheAudioEndsWithTheVideo) {
  fs::path source = numbered(14.0);
  struct Case {
    const char* name;
    const char* aspect;
    const char* transition;
    int transition_ms;
    const char* title;
    std::vector<Clip> clips;
  } cases[] = {
      {"cuts", "source", "cut", 0, "", {{1.0, 2.5}, {6.0, 7.0}, {3.0, 4.2}}},
      {"stacked", "9:16-stack", "cut", 0, "", {{2.0, 3.5}}},
      {"title, one clip, a blend", "source", "crossfade", 400, "GG", {{5.0, 7.0}}},
      {"crossfades", "source", "crossfade", 250, "", {{1.0, 2.5}, {6.0, 7.0}, {3.0, 4.2}}},
      // Eleven parts: two batches joined by stream copy.
      {"batches", "source", "dip-black", 200, "GG",
       {{0.5, 1.5}, {1.6, 2.6}, {2.7, 3.7}, {3.8, 4.8}, {4.9, 5.9}, {6.0, 7.0}, {7.1, 8.1}, {8.2, 9.2}, {9.3, 10.3},
        {10.4, 11.4}}},
  };
  for (const auto& c : cases) {
    MontageSettings settings;
    settings.aspect = c.aspect;
    settings.transition = c.transition;
    settings.transition_ms = c.transition_ms;
    settings.title_text = c.title;
    settings.title_seconds = 1.0;
    std::vector<std::pair<double, double>> windows;
    for (const auto& clip : c.clips) windows.emplace_back(clip.start, clip.end);
    media::Summary s = render(source, windows, settings);

    // The plan in frames: a part's frames follow the blend with the part before.
    const auto plan = trovik::montage::plan_montage(windows, settings, {320, 180, RATE, 14.0, true}).parts;
    const long long total = std::llround(plan.total * RATE);
    std::vector<int> expected(static_cast<size_t>(total), -1);
    for (size_t p = 0; p < plan.parts.size(); ++p) {
      const auto& part = plan.parts[p];
      long long from = std::llround(part.offset * RATE), frames = std::llround(part.length * RATE);
      long long clear_from = from + std::llround(part.fade * RATE);
      long long clear_to = from + frames - (p + 1 < plan.parts.size() ? std::llround(plan.parts[p + 1].fade * RATE) : 0);
      if (part.title) continue;
      for (long long i = clear_from; i < clear_to; ++i)
        expected[static_cast<size_t>(i)] = static_cast<int>(std::llround(part.source_start * RATE) + (i - from));
    }

    std::vector<int> got = numbers(output(), 0.0, s.height);
    if (std::string(c.aspect) == "9:16-stack") {
      // The band shows the source's rows from KILL_BAND_Y down, the action below it the rows
      // above the band: between them every bit of these frame numbers (< 512) shows.
      namespace m = trovik::montage;
      const double band = m::_stack_band_height(1080, 1920, 320, 180);
      const std::pair<double, double> action = m::_stack_action_rows(1080, 1920, 320, 180);
      const double action_y = action.first, action_rows = action.second;
      got = numbers(output(), [&](double row) {
        if (row >= action_y && row < action_y + action_rows) return band + (row - action_y) * (1920 - band) / action_rows;
        const double band_from = m::KILL_BAND_Y * 180, band_rows = m::KILL_BAND_H * 180;
        if (row >= band_from && row < band_from + band_rows) return (row - band_from) * band / band_rows;
        return -1.0;
      });
    }
    ASSERT_EQ(got.size(), expected.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      if (expected[i] < 0) continue;
      EXPECT_EQ(got[i], expected[i]) << c.name << ": frame " << i;
    }
    // The video lasts its frames; the audio ends within one AAC frame of it.
    EXPECT_NEAR(s.video_duration, static_cast<double>(total) / RATE, 0.5 / RATE) << c.name;
    EXPECT_NEAR(s.audio_duration, s.video_duration, 1024.0 / 48000.0 + 1e-3) << c.name;
  }
}

TEST_F(MontageFrames, DraftIsSmallAndKeepsThePlan) {
  fs::path source = numbered(8.0);
  MontageSettings settings;
  settings.draft = true;
  settings.transition = "crossfade";
  media::Summary s = render(source, {{1.0, 3.0}, {4.0, 6.0}}, settings);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 360);
  ASSERT_FALSE(log_lines.empty());
  EXPECT_NE(log_lines.back().find("draft"), std::string::npos) << log_lines.back();
  std::vector<int> got = numbers(output(), 0.0, 360.0);
  ASSERT_EQ(got.size(), 113u);  // 60 + 60 frames less a 7-frame blend
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], 30 + i) << i;
  // After the blend, the second clip to its end: its halves, encoded side by side, meet in it.
  for (int i = 60; i < 113; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], 67 + i) << i;
}

TEST_F(MontageFrames, VariableRateSourceKeepsEveryRealFrame) {
  // 60 fps nominal with three of every ten frames missing: an average of 42 fps.
  fs::path source = dir / "vfr.mp4";
  media::run_ffmpeg({"-f", "lavfi", "-i",
                     "color=c=black:s=320x180:r=60:d=4,geq=lum='255*mod(floor(N/pow(2\\,floor(Y/16)))\\,2)':cb=128:"
                     "cr=128,select='not(between(mod(n\\,10)\\,3\\,5))'",
                     "-f", "lavfi", "-i", "sine=frequency=700:sample_rate=48000", "-shortest", "-fps_mode", "vfr",
                     "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
                     source.string()});
  render(source, {{1.0, 2.5}}, MontageSettings{});
  std::vector<int> got = numbers(output(), 0.0, 180.0);
  // Each real frame once; a gap between real frames holds the frame before it, never a
  // later one, and no real frame is dropped.
  std::vector<int> distinct;
  for (int n : got)
    if (distinct.empty() || distinct.back() != n) distinct.push_back(n);
  std::vector<int> expected;
  for (int n = 60; n < 150; ++n)
    if (n % 10 < 3 || n % 10 > 5) expected.push_back(n);
  EXPECT_EQ(distinct, expected);
}

// Slow motion at each moment: every source frame of its span shows twice, the rest once, the
// planned and the real length agree to a frame and the slowed sound ends with the video; a
// punch-in shows the same frames zoomed into the middle.
TEST_F(MontageFrames, SlowMotionDoublesTheFramesOfItsSpan) {
  namespace m = trovik::montage;
  fs::path source = numbered(8.0);
  const std::vector<m::PlanClip> clips = {
      m::PlanClip(1.0, 3.0, {"a"}, {m::ClipMoment{2.0, "elimination", std::nullopt}}),
      m::PlanClip(4.0, 6.0, {"b"}, {m::ClipMoment{4.1, "knock", "g"}, m::ClipMoment{5.5, "elimination", "g"}})};
  for (bool punch : {false, true}) {
    MontageSettings settings;
    settings.transition = "crossfade";
    settings.slow_motion = m::SlowMotion{};
    if (punch) settings.punch_in = m::PunchIn{1.5, 0.5};
    log_lines.clear();
    m::render_montage(source, output(), clips, [](double, const std::string&, const std::optional<std::string>&) {},
                      cancel, environment, settings);
    const media::Summary s = media::probe(output());
    const auto plan = m::plan_montage(clips, settings, {320, 180, RATE, 8.0, true}).parts;
    ASSERT_EQ(plan.parts.size(), 2u);
    // Each part's frames: its source frames, a slowed one twice; blended frames carry none.
    std::vector<int> expected;
    std::vector<bool> zoomed;
    for (size_t p = 0; p < plan.parts.size(); ++p) {
      const auto& part = plan.parts[p];
      std::vector<int> shown;
      const long long first = std::llround(part.source_start * RATE);
      for (long long f = 0; f < std::llround(part.source_length * RATE); ++f) {
        bool slowed = false;
        for (const auto& span : part.effects.slow) slowed = slowed || (f >= span.from && f < span.to);
        for (int k = 0; k < (slowed ? 2 : 1); ++k) shown.push_back(static_cast<int>(first + f));
      }
      ASSERT_EQ(static_cast<long long>(shown.size()), std::llround(part.length * RATE));
      const long long fade = std::llround(part.fade * RATE);
      const long long next_fade = p + 1 < plan.parts.size() ? std::llround(plan.parts[p + 1].fade * RATE) : 0;
      if (!expected.empty()) expected.resize(expected.size() - static_cast<size_t>(fade), -1);
      zoomed.resize(expected.size(), false);
      for (size_t i = 0; i < shown.size(); ++i) {
        const bool blended = static_cast<long long>(i) < fade ||
                             static_cast<long long>(i) >= static_cast<long long>(shown.size()) - next_fade;
        bool in = false;
        for (const auto& span : part.effects.punch)
          in = in || (static_cast<long long>(i) >= span.from && static_cast<long long>(i) < span.to);
        expected.push_back(blended ? -1 : shown[i]);
        zoomed.push_back(in);
      }
    }
    EXPECT_EQ(plan.parts[0].effects.slow.size(), 1u);
    EXPECT_EQ(plan.parts[1].effects.slow.size(), 2u);
    EXPECT_EQ(plan.parts[1].effects.punch.empty(), !punch);
    // Plain frames read down the full height; zoomed ones about the middle, 1.5 times as tall.
    const std::vector<int> plain = numbers(output(), 0.0, s.height);
    const std::vector<int> zoom = numbers(output(), [](double row) { return 90.0 + (row - 90.0) * 1.5; });
    ASSERT_EQ(plain.size(), expected.size()) << "punch " << punch;
    size_t checked_zoomed = 0, unlike_plain = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (expected[i] < 0) continue;
      if (zoomed[i]) {
        ++checked_zoomed;
        // The zoomed frame's middle rows show the middle bits of its number; read plainly, it
        // shows another (save where its bits happen to repeat).
        EXPECT_EQ(zoom[i] & 0x1fc, expected[i] & 0x1fc) << "punch, frame " << i;
        if (plain[i] != expected[i]) ++unlike_plain;
      } else {
        EXPECT_EQ(plain[i], expected[i]) << "punch " << punch << ", frame " << i;
      }
    }
    EXPECT_EQ(checked_zoomed > 0, punch);
    if (punch) {
      EXPECT_GT(unlike_plain * 2, checked_zoomed);
    }
    EXPECT_NEAR(s.video_duration, plan.total, 0.5 / RATE) << "punch " << punch;
    EXPECT_NEAR(s.audio_duration, s.video_duration, 1024.0 / 48000.0 + 1e-3) << "punch " << punch;
  }
}
