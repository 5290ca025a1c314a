// The montage passes run against a fake ffmpeg: progress reading, the encoder ladder, failure
// messages, cancellation and the clean-up of temporary files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "app/core/errors.hpp"
#include "app/services/montage/renderer.hpp"
#include "tests/fixtures/progress_recorder.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tests/unit/montage_fake_ffmpeg.hpp"

using trovik::montage::ClipWindow;
using trovik::montage::MontageRenderer;
using trovik::montage::MontageSettings;
using trovik::montage::SourceProbe;
using trovik::testing::dir_entries;
using trovik::testing::has_arg;
namespace fs = std::filesystem;

namespace {

using Report = trovik::testing::ProgressReport;

std::string describe(const std::vector<Report>& reports) {
  std::string out;
  for (const auto& r : reports) out += std::to_string(r.fraction) + " " + r.phase + " | " + r.line.value_or("") + "\n";
  return out;
}

class MontageRun : public ::testing::Test {
 protected:
  trovik::testing::FakeFfmpeg fake;
  trovik::testing::ScratchDir out_dir{"montage-run"};
  trovik::core::CancelEvent cancel;
  std::vector<Report> reports;
  std::string cancel_on_phase;

  fs::path output() const { return out_dir / "bgmi-kill-montage.mp4"; }

  MontageRenderer make(MontageSettings settings, std::vector<ClipWindow> clips, bool has_audio = true) {
    return MontageRenderer("/videos/match.mp4", output(), clips, std::move(settings),
                           [this](double f, const std::string& phase, const std::optional<std::string>& line) {
                             reports.push_back({f, phase, line});
                             if (!cancel_on_phase.empty() && phase == cancel_on_phase) cancel.set();
                           },
                           cancel, SourceProbe{has_audio, {1280, 720, 30.0}});
  }

  std::vector<std::string> retry_lines() const {
    std::vector<std::string> out;
    for (const auto& r : reports)
      if (r.phase == "Retrying export") out.push_back(r.line.value_or(""));
    return out;
  }
  bool reported(const std::string& phase) const {
    for (const auto& r : reports)
      if (r.phase == phase) return true;
    return false;
  }
  std::string output_name_of(size_t call) const {
    auto calls = fake.calls();
    return call < calls.size() ? fs::path(calls[call].back()).filename().string() : "";
  }
};

std::vector<double> run_lines(const std::string& lines, double expected_seconds) {
  trovik::testing::FakeFfmpeg fake;
  fake.set("TROVIK_FAKE_MONTAGE_LINES", lines);
  trovik::core::CancelEvent cancel;
  std::vector<double> fractions;
  auto run = trovik::montage::_run_with_progress({"ffmpeg", "/dev/null"}, expected_seconds, cancel,
                                                 [&](double f) { fractions.push_back(f); });
  EXPECT_EQ(run.exit_code, 0);
  return fractions;
}

}  // namespace

TEST(MontageProgressRunner, ReadsOutTimeLinesOnly) {
  EXPECT_EQ(run_lines("frame=12\nout_time_us=2000000\nout_time_us=12000000\nout_time_us=N/A\n"
                      "speed=1.5x\nno equals sign\nout_time_ms=4000000\n  out_time_us=-1000000  \n"
                      "out_time_us=4000000",  // the last line has no line end
                      8.0),
            (std::vector<double>{0.25, 1.0, -0.125, 0.5}));
  EXPECT_EQ(run_lines("out_time_us=50000\n", 0.0), (std::vector<double>{0.5}));
}

TEST(MontageProgressRunner, ReturnsExitCodeAndErrorText) {
  trovik::testing::FakeFfmpeg fake;
  fake.set("TROVIK_FAKE_MONTAGE_FAIL", "broken.mp4=  encoder exploded\n");
  trovik::core::CancelEvent cancel;
  auto run = trovik::montage::_run_with_progress({"ffmpeg", "/tmp/broken.mp4"}, 1.0, cancel, nullptr);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.error_text, "  encoder exploded\n");
}

TEST(MontageProgressRunner, CancelTerminatesAndReapsTheChild) {
  trovik::testing::FakeFfmpeg fake;
  trovik::testing::ScratchDir dir("progress-cancel");
  fake.set("TROVIK_FAKE_MONTAGE_HANG", "endless.mp4");
  trovik::core::CancelEvent cancel;
  int reports = 0;
  auto run = trovik::montage::_run_with_progress({"ffmpeg", (dir / "endless.mp4").string()}, 10.0, cancel,
                                                 [&](double) {
                                                   if (++reports == 3) cancel.set();
                                                 });
  EXPECT_EQ(reports, 3) << "no progress read after the cancel";
  EXPECT_NE(run.exit_code, 0);
}

TEST_F(MontageRun, ProgressPlanOfThePasses) {
  struct Case {
    const char* name;
    std::string transition;
    bool music;
    std::vector<std::tuple<double, std::string>> expected;
    std::string summary;
  } cases[] = {
      {"cuts",
       "cut",
       false,
       {{0.03, "Rendering clip 1/2"}, {0.23, "Rendering clip 1/2"}, {0.23, "Rendering clip 2/2"},
        {0.83, "Rendering clip 2/2"}, {0.83, "Joining clips"}, {1.0, "Montage ready"}},
       "Rendered 2 clips at 1280x720 with original audio."},
      {"crossfade and music",
       "crossfade",
       true,
       {{0.03, "Rendering clip 1/2"}, {0.155, "Rendering clip 1/2"}, {0.155, "Rendering clip 2/2"},
        {0.53, "Rendering clip 2/2"}, {0.53, "Blending transitions"}, {0.78, "Blending transitions"},
        {0.78, "Mixing music"}, {0.88, "Mixing music"}, {1.0, "Montage ready"}},
       "Rendered 2 clips at 1280x720 with original audio, crossfade transitions, music."},
  };
  for (const auto& c : cases) {
    reports.clear();
    MontageSettings s;
    s.transition = c.transition;
    s.transition_ms = 500;
    if (c.music) s.music_path = "/music/bed.mp3";
    auto r = make(s, {{10.0, 12.0}, {20.0, 26.0}});
    r.run();
    ASSERT_EQ(reports.size(), c.expected.size()) << c.name << "\n" << describe(reports);
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_NEAR(reports[i].fraction, std::get<0>(c.expected[i]), 1e-9) << c.name << " report " << i;
      EXPECT_EQ(reports[i].phase, std::get<1>(c.expected[i])) << c.name << " report " << i;
    }
    EXPECT_EQ(reports.back().line, c.summary);
    EXPECT_EQ(trovik::testing::read_text(output()), "fake media");
    EXPECT_EQ(dir_entries(out_dir.path()), (std::vector<std::string>{"bgmi-kill-montage.mp4"})) << c.name;
  }
  // The blend was told the length 2 + 6 - 0.5 and the music mix the same.
  auto calls = fake.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(has_arg(calls[calls.size() - 2], "7.500"));
  EXPECT_TRUE(has_arg(calls.back(), "7.500"));
}

TEST_F(MontageRun, FailedRungFallsBackAndLaterPassesStartThere) {
  fake.set("TROVIK_FAKE_MONTAGE_FAIL", "h264_nvenc=Cannot load libcuda.so.1\n");
  auto r = make(MontageSettings{}, {{0.0, 3.0}, {5.0, 8.0}});
  r.run();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  // Clip 1: nvenc with hardware decoding, then libx264 without it.
  EXPECT_TRUE(has_arg(calls[0], "h264_nvenc"));
  EXPECT_TRUE(has_arg(calls[0], "-hwaccel"));
  EXPECT_TRUE(has_arg(calls[1], "libx264"));
  EXPECT_FALSE(has_arg(calls[1], "-hwaccel"));
  EXPECT_EQ(output_name_of(1), ".bgmi-kill-montage.segment-000.mp4");
  // Clip 2 starts at libx264 at once.
  EXPECT_TRUE(has_arg(calls[2], "libx264"));
  EXPECT_FALSE(has_arg(calls[2], "-hwaccel"));
  EXPECT_EQ(output_name_of(2), ".bgmi-kill-montage.segment-001.mp4");
  EXPECT_TRUE(has_arg(calls[3], "concat"));
  EXPECT_EQ(retry_lines(), (std::vector<std::string>{"Retrying with the libx264 encoder."}));
  EXPECT_EQ(r.encoder, "libx264");
  EXPECT_TRUE(fs::exists(output()));
}

TEST_F(MontageRun, ExitZeroWithoutOutputIsAFailedAttempt) {
  fake.set("TROVIK_FAKE_MONTAGE_NO_OUTPUT", "h264_nvenc");
  auto r = make(MontageSettings{}, {{0.0, 3.0}});
  r.run();
  EXPECT_EQ(retry_lines(), (std::vector<std::string>{"Retrying with the libx264 encoder."}));
  EXPECT_TRUE(fs::exists(output()));
}

TEST_F(MontageRun, EveryPassFailureLeavesNothingBehind) {
  const std::string font = trovik::testing::fixture_program("fake_montage_ffmpeg").string();
  struct Case {
    const char* fail;
    std::string transition;
    bool title;
    bool music;
    int clips;
    std::string message;
    std::vector<std::string> retries;
  } cases[] = {
      {"h264_nvenc=  nvenc broke \n;libx264=;mpeg4=mpeg4 broke", "cut", false, false, 1,
       "FFmpeg rendering clip 1/1 failed: nvenc broke",
       {"Retrying with the libx264 encoder.", "Retrying with the mpeg4 encoder."}},
      {"segment-001.mp4=\n", "cut", false, false, 2, "FFmpeg rendering clip 2/2 failed: ",
       {"Retrying with the libx264 encoder.", "Retrying with the mpeg4 encoder."}},
      {"title.mp4=Invalid data", "cut", true, false, 1, "FFmpeg rendering title failed: Invalid data",
       {"Retrying with the libx264 encoder.", "Retrying with the mpeg4 encoder."}},
      {"joined.mp4=xfade failed", "dip-black", false, false, 2,
       "FFmpeg blending transitions failed: xfade failed",
       {"Retrying with the libx264 encoder.", "Retrying with the mpeg4 encoder."}},
      {"joined.mp4=Impossible to open concat list", "cut", false, false, 2,
       "FFmpeg montage join failed: Impossible to open concat list", {}},
      {"music.mp4=Error opening music", "cut", false, true, 1, "FFmpeg music mix failed: Error opening music", {}},
  };
  for (const auto& c : cases) {
    reports.clear();
    fake.set("TROVIK_FAKE_MONTAGE_FAIL", c.fail);
    trovik::testing::write_text(output(), "an earlier montage");
    MontageSettings s;
    s.transition = c.transition;
    if (c.title) s.title_text = "Clutch";
    if (c.music) s.music_path = "/music/bed.mp3";
    std::vector<ClipWindow> clips;
    for (int i = 0; i < c.clips; ++i) clips.emplace_back(i * 10.0, i * 10.0 + 3.0);
    auto r = make(s, clips);
    r.font_candidates = {font};
    try {
      r.run();
      ADD_FAILURE() << "no failure for " << c.fail;
    } catch (const trovik::core::EngineError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(retry_lines(), c.retries) << c.fail;
    EXPECT_FALSE(reported("Montage ready"));
    EXPECT_TRUE(dir_entries(out_dir.path()).empty()) << c.fail << ": " << dir_entries(out_dir.path()).front();
  }
}

TEST_F(MontageRun, LongErrorTextIsCutToFiveHundredCharacters) {
  fake.set("TROVIK_FAKE_MONTAGE_FAIL", "h264_nvenc=\n  " + std::string(700, 'e') + "  \n;libx264;mpeg4");
  auto r = make(MontageSettings{}, {{0.0, 3.0}});
  try {
    r.run();
    FAIL() << "no failure";
  } catch (const trovik::core::EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "FFmpeg rendering clip 1/1 failed: " + std::string(500, 'e'));
  }
}

TEST_F(MontageRun, UnknownQualityFailsThePass) {
  MontageSettings s;
  s.quality = "lossless";
  auto r = make(s, {{0.0, 3.0}});
  EXPECT_THROW(r.run(), trovik::core::EngineError);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(dir_entries(out_dir.path()).empty());
}

TEST_F(MontageRun, CancelDuringAPassLeavesNoFiles) {
  struct Case {
    const char* hang;
    const char* phase;
    std::string transition;
    bool music;
    size_t calls;  // the hanging pass is the last one run
  } cases[] = {
      {"segment-001.mp4", "Rendering clip 2/3", "cut", false, 2},
      {"joined.mp4", "Blending transitions", "crossfade", false, 4},
      {"music.mp4", "Mixing music", "cut", true, 5},
  };
  for (const auto& c : cases) {
    reports.clear();
    cancel_on_phase = c.phase;
    fake.set("TROVIK_FAKE_MONTAGE_HANG", c.hang);
    fs::remove(fake.log_path());
    MontageSettings s;
    s.transition = c.transition;
    if (c.music) s.music_path = "/music/bed.mp3";
    trovik::core::CancelEvent fresh;
    MontageRenderer r("/videos/match.mp4", output(), {{0.0, 3.0}, {5.0, 8.0}, {10.0, 13.0}}, s,
                      [&](double f, const std::string& phase, const std::optional<std::string>& line) {
                        reports.push_back({f, phase, line});
                        if (phase == c.phase) fresh.set();
                      },
                      fresh, SourceProbe{true, {1280, 720, 30.0}});
    r.run();
    EXPECT_TRUE(fresh.is_set());
    EXPECT_EQ(fake.calls().size(), c.calls) << c.phase;
    EXPECT_FALSE(reported("Montage ready")) << c.phase;
    EXPECT_TRUE(dir_entries(out_dir.path()).empty()) << c.phase << ": " << dir_entries(out_dir.path()).front();
  }
}

TEST_F(MontageRun, MissingFfmpegEndsThePassAtOnce) {
  trovik::testing::FakeFfmpeg nothing(false);
  nothing.only_fake_on_path();
  auto r = make(MontageSettings{}, {{0.0, 3.0}});
  EXPECT_THROW(r.run(), std::system_error);
  EXPECT_TRUE(retry_lines().empty());
  EXPECT_EQ(r.encoder, "nvenc");
  EXPECT_TRUE(dir_entries(out_dir.path()).empty());
}

TEST_F(MontageRun, TitleCardIsClampedAndLeadsTheBlend) {
  const std::string font = trovik::testing::fixture_program("fake_montage_ffmpeg").string();
  MontageSettings s;
  s.title_text = "Clutch";
  s.title_seconds = 10.0;
  s.transition = "crossfade";
  s.transition_ms = 500;
  auto r = make(s, {{0.0, 4.0}}, false);
  r.font_candidates = {"/no/such/font.ttf", font};
  r.run();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(has_arg(calls[0], "color=c=black:s=1280x720:r=30:d=6.00"));
  EXPECT_TRUE(has_arg(calls[0], "6.00"));
  EXPECT_NE(calls[0].back().find(".bgmi-kill-montage.title.mp4"), std::string::npos);
  // Blend of title (6 s) and clip (4 s): offset 5.5, length 9.5.
  EXPECT_EQ(output_name_of(2), ".bgmi-kill-montage.joined.mp4");
  EXPECT_TRUE(has_arg(calls[2], "9.500"));
  auto first_input = std::find(calls[2].begin(), calls[2].end(), "-i");
  ASSERT_NE(first_input, calls[2].end());
  EXPECT_EQ(fs::path(*(first_input + 1)).filename(), ".bgmi-kill-montage.title.mp4");
  bool offset = false;
  for (const auto& a : calls[2]) offset = offset || a.find("offset=5.500") != std::string::npos;
  EXPECT_TRUE(offset);
}

TEST_F(MontageRun, WithoutAFontTheTitleIsSkippedAndOneClipIsConcatenated) {
  MontageSettings s;
  s.title_text = "Clutch";
  s.transition = "crossfade";
  auto r = make(s, {{0.0, 4.0}});
  r.font_candidates = {"/no/such/font.ttf"};
  r.run();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(output_name_of(0), ".bgmi-kill-montage.segment-000.mp4");
  EXPECT_TRUE(has_arg(calls[1], "concat"));
  EXPECT_EQ(reports.back().line, "Rendered 1 clips at 1280x720 with original audio, crossfade transitions.");
}
