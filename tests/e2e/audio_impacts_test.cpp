// The audio stage against real ffmpeg on generated sources, and against the fake ffmpeg for the
// failures real ffmpeg cannot be made to produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/errors.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/audio_impacts.hpp"
#include "app/services/bgmi_highlights/audio_impacts_internal.hpp"
#include "tests/fixtures/fake_ffmpeg.hpp"
#include "tests/fixtures/progress_recorder.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::bgmi;
using trovik::core::CancelEvent;
using trovik::core::EngineError;
using trovik::testing::child_processes;
using trovik::testing::FakeFfmpeg;
using trovik::testing::ScratchDir;

namespace {

using Report = trovik::testing::ProgressReport;
using Recorder = trovik::testing::ProgressRecorder;

// An ASSERT in a helper returns from the helper alone, so after a failed ffmpeg run the calling
// test carries on without its source and fails again further down. The first failure, which
// carries ffmpeg's own error text, is the one to read.
void ffmpeg_make(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = trovik::core::Subprocess::run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Turns a throw into a comparable string. Only EngineError is caught: any other exception type
// escapes and fails the test, and a call that returns normally gives a text that matches none of
// the expected messages.
std::string engine_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(AudioImpactsE2E, DigitalSilenceGivesZeroCurveAndNoImpacts) {
  ScratchDir dir;
  auto path = (dir / "silence.wav").string();
  ffmpeg_make({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "60", path});
  Recorder rec;
  CancelEvent cancel;
  auto result = extract_audio_impacts(path, 60.0, rec.callback(), cancel);
  // 60 seconds in windows of 0.1 s make 600 values.
  ASSERT_EQ(result.curve.size(), 600u);
  EXPECT_TRUE(std::all_of(result.curve.begin(), result.curve.end(), [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(result.peaks.empty());

  // One report every 50 windows, then the summary.
  ASSERT_EQ(rec.count("Extracting audio"), 12u);
  // The first report comes after 50 windows, which is 5 s of audio: 0.02 + 0.18 * 5/60 = 0.035.
  // The audio stage thus moves the overall progress from 0.02 to 0.2.
  EXPECT_NEAR(rec.reports[0].fraction, 0.02 + 0.18 * (5.0 / 60.0), 1e-12);
  EXPECT_FALSE(rec.reports[0].line.has_value());
  // The twelfth report falls on window 600, the end of the track, so it has already reached 0.2
  // before the summary repeats that value.
  EXPECT_NEAR(rec.reports[11].fraction, 0.2, 1e-12);
  const Report& last = rec.reports.back();
  EXPECT_EQ(last.phase, "Audio ready");
  EXPECT_EQ(last.fraction, 0.2);
  EXPECT_EQ(last.line, "Audio RMS/onset/high-frequency scan produced 600 windows. Strong impacts: none.");
}

TEST(AudioImpactsE2E, BurstsInAVideoAreFoundAtTheirTimes) {
  ScratchDir dir;
  auto path = (dir / "bursts.mp4").string();
  // Noise bursts of 0.3 s start at 2 s and 5 s over a faint 220 Hz tone. The exponent restarts at
  // each whole second, so a burst begins at full strength and has fallen to about exp(-3) = 0.05
  // of it by its end. The commas inside the expression are escaped because a bare comma would end
  // the filter in ffmpeg's syntax.
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=s=160x90:r=10:d=8", "-f", "lavfi", "-i",
               "aevalsrc=if(between(t\\,2\\,2.3)+between(t\\,5\\,5.3)\\,0.8*(random(0)*2-1)*exp(-10*(t-floor(t)))"
               "\\,0.01*sin(2*PI*220*t)):s=16000:d=8",
               "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path});
  Recorder rec;
  CancelEvent cancel;
  auto result = extract_audio_impacts(path, 8.0, rec.callback(), cancel);
  EXPECT_EQ(result.curve.size(), 80u);
  ASSERT_EQ(result.peaks.size(), 2u);
  // Peaks come strongest first, as the score check below requires, so their times are sorted
  // before being compared with 2 and 5. The tolerance of 0.2 s is two windows.
  std::vector<double> times = {result.peaks[0].time, result.peaks[1].time};
  std::sort(times.begin(), times.end());
  EXPECT_NEAR(times[0], 2.0, 0.2);
  EXPECT_NEAR(times[1], 5.0, 0.2);
  EXPECT_GE(result.peaks[0].score, result.peaks[1].score);
  EXPECT_GE(result.peaks[1].score, 0.7);
  // A peak is the strongest window of its neighbourhood.
  for (const auto& p : result.peaks) EXPECT_NEAR(_audio_score_at(result.curve, p.time), p.score, 0.0005);
  // 3.5 s lies between the bursts, where only the faint tone plays.
  EXPECT_LT(_audio_score_at(result.curve, 3.5), 0.3);
  EXPECT_EQ(rec.reports.back().phase, "Audio ready");
  EXPECT_NE(rec.reports.back().line->find("produced 80 windows. Strong impacts: "), std::string::npos);
}

TEST(AudioImpactsE2E, VideoWithoutAudioGivesTheSilentCurve) {
  ScratchDir dir;
  auto path = (dir / "mute.mp4").string();
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc=s=160x90:r=10:d=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", path});
  Recorder rec;
  CancelEvent cancel;
  // A missing audio track is an ordinary result, not an EngineError: the call returns, and its
  // single report still brings progress to 0.2.
  auto result = extract_audio_impacts(path, 3.0, rec.callback(), cancel);
  EXPECT_EQ(result.curve, _silent_curve());
  EXPECT_TRUE(result.peaks.empty());
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].fraction, 0.2);
  EXPECT_EQ(rec.reports[0].phase, "Audio unavailable");
  EXPECT_EQ(rec.reports[0].line, "No audio track found; visual kill evidence will be required.");
}

TEST(AudioImpactsE2E, FileThatIsNotAVideoFails) {
  ScratchDir dir;
  auto path = dir / "notes.txt";
  trovik::testing::write_text(path, "not a video at all\n");
  CancelEvent cancel;
  std::string message = engine_error([&] { extract_audio_impacts(path.string(), 5.0, nullptr, cancel); });
  // rfind with position 0 matches only at the start of the string, so this is a prefix test.
  EXPECT_EQ(message.rfind("FFmpeg audio extraction failed: ", 0), 0u) << message;
  EXPECT_NE(message.find("Invalid data"), std::string::npos) << message;
  // The error path must also reap the decoder, not just throw.
  EXPECT_TRUE(child_processes().empty());
}

// ---- with the fake decoder ----

// The fake decoder never reads its input, but the source is opened (and checked to be a
// regular file) before any child starts.
const std::string& any_source() {
  // Created on the first call and kept until the program ends, so the fake decoder tests share one
  // file. The directory is declared before the path because the path's initialiser writes into it.
  static ScratchDir dir("fake-source");
  static const std::string path = [] {
    const auto p = dir / "source.mp4";
    trovik::testing::write_text(p, "a regular file\n");
    return p.string();
  }();
  return path;
}

TEST(AudioImpactsFakeDecoder, NoStreamMessageInAnyLetterCase) {
  for (std::string text : {"Output file #0 does not contain any stream\n", "OUTPUT FILE #0 DOES NOT CONTAIN ANY STREAM",
                           "Stream map '0:a' Matches No Streams.\n"}) {
    SCOPED_TRACE(text);
    FakeFfmpeg fake;
    // 6400 bytes are two full windows of 3200 bytes each, delivered before the decoder exits with
    // an error.
    fake.stderr_text("CPU", text).exit_code("CPU", 1).bytes("CPU", 6400);
    Recorder rec;
    CancelEvent cancel;
    auto result = extract_audio_impacts(any_source(), 0.3, rec.callback(), cancel);
    EXPECT_EQ(result.curve, _silent_curve());  // windows already measured are discarded
    EXPECT_TRUE(result.peaks.empty());
    ASSERT_FALSE(rec.reports.empty());
    EXPECT_EQ(rec.reports.back().phase, "Audio unavailable");
    EXPECT_EQ(rec.reports.back().line, "No audio track found; visual kill evidence will be required.");
  }
}

TEST(AudioImpactsFakeDecoder, OtherFailuresQuoteTheRepairedTrimmedErrorCutTo300) {
  struct Case {
    std::string err;
    long long bytes;
    std::string detail;
  };
  // In the second case the leading newline is trimmed and the invalid byte becomes one replacement
  // character, which leaves room for 299 of the 400 x's. The limit of 300 therefore counts
  // characters: the detail is 302 bytes long. With nothing on stderr the message is the bare
  // prefix.
  const Case cases[] = {
      {"  decoder broke\n", 6400, "decoder broke"},  // windows already read do not matter
      {"\n\xff" + std::string(400, 'x'), 0, "\xEF\xBF\xBD" + std::string(299, 'x')},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    FakeFfmpeg fake;
    fake.stderr_text("CPU", c.err).exit_code("CPU", 1).bytes("CPU", c.bytes);
    CancelEvent cancel;
    EXPECT_EQ(engine_error([&] { extract_audio_impacts(any_source(), 1.0, nullptr, cancel); }),
              "FFmpeg audio extraction failed: " + c.detail);
  }
}

// A window is 3200 bytes: 0.1 s of 16 kHz mono in two-byte samples. 32002 bytes are ten windows
// and one sample, and that sample makes an eleventh. 3201 and 6401 leave a single odd byte, which
// is no sample and adds no window.
TEST(AudioImpactsFakeDecoder, StreamIsSplitIntoWindowsWithAShortLastOne) {
  struct Case {
    long long bytes;
    size_t windows;
  } cases[] = {{33600, 11}, {32002, 11}, {3200, 1}, {3201, 1}, {6401, 2}};
  for (auto c : cases) {
    SCOPED_TRACE(c.bytes);
    FakeFfmpeg fake;
    fake.bytes("CPU", c.bytes).fill("CPU", 16);
    Recorder rec;
    CancelEvent cancel;
    // The duration passed in is the same for every case while the window count follows the bytes,
    // so the curve's length comes from the stream.
    auto result = extract_audio_impacts(any_source(), 1.05, rec.callback(), cancel);
    EXPECT_EQ(result.curve.size(), c.windows);
    EXPECT_EQ(rec.reports.back().phase, "Audio ready");
  }
}

TEST(AudioImpactsFakeDecoder, EmptyTrackGivesTheSilentCurve) {
  FakeFfmpeg fake;
  Recorder rec;
  CancelEvent cancel;
  auto result = extract_audio_impacts(any_source(), 0.05, rec.callback(), cancel);
  EXPECT_EQ(result.curve, _silent_curve());
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].phase, "Audio unavailable");
  // A track that yields no samples has its own message, distinct from the one for a file without
  // an audio stream.
  EXPECT_EQ(rec.reports[0].line, "No decodable audio samples were found.");
}

TEST(AudioImpactsFakeDecoder, CancelWhileDecodingStopsTheChildAndReturnsNothing) {
  FakeFfmpeg fake;
  fake.bytes("CPU", -1);  // an endless stream
  Recorder rec;
  CancelEvent cancel;
  auto progress = [&](double f, const std::string& phase, const std::optional<std::string>& line) {
    rec.reports.push_back({f, phase, line});
    // Cancelling from inside the callback fixes the moment exactly: after the third report no
    // fourth one and no summary may follow, hence the exact counts below.
    if (rec.reports.size() == 3) cancel.set();
  };
  auto result = extract_audio_impacts(any_source(), 3600.0, progress, cancel);
  EXPECT_TRUE(result.curve.empty());
  EXPECT_TRUE(result.peaks.empty());
  EXPECT_EQ(rec.reports.size(), 3u);
  EXPECT_EQ(rec.count("Extracting audio"), 3u);
  EXPECT_TRUE(child_processes().empty());
}

TEST(AudioImpactsFakeDecoder, MissingFfmpegIsAnEngineError) {
  ScratchDir empty;
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned. An unset PATH
  // comes back as an empty one.
  std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  CancelEvent cancel;
  // engine_error absorbs the expected exception, so the line restoring PATH is reached. Without
  // that, the tests that run later in this process would look for ffmpeg in an empty directory.
  std::string message = engine_error([&] { extract_audio_impacts(any_source(), 1.0, nullptr, cancel); });
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(message.rfind("FFmpeg audio extraction failed: ", 0), 0u) << message;
}
