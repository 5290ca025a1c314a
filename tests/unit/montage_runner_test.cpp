// The montage run against a fake ffmpeg: progress reading, the encoder ladder over the whole
// render, failure messages and logs, the check of the output, cancellation and clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/montage/encoder_ladder_internal.hpp"
#include "app/services/montage/loudness_internal.hpp"
#include "app/services/montage/renderer.hpp"
#include "app/services/montage/renderer_internal.hpp"
#include "tests/fixtures/progress_recorder.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tests/unit/montage_fake_ffmpeg.hpp"

using trovik::montage::ClipWindow;
using trovik::montage::MontageRenderer;
using trovik::montage::MontageSettings;
using trovik::montage::MontagePlan;
using trovik::montage::OutputFacts;
using trovik::montage::SourceFacts;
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

// Captures the console log for the lifetime of the object.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    trovik::core::log::set_sink([this](const std::string& line) { lines.push_back(line); });
  }
  ~LogCapture() { trovik::core::log::set_sink(nullptr); }
  std::vector<std::string> containing(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
};

// What a faithful render of the plan would look like to ffprobe, encoded by `encoder`.
OutputFacts faithful(const MontagePlan& plan, const std::string& encoder) {
  OutputFacts f;
  f.readable = true;
  f.video_streams = 1;
  f.audio_streams = plan.source.has_audio || plan.settings.music_path ? 1 : 0;
  f.video_codec = encoder == "mpeg4" ? "mpeg4" : "h264";
  f.pixel_format = "yuv420p";
  f.width = plan.output.width;
  f.height = plan.output.height;
  f.video_seconds = f.audio_seconds = f.seconds = plan.parts.total;
  return f;
}

// A renderer of its plan, which it keeps beside it for the tests' stand-ins.
struct PlannedRenderer {
  MontagePlan plan;
  MontageRenderer renderer;
  PlannedRenderer(MontagePlan p, const fs::path& output, trovik::core::ProgressCallback progress,
                  const trovik::core::CancelEvent& cancel, trovik::services::EngineEnvironment& environment)
      : plan(std::move(p)), renderer(plan, "/videos/match.mp4", output, nullptr, std::move(progress), cancel, environment) {}
  trovik::montage::RenderedMontage run() { return renderer.run(); }
  const std::string& encoder() const { return renderer.encoder(); }
  void set_output_probe(MontageRenderer::OutputProbe probe) { renderer.set_output_probe(std::move(probe)); }
  OutputFacts faithful() const { return ::faithful(plan, renderer.encoder()); }
};

MontagePlan plan_of(std::vector<ClipWindow> clips, const MontageSettings& settings, bool has_audio) {
  return trovik::montage::plan_montage(clips, settings, SourceFacts{1280, 720, 30.0, std::nullopt, has_audio});
}

class MontageRun : public ::testing::Test {
 protected:
  trovik::testing::FakeFfmpeg fake;
  trovik::testing::ScratchDir out_dir{"montage-run"};
  trovik::core::CancelEvent cancel;
  std::vector<Report> reports;
  std::string cancel_on_phase;

  // Each case starts on a machine whose encoders no render has found missing yet.
  std::unique_ptr<trovik::services::EngineEnvironment> environment =
      std::make_unique<trovik::services::EngineEnvironment>();

  fs::path output() const { return out_dir / "bgmi-kill-montage.mp4"; }

  std::unique_ptr<PlannedRenderer> make(MontageSettings settings, std::vector<ClipWindow> clips, bool has_audio = true) {
    return std::make_unique<PlannedRenderer>(
        plan_of(clips, settings, has_audio), output(),
        [this](double f, const std::string& phase, const std::optional<std::string>& line) {
          reports.push_back({f, phase, line});
          if (!cancel_on_phase.empty() && phase == cancel_on_phase) cancel.set();
        },
        cancel, *environment);
  }
  // `count` clips of `length` seconds, one every `every` seconds of the source.
  static std::vector<ClipWindow> spaced_clips(int count, double every, double length) {
    std::vector<ClipWindow> clips;
    for (int k = 0; k < count; ++k) clips.emplace_back(k * every, k * every + length);
    return clips;
  }
  // The fake writes no real media: ffprobe is told what a faithful render holds.
  static void probe_faithfully(std::unique_ptr<PlannedRenderer>& r) {
    r->set_output_probe([&r](const fs::path&) { return r->faithful(); });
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
  void expect_monotonic() const {
    for (size_t i = 1; i < reports.size(); ++i)
      EXPECT_GE(reports[i].fraction, reports[i - 1].fraction) << describe(reports);
  }
  // The calls that encode the montage (not the title measurement or loudness runs).
  std::vector<std::vector<std::string>> render_calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : fake.calls())
      if (fs::path(c.back()).filename() == ".bgmi-kill-montage.render.mp4") out.push_back(c);
    return out;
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

std::string graph_of(const std::vector<std::string>& command) {
  auto it = std::find(command.begin(), command.end(), "-filter_complex");
  return it == command.end() || it + 1 == command.end() ? "" : *(it + 1);
}

}  // namespace

// The stand-in writes its output file where ffmpeg would: a last argument that is an option (a
// question such as --help) names no file.
TEST(FakeMontageFfmpeg, WritesTheLastArgumentOnlyWhenItNamesAFile) {
  trovik::testing::FakeFfmpeg fake;
  trovik::testing::ScratchDir cwd("fake-cwd");
  trovik::core::Subprocess::Options options;
  options.working_directory = cwd.path().string();
  for (const char* option : {"--help", "-version", "-h", "-", "pipe:1"}) {
    EXPECT_EQ(trovik::core::Subprocess::run({"ffmpeg", option}, options).exit_code, 0) << option;
  }
  EXPECT_EQ(dir_entries(cwd.path()), std::vector<std::string>{});
  EXPECT_EQ(trovik::core::Subprocess::run({"ffmpeg", "-i", "in.mp4", "out.mp4"}, options).exit_code, 0);
  EXPECT_EQ(dir_entries(cwd.path()), std::vector<std::string>{"out.mp4"});
}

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

TEST(MontageProgressRunner, CancelStopsTheChildWhetherOrNotItWrites) {
  trovik::testing::FakeFfmpeg fake;
  trovik::testing::ScratchDir dir("progress-cancel");
  // Writing progress: the cancel comes from the third report.
  fake.set("TROVIK_FAKE_MONTAGE_HANG", "endless.mp4");
  trovik::core::CancelEvent cancel;
  int reports = 0;
  auto run = trovik::montage::_run_with_progress({"ffmpeg", (dir / "endless.mp4").string()}, 10.0, cancel,
                                                 [&](double) {
                                                   if (++reports == 3) cancel.set();
                                                 });
  EXPECT_EQ(reports, 3) << "no progress read after the cancel";
  EXPECT_LT(run.exit_code, 0) << "the child was not stopped";
  // Silent for a minute: the set cancel stops it without waiting for a line.
  fake.set("TROVIK_FAKE_MONTAGE_SLEEP_MS", "60000");
  trovik::core::CancelEvent already;
  already.set();
  auto silent = trovik::montage::_run_with_progress({"ffmpeg", (dir / "quiet.mp4").string()}, 10.0, already, nullptr);
  EXPECT_LT(silent.exit_code, 0) << "the child ran to its end";
}

TEST_F(MontageRun, OnePassWhosePhaseFollowsThePartBeingEncoded) {
  // Title 1 s, clips of 2 s and 6 s, cut: the parts start at 0, 1 and 3 s of the montage.
  fake.set("TROVIK_FAKE_MONTAGE_LINES",
           "out_time_us=0\nout_time_us=500000\nout_time_us=1500000\nout_time_us=4000000\nout_time_us=9000000\n");
  MontageSettings s;
  s.title_text = "Clutch";
  s.title_seconds = 1.0;
  auto r = make(s, {{10.0, 12.0}, {20.0, 26.0}});
  probe_faithfully(r);
  r->run();
  const std::vector<std::tuple<double, std::string>> expected = {
      {0.0, "Rendering title"},          {0.95 * 0.5 / 9, "Rendering title"},
      {0.95 * 1.5 / 9, "Rendering clip 1/2"}, {0.95 * 4 / 9, "Rendering clip 2/2"},
      {0.95, "Rendering clip 2/2"},      {1.0, "Montage ready"}};
  ASSERT_EQ(reports.size(), expected.size()) << describe(reports);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_NEAR(reports[i].fraction, std::get<0>(expected[i]), 1e-9) << i << "\n" << describe(reports);
    EXPECT_EQ(reports[i].phase, std::get<1>(expected[i])) << i;
  }
  EXPECT_EQ(reports.back().line, "Rendered 2 clips at 1280x720 with original audio.");
  // The title's units were measured by libass, the GPU encoder was tried on one small frame,
  // then one encode drew the card from its script.
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(has_arg(calls[0], "gray"));
  std::vector<std::string> probe = trovik::montage::_probe_command("nvenc");
  EXPECT_EQ(calls[1], std::vector<std::string>(probe.begin() + 1, probe.end()));
  EXPECT_NE(graph_of(calls[2]).find("ass=filename=" + (out_dir / ".bgmi-kill-montage.title.ass").string()),
            std::string::npos);
  EXPECT_EQ(trovik::testing::read_text(output()), "fake media");
  EXPECT_EQ(dir_entries(out_dir.path()), (std::vector<std::string>{"bgmi-kill-montage.mp4"}));
}

// ebur128's summary as the fake prints it (no ';', which ends a rule).
std::string ebur_summary(double integrated, std::optional<double> peak = std::nullopt) {
  std::string text = "Summary:\n  I:  " + std::to_string(integrated) + " LUFS\n";
  if (peak) text += "  True peak:\n    Peak:  " + std::to_string(*peak) + " dBFS\n";
  return text;
}

TEST_F(MontageRun, LoudnessIsMeasuredUntilTheLimitedMixMeetsTheTarget) {
  // The limited mix measures -20 LUFS at unity and -14.2 at +6 dB; the encoded audio is within
  // its bounds.
  fake.set("TROVIK_FAKE_MONTAGE_STDERR", "~peak=" + ebur_summary(-14.1, -1.6) + ";~0.00dB=" + ebur_summary(-20.0) +
                                             ";~6.00dB=" + ebur_summary(-14.2));
  MontageSettings s;
  s.normalize_loudness = true;
  auto r = make(s, {{0.0, 4.0}});
  probe_faithfully(r);
  r->run();
  expect_monotonic();
  auto calls = fake.calls();
  // Two measurements, the encoder probe, one render, the check of the encoded audio.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(has_arg(calls[0], "null"));
  EXPECT_NE(graph_of(calls[0]).find("[game]volume=0.00dB,aresample=192000,alimiter=limit=0.7943:"), std::string::npos)
      << graph_of(calls[0]);
  EXPECT_NE(graph_of(calls[1]).find("[game]volume=6.00dB,aresample=192000,alimiter="), std::string::npos);
  EXPECT_TRUE(has_arg(calls[2], "-frames:v"));
  // The render uses the measured gain.
  EXPECT_NE(graph_of(calls[3]).find("[game]volume=6.00dB,aresample=192000,alimiter="), std::string::npos)
      << graph_of(calls[3]);
  EXPECT_TRUE(has_arg(calls[4], (out_dir / ".bgmi-kill-montage.render.mp4").string()));
  EXPECT_TRUE(has_arg(calls[4], "ebur128=peak=true:framelog=verbose"));
  for (const auto& report : reports) {
    if (report.phase == "Measuring loudness") {
      EXPECT_LE(report.fraction, 0.15);
    } else if (report.phase == "Rendering clip 1/1") {
      EXPECT_GE(report.fraction, 0.15);
    } else if (report.phase == "Checking loudness") {
      EXPECT_GE(report.fraction, 0.95);
    }
  }
  EXPECT_TRUE(reported("Measuring loudness"));
  EXPECT_TRUE(reported("Checking loudness"));
  EXPECT_FALSE(reported("Fixing loudness"));
  EXPECT_EQ(reports.back().phase, "Montage ready");

  // A silent mix is left as it is.
  reports.clear();
  fake.set("TROVIK_FAKE_MONTAGE_STDERR", "null=Summary:\n  I:  -70.0 LUFS\n");
  fs::remove(fake.log_path());
  auto silent = make(s, {{0.0, 4.0}});
  probe_faithfully(silent);
  silent->run();
  ASSERT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(graph_of(fake.calls()[1]).find("alimiter"), std::string::npos);
}

TEST_F(MontageRun, EncodedAudioOverItsTruePeakIsReEncodedAloneAndSwappedIn) {
  // The encoder took the true peak to +2 dBTP; the audio re-encoded under a lower ceiling meets
  // the bounds.
  fake.set("TROVIK_FAKE_MONTAGE_STDERR", "~audio0.m4a=" + ebur_summary(-14.3, -2.0) + ";~peak=" +
                                             ebur_summary(-14.0, 2.0) + ";~alimiter=" + ebur_summary(-14.2));
  MontageSettings s;
  s.normalize_loudness = true;
  auto r = make(s, {{0.0, 4.0}});
  probe_faithfully(r);
  LogCapture log;
  r->run();
  expect_monotonic();
  auto calls = fake.calls();
  // Measure, the encoder probe, render, check, audio re-encode, its check, remux.
  ASSERT_EQ(calls.size(), 7u);
  const fs::path rendered = out_dir / ".bgmi-kill-montage.render.mp4";
  const fs::path audio = out_dir / ".bgmi-kill-montage.audio0.m4a";
  EXPECT_TRUE(has_arg(calls[1], "-frames:v"));
  EXPECT_EQ(calls[2].back(), rendered.string());
  EXPECT_TRUE(has_arg(calls[3], rendered.string()));
  // Only the audio is encoded again, by the render's own audio inputs and graph: the same gain,
  // the ceiling lowered by the overshoot.
  EXPECT_EQ(calls[4].back(), audio.string());
  EXPECT_NE(graph_of(calls[4]).find("[game]volume=0.00dB,aresample=192000,alimiter=limit=0.5309:"), std::string::npos)
      << graph_of(calls[4]);
  std::vector<std::string> expected = trovik::montage::MontageCommands(r->plan, "/videos/match.mp4")._audio_command(r->plan.parts, trovik::montage::_loudness_filter(0.0, -5.5), audio);
  EXPECT_EQ(calls[4], std::vector<std::string>(expected.begin() + 1, expected.end()));
  EXPECT_TRUE(has_arg(calls[4], "aac"));
  EXPECT_FALSE(has_arg(calls[4], "libx264"));
  EXPECT_TRUE(has_arg(calls[5], audio.string()));
  EXPECT_TRUE(has_arg(calls[6], rendered.string()));
  EXPECT_TRUE(has_arg(calls[6], audio.string()));
  EXPECT_TRUE(has_arg(calls[6], "copy"));
  EXPECT_EQ(calls[6].back(), (out_dir / ".bgmi-kill-montage.loudness.mp4").string());
  EXPECT_TRUE(reported("Fixing loudness"));
  EXPECT_EQ(reports.back().phase, "Montage ready");
  EXPECT_EQ(log.containing("true peak 2.0 dBTP; re-encoding the audio").size(), 1u);
  EXPECT_EQ(log.containing("the audio now measures -14.3 LUFS, true peak -2.0 dBTP").size(), 1u);
  // The temporaries are gone; the output is the remuxed file.
  EXPECT_EQ(dir_entries(out_dir.path()), (std::vector<std::string>{"bgmi-kill-montage.mp4"}));

  // A failing re-encode fails the render and leaves nothing behind.
  reports.clear();
  fs::remove(fake.log_path());
  fake.set("TROVIK_FAKE_MONTAGE_FAIL", "audio0.m4a=broken pipe\n");
  auto failing = make(s, {{0.0, 4.0}});
  probe_faithfully(failing);
  try {
    failing->run();
    ADD_FAILURE() << "no error";
  } catch (const trovik::core::EngineError& e) {
    EXPECT_EQ(std::string(e.what()), "FFmpeg audio re-encode failed: broken pipe");
  }
  EXPECT_TRUE(dir_entries(out_dir.path()).empty());
}

TEST_F(MontageRun, BatchedRenderHasItsJoinedFilesAudioCheckedAndFixed) {
  // The batches' audio is its own pass; the check reads the joined file, and the fix re-encodes
  // the audio by that same pass with a lower ceiling and swaps it into the joined file.
  fake.set("TROVIK_FAKE_MONTAGE_STDERR", "~audio0.m4a=" + ebur_summary(-14.3, -2.0) + ";~peak=" +
                                             ebur_summary(-14.0, 2.0) + ";~alimiter=" + ebur_summary(-14.2));
  MontageSettings s;
  s.normalize_loudness = true;
  s.transition = "crossfade";
  auto r = make(s, spaced_clips(10, 5.0, 2.0));
  probe_faithfully(r);
  r->run();
  expect_monotonic();
  auto calls = fake.calls();
  // Measure, the audio pass, the encoder probe, two batches, the join, check, audio re-encode,
  // its check, remux.
  ASSERT_EQ(calls.size(), 10u);
  const fs::path rendered = out_dir / ".bgmi-kill-montage.render.mp4";
  const fs::path audio = out_dir / ".bgmi-kill-montage.audio0.m4a";
  const auto& plan = r->plan.parts;
  const trovik::montage::MontageCommands commands(r->plan, "/videos/match.mp4");
  auto without_program = [](std::vector<std::string> command) { return std::vector<std::string>(command.begin() + 1, command.end()); };
  EXPECT_TRUE(has_arg(calls[0], "null"));
  EXPECT_EQ(calls[1], without_program(commands._audio_command(plan, trovik::montage::_loudness_filter(0.0),
                                                              out_dir / ".bgmi-kill-montage.audio.m4a")));
  EXPECT_TRUE(has_arg(calls[5], "concat"));
  EXPECT_EQ(calls[5].back(), rendered.string());
  EXPECT_TRUE(has_arg(calls[6], rendered.string()));
  EXPECT_TRUE(has_arg(calls[6], "ebur128=peak=true:framelog=verbose"));
  EXPECT_EQ(calls[7], without_program(commands._audio_command(plan, trovik::montage::_loudness_filter(0.0, -5.5), audio)));
  EXPECT_TRUE(has_arg(calls[8], audio.string()));
  EXPECT_TRUE(has_arg(calls[9], rendered.string()));
  EXPECT_TRUE(has_arg(calls[9], audio.string()));
  EXPECT_TRUE(has_arg(calls[9], "copy"));
  EXPECT_EQ(calls[9].back(), (out_dir / ".bgmi-kill-montage.loudness.mp4").string());
  EXPECT_EQ(reports.back().phase, "Montage ready");
  EXPECT_EQ(dir_entries(out_dir.path()), (std::vector<std::string>{"bgmi-kill-montage.mp4"}));
}

TEST_F(MontageRun, DraftTakesAFixedGainWithoutMeasuringOrChecking) {
  MontageSettings s;
  s.normalize_loudness = true;
  s.draft = true;
  auto r = make(s, {{0.0, 4.0}});
  probe_faithfully(r);
  r->run();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);  // the encoder probe, the render
  EXPECT_TRUE(has_arg(calls[0], "-frames:v"));
  EXPECT_EQ(calls[1].back(), (out_dir / ".bgmi-kill-montage.render.mp4").string());
  EXPECT_NE(graph_of(calls[1]).find("[game]volume=6.00dB,aresample=192000,alimiter=limit=0.7943:"), std::string::npos)
      << graph_of(calls[1]);
  EXPECT_FALSE(reported("Measuring loudness"));
  EXPECT_FALSE(reported("Checking loudness"));
  EXPECT_EQ(reports.back().phase, "Montage ready");
}

TEST_F(MontageRun, MissingEncoderIsFoundOnOneFrameAndNeverTried) {
  LogCapture log;
  fake.set("TROVIK_FAKE_MONTAGE_FAIL", "h264_nvenc=Cannot load libcuda.so.1\n");
  auto r = make(MontageSettings{}, {{0.0, 3.0}, {5.0, 8.0}});
  probe_faithfully(r);
  r->run();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The probe encodes one frame of a generated picture, not the source.
  EXPECT_TRUE(has_arg(calls[0], "h264_nvenc"));
  EXPECT_FALSE(has_arg(calls[0], "/videos/match.mp4"));
  EXPECT_TRUE(has_arg(calls[0], "-frames:v"));
  auto renders = render_calls();
  ASSERT_EQ(renders.size(), 1u);
  EXPECT_TRUE(has_arg(renders[0], "libx264"));
  EXPECT_FALSE(has_arg(renders[0], "-hwaccel"));
  EXPECT_EQ(retry_lines(), std::vector<std::string>{});
  EXPECT_EQ(r->encoder(), "libx264");
  expect_monotonic();
  EXPECT_TRUE(fs::exists(output()));
  auto lines = log.containing("nvenc encoder is not available here: Cannot load libcuda.so.1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];

  // The next render with the same environment neither probes nor tries the missing encoder.
  reports.clear();
  auto next = make(MontageSettings{}, {{0.0, 3.0}});
  probe_faithfully(next);
  next->run();
  calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(has_arg(calls[2], "libx264"));
  EXPECT_EQ(retry_lines(), std::vector<std::string>{});

  // What an environment found is its own: a render with a new one probes the encoder again.
  environment = std::make_unique<trovik::services::EngineEnvironment>();
  reports.clear();
  auto elsewhere = make(MontageSettings{}, {{0.0, 3.0}});
  probe_faithfully(elsewhere);
  elsewhere->run();
  calls = fake.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(has_arg(calls[3], "h264_nvenc"));
  EXPECT_TRUE(has_arg(calls[3], "-frames:v"));
  EXPECT_TRUE(has_arg(calls[4], "libx264"));
}

TEST_F(MontageRun, FailedRungMovesTheWholeRenderDown) {
  // The encoder exists (its probe passes) but this render fails with it in a way that says so.
  LogCapture log;
  fake.set("TROVIK_FAKE_MONTAGE_FAIL", "~cuda=Cannot load libnvidia-encode.so.1\n");
  auto r = make(MontageSettings{}, {{0.0, 3.0}, {5.0, 8.0}});
  probe_faithfully(r);
  r->run();
  auto calls = render_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(has_arg(calls[0], "h264_nvenc"));
  EXPECT_TRUE(has_arg(calls[0], "-hwaccel"));
  EXPECT_TRUE(has_arg(calls[1], "libx264"));
  EXPECT_FALSE(has_arg(calls[1], "-hwaccel"));
  EXPECT_EQ(graph_of(calls[0]), graph_of(calls[1]));
  // A missing GPU is no failure of this render: the fallback says nothing of retrying.
  EXPECT_EQ(retry_lines(), std::vector<std::string>{});
  EXPECT_EQ(r->encoder(), "libx264");
  expect_monotonic();
  EXPECT_TRUE(fs::exists(output()));
  auto lines = log.containing("nvenc encoder: Cannot load libnvidia-encode.so.1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
}

TEST_F(MontageRun, EveryRungFailingReportsTheLastRungsCause) {
  struct Case {
    const char* name;
    const char* variable;
    std::string rules;
    std::string detail;
  } cases[] = {
      {"real cause after a missing GPU", "TROVIK_FAKE_MONTAGE_FAIL",
       "h264_nvenc=Cannot load libcuda.so.1\n;libx264=[Parsed_crop_0] Invalid too big\n;"
       "mpeg4=  [Parsed_crop_0] Invalid too big \n",
       "[Parsed_crop_0] Invalid too big"},
      {"every rung killed", "TROVIK_FAKE_MONTAGE_KILL", "h264_nvenc;libx264;mpeg4",
       "ffmpeg was killed by signal 9 (Killed) before it wrote an error message."},
      {"silent failures", "TROVIK_FAKE_MONTAGE_FAIL", "h264_nvenc=\n;libx264=\n;mpeg4=",
       "ffmpeg exited with status 1 without an error message."},
      {"no output file", "TROVIK_FAKE_MONTAGE_NO_OUTPUT", "h264_nvenc;libx264;mpeg4",
       "ffmpeg ended without writing the output file."},
      {"long error text", "TROVIK_FAKE_MONTAGE_FAIL", "mpeg4=\n  " + std::string(700, 'e') + "  \n;libx264;h264_nvenc",
       std::string(500, 'e')},
  };
  for (const auto& c : cases) {
    LogCapture log;
    reports.clear();
    environment = std::make_unique<trovik::services::EngineEnvironment>();
    for (const char* v : {"TROVIK_FAKE_MONTAGE_FAIL", "TROVIK_FAKE_MONTAGE_KILL", "TROVIK_FAKE_MONTAGE_NO_OUTPUT"})
      ::unsetenv(v);
    fake.set(c.variable, c.rules);
    trovik::testing::write_text(output(), "an earlier montage");
    auto r = make(MontageSettings{}, {{0.0, 3.0}});
    probe_faithfully(r);
    try {
      r->run();
      ADD_FAILURE() << "no failure: " << c.name;
    } catch (const trovik::core::EngineError& e) {
      EXPECT_EQ(std::string(e.what()), "FFmpeg rendering montage failed: " + c.detail) << c.name;
    }
    // Only a rung that failed for another reason than a missing GPU is a retry.
    const bool gpu_missing = std::string(c.name) == "real cause after a missing GPU";
    EXPECT_EQ(retry_lines(), gpu_missing ? std::vector<std::string>{"Retrying with the mpeg4 encoder."}
                                         : (std::vector<std::string>{"Retrying with the libx264 encoder.",
                                                                     "Retrying with the mpeg4 encoder."}))
        << c.name;
    EXPECT_FALSE(reported("Montage ready")) << c.name;
    EXPECT_TRUE(dir_entries(out_dir.path()).empty()) << c.name << ": " << dir_entries(out_dir.path()).front();
    // One line per failed attempt; the last is the error.
    // (A GPU that is missing is found by the probe, before any render.)
    auto lines = log.containing("Montage: ffmpeg rendering montage failed with the ");
    ASSERT_EQ(lines.size(), gpu_missing ? 2u : 3u) << c.name;
    EXPECT_NE(lines.back().find("ERROR"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("mpeg4 encoder: "), std::string::npos) << lines.back();
  }
}

TEST_F(MontageRun, OutputThatIsNotWhatWasPlannedIsRefused) {
  struct Case {
    const char* name;
    std::function<void(OutputFacts&)> spoil;  // nullptr: the real ffprobe reads the fake's output
    std::string message;
  } cases[] = {
      {"not a media file", nullptr, "The rendered montage cannot be read: "},
      {"no video", [](OutputFacts& f) { f.video_streams = 0; }, "The rendered montage has no video stream."},
      {"no audio", [](OutputFacts& f) { f.audio_streams = 0; }, "The rendered montage has no audio stream."},
      {"size", [](OutputFacts& f) { f.width = 641; }, "The rendered montage is 641x720 instead of 1280x720."},
      {"codec", [](OutputFacts& f) { f.video_codec = "mpeg4"; }, "The rendered montage holds mpeg4 video instead of h264."},
      {"4:4:4 pictures", [](OutputFacts& f) { f.pixel_format = "yuv444p"; },
       "The rendered montage has yuv444p pictures instead of yuv420p."},
      {"video stops early", [](OutputFacts& f) { f.video_seconds = 3.1; },
       "The rendered montage has 3.100 s of video instead of 7.200 s."},
      // A second short is far less than the blends of a long montage used to allow.
      {"video a second short", [](OutputFacts& f) { f.video_seconds -= 1.0; f.seconds -= 1.0; },
       "The rendered montage has 6.200 s of video instead of 7.200 s."},
      {"video two frames short", [](OutputFacts& f) { f.video_seconds -= 2.0 / 30; },
       "The rendered montage has 7.133 s of video instead of 7.200 s."},
      {"audio a second short", [](OutputFacts& f) { f.audio_seconds -= 1.0; },
       "The rendered montage has 6.200 s of audio instead of 7.200 s."},
      {"audio past an AAC frame and a video frame", [](OutputFacts& f) { f.audio_seconds += 1024.0 / 48000 + 1.2 / 30; },
       "The rendered montage has 7.261 s of audio instead of 7.200 s."},
  };
  for (const auto& c : cases) {
    reports.clear();
    auto r = make(MontageSettings{}, {{0.0, 4.2}, {10.0, 13.0}});
    if (c.spoil) {
      r->set_output_probe([&r, &c](const fs::path&) {
        OutputFacts f = r->faithful();
        c.spoil(f);
        return f;
      });
    }
    try {
      r->run();
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const trovik::core::EngineError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << c.name;
    }
    EXPECT_FALSE(reported("Montage ready")) << c.name;
    EXPECT_TRUE(dir_entries(out_dir.path()).empty()) << c.name;
  }
}

TEST_F(MontageRun, OutputWithinAFrameOfThePlanIsAccepted) {
  auto r = make(MontageSettings{}, {{0.0, 4.2}, {10.0, 13.0}});
  r->set_output_probe([&r](const fs::path&) {
    OutputFacts f = r->faithful();
    f.video_seconds += 0.9 / 30;
    f.audio_seconds += 1024.0 / 48000 + 0.9 / 30;
    f.seconds = f.audio_seconds;
    return f;
  });
  const trovik::montage::RenderedMontage rendered = r->run();
  EXPECT_TRUE(reported("Montage ready"));
  // The montage is given as the check read it: its path, the container's length, its size.
  EXPECT_EQ(rendered.path, output());
  EXPECT_NEAR(rendered.length_seconds, 7.2 + 1024.0 / 48000 + 0.9 / 30, 1e-9);
  EXPECT_EQ(rendered.size_bytes, fs::file_size(output()));
  EXPECT_EQ(rendered.size_bytes, std::string("fake media").size());
}

TEST_F(MontageRun, LongMontageRendersInBatchesJoinedByStreamCopy) {
  MontageSettings s;
  s.transition = "crossfade";
  auto r = make(s, spaced_clips(10, 5.0, 2.0));
  probe_faithfully(r);
  r->run();
  expect_monotonic();
  auto calls = fake.calls();
  // The audio of all clips, the encoder probe, two batches of video, the join.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(fs::path(calls[0].back()).filename(), ".bgmi-kill-montage.audio.m4a");
  EXPECT_EQ(std::count(calls[0].begin(), calls[0].end(), "-vn"), 10);
  EXPECT_TRUE(has_arg(calls[1], "-frames:v"));
  for (int i : {2, 3}) {
    EXPECT_EQ(fs::path(calls[i].back()).filename(), ".bgmi-kill-montage.video-" + std::to_string(i - 2) + ".mp4");
    EXPECT_EQ(std::count(calls[i].begin(), calls[i].end(), "-vn"), 0);
    EXPECT_FALSE(has_arg(calls[i], "aac")) << "a batch carries no audio";
    EXPECT_TRUE(has_arg(calls[i], "h264_nvenc"));
  }
  EXPECT_EQ(std::count(calls[2].begin(), calls[2].end(), "-an"), 8);
  EXPECT_EQ(std::count(calls[3].begin(), calls[3].end(), "-an"), 3);
  EXPECT_TRUE(has_arg(calls[4], "concat"));
  EXPECT_TRUE(has_arg(calls[4], "copy"));
  EXPECT_EQ(fs::path(calls[4].back()).filename(), ".bgmi-kill-montage.render.mp4");
  EXPECT_EQ(reports.back().phase, "Montage ready");
  EXPECT_EQ(dir_entries(out_dir.path()), (std::vector<std::string>{"bgmi-kill-montage.mp4"}));
}

TEST_F(MontageRun, BatchesOnAMachineWithoutTheGpuEncoderAreEachEncodedOnce) {
  // The probe finds nvenc missing, so the first batch is encoded by libx264 at once: that is no
  // move down the ladder that would start the batches over.
  fake.set("TROVIK_FAKE_MONTAGE_FAIL", "h264_nvenc=Cannot load libcuda.so.1\n");
  MontageSettings s;
  s.transition = "crossfade";
  auto r = make(s, spaced_clips(10, 5.0, 2.0));
  probe_faithfully(r);
  r->run();
  auto calls = fake.calls();
  // The audio, the encoder probe, two batches, the join.
  ASSERT_EQ(calls.size(), 5u);
  for (int i : {2, 3}) {
    EXPECT_EQ(fs::path(calls[i].back()).filename(), ".bgmi-kill-montage.video-" + std::to_string(i - 2) + ".mp4");
    EXPECT_TRUE(has_arg(calls[i], "libx264"));
  }
  EXPECT_TRUE(has_arg(calls[4], "concat"));
  EXPECT_EQ(reports.back().phase, "Montage ready");
}

TEST_F(MontageRun, DraftHalvesAreEncodedSideBySideAndEndOnOneRung) {
  // nvenc is missing; the second half fails on libx264 and is encoded by mpeg4, so the first half
  // is encoded again on mpeg4: one rung for the whole montage, whichever half finished first.
  fake.set("TROVIK_FAKE_MONTAGE_FAIL", "h264_nvenc=Cannot load libcuda.so.1\n;video-1+libx264=x264 refused\n");
  MontageSettings s;
  s.transition = "crossfade";
  s.draft = true;
  auto r = make(s, spaced_clips(6, 7.0, 5.0));
  probe_faithfully(r);
  r->run();
  expect_monotonic();
  std::map<std::string, std::vector<std::string>> rungs;  // output file -> encoders, in call order
  for (const auto& c : fake.calls()) {
    const std::string name = fs::path(c.back()).filename().string();
    for (const char* e : {"libx264", "mpeg4", "h264_nvenc"})
      if (has_arg(c, e)) rungs[name].push_back(e);
  }
  EXPECT_EQ(rungs[".bgmi-kill-montage.video-1.mp4"], (std::vector<std::string>{"libx264", "mpeg4"}));
  const auto& first = rungs[".bgmi-kill-montage.video-0.mp4"];
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), "mpeg4");
  EXPECT_EQ(r->encoder(), "mpeg4");
  const auto calls = fake.calls();
  EXPECT_EQ(fs::path(calls.back().back()).filename(), ".bgmi-kill-montage.render.mp4");
  EXPECT_TRUE(has_arg(calls.back(), "concat"));
  EXPECT_EQ(reports.back().phase, "Montage ready");
  EXPECT_EQ(dir_entries(out_dir.path()), (std::vector<std::string>{"bgmi-kill-montage.mp4"}));
}

TEST_F(MontageRun, UnknownQualityFailsBeforeAnyChild) {
  MontageSettings s;
  s.quality = "lossless";
  auto r = make(s, {{0.0, 3.0}});
  EXPECT_THROW(r->run(), trovik::core::EngineError);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(dir_entries(out_dir.path()).empty());
}

TEST_F(MontageRun, CancelLeavesNoFiles) {
  struct Case {
    const char* hang;
    const char* phase;
    bool loudness;
    size_t calls;  // the hanging run is the last one
  } cases[] = {
      {"render.mp4", "Rendering clip 2/3", false, 2},  // the encoder probe, the render
      {"null", "Measuring loudness", true, 1},
  };
  for (const auto& c : cases) {
    reports.clear();
    fake.set("TROVIK_FAKE_MONTAGE_HANG", c.hang);
    fs::remove(fake.log_path());
    MontageSettings s;
    s.normalize_loudness = c.loudness;
    trovik::core::CancelEvent fresh;
    MontageRenderer r(plan_of({{0.0, 0.3}, {5.0, 5.3}, {10.0, 10.3}}, s, true), "/videos/match.mp4", output(),
                      nullptr,
                      [&](double f, const std::string& phase, const std::optional<std::string>& line) {
                        reports.push_back({f, phase, line});
                        if (phase == c.phase) fresh.set();
                      },
                      fresh, *environment);
    EXPECT_EQ(r.run().path, fs::path()) << c.phase;
    EXPECT_TRUE(fresh.is_set()) << c.phase;
    EXPECT_EQ(fake.calls().size(), c.calls) << c.phase;
    EXPECT_FALSE(reported("Montage ready")) << c.phase;
    EXPECT_TRUE(dir_entries(out_dir.path()).empty()) << c.phase << ": " << dir_entries(out_dir.path()).front();
  }
}

TEST_F(MontageRun, MissingFfmpegEndsTheRenderAtOnce) {
  trovik::testing::FakeFfmpeg nothing(false);
  nothing.only_fake_on_path();
  auto r = make(MontageSettings{}, {{0.0, 3.0}});
  EXPECT_THROW(r->run(), std::system_error);
  EXPECT_TRUE(retry_lines().empty());
  EXPECT_EQ(r->encoder(), "nvenc");
  EXPECT_TRUE(dir_entries(out_dir.path()).empty());
}

// A write that finds the disk full ends the render at once, whatever the child's exit status,
// with a message that says so: no other encoder is tried, no file is left.
TEST_F(MontageRun, FullDiskEndsTheRenderAtOnceAndSaysSo) {
  const std::string full = "[mp4 @ 0x55d0] Error writing trailer: No space left on device\n";
  struct Case {
    const char* name;
    const char* variable;
    std::string rules;
    std::vector<ClipWindow> clips;
    size_t encodes;  // attempts at the montage's video, the probe not counted
  } cases[] = {
      {"encoder exits 1", "TROVIK_FAKE_MONTAGE_FAIL", "render.mp4=" + full, {{0.0, 3.0}}, 1},
      {"muxer exits 0 all the same", "TROVIK_FAKE_MONTAGE_STDERR", "render.mp4=" + full, {{0.0, 3.0}}, 1},
      {"batch encoder", "TROVIK_FAKE_MONTAGE_FAIL", "video-0.mp4=" + full, spaced_clips(10, 5.0, 2.0), 1},
      {"stream-copy join", "TROVIK_FAKE_MONTAGE_FAIL", "~segments.txt=" + full, spaced_clips(10, 5.0, 2.0), 2},
  };
  for (const auto& c : cases) {
    reports.clear();
    environment = std::make_unique<trovik::services::EngineEnvironment>();
    for (const char* v : {"TROVIK_FAKE_MONTAGE_FAIL", "TROVIK_FAKE_MONTAGE_STDERR"}) ::unsetenv(v);
    std::filesystem::remove(fake.log_path());
    fake.set(c.variable, c.rules);
    MontageSettings s;
    s.transition = "crossfade";
    auto r = make(s, c.clips);
    probe_faithfully(r);
    try {
      r->run();
      ADD_FAILURE() << "no failure: " << c.name;
    } catch (const trovik::montage::DiskFullError& e) {
      EXPECT_EQ(e.folder(), out_dir.path()) << c.name;
      EXPECT_EQ(std::string(e.what()), "The disk is full: no space is left on the device that holds " +
                                           out_dir.path().string() + ". Free some space and render again.")
          << c.name;
    }
    size_t encodes = 0;
    for (const auto& call : fake.calls()) {
      const std::string out = fs::path(call.back()).filename().string();
      if (has_arg(call, "-progress") && (out.find(".render.") != std::string::npos || out.find(".video-") != std::string::npos))
        ++encodes;
    }
    EXPECT_EQ(encodes, c.encodes) << c.name;
    EXPECT_TRUE(retry_lines().empty()) << c.name;
    EXPECT_EQ(r->encoder(), "nvenc") << c.name;
    EXPECT_FALSE(reported("Montage ready")) << c.name;
    EXPECT_TRUE(dir_entries(out_dir.path()).empty()) << c.name;
  }
}
