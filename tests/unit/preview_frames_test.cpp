// Preview stills; ffmpeg is replaced by a fake program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/services/bgmi_highlights/preview_decoder.hpp"
#include "app/services/bgmi_highlights/preview_frames.hpp"
#include "app/services/bgmi_highlights/preview_frames_internal.hpp"
#include "tests/fixtures/child_processes.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tests/unit/montage_fake_ffmpeg.hpp"

using trovik::bgmi::extract_candidate_frame;
using trovik::testing::dir_entries;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A time below zero is raised to 0.000, and times are written with three decimals. The temporary
// file lies beside the final one, hidden by a leading dot, with the given number before .tmp.jpg.
TEST(PreviewCommand, SeekNeverBeforeZeroAndTemporaryName) {
  EXPECT_EQ(trovik::bgmi::_preview_command("/dev/fd/3", -3.2, "/j/frames/.frame-0000000000-7.tmp.jpg"),
            (std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", "0.000", "-i",
                                      "/dev/fd/3", "-map", "0:v:0", "-frames:v", "1", "-vf",
                                      "scale=1600:-2:flags=lanczos", "-q:v", "3", "-y",
                                      "/j/frames/.frame-0000000000-7.tmp.jpg"}));
  // Element 5 is the value after -ss, as the program name is element 0 here. The calls recorded by
  // the fake leave that name out, so there the same value is element 4.
  EXPECT_EQ(trovik::bgmi::_preview_command("/v/m.mp4", 12.34, "/t.jpg")[5], "12.340");
  EXPECT_EQ(trovik::bgmi::_preview_temp_path("/j/frames/frame-0000012340.jpg", 1402),
            fs::path("/j/frames/.frame-0000012340-1402.tmp.jpg"));
}

// Gives each test a fake ffmpeg and a scratch directory whose source is plain text. The frames
// directory is not made beforehand, so the extraction has to create it. In the output name 12.34 s
// stands as milliseconds padded to ten digits, 0000012340.
class PreviewFrame : public ::testing::Test {
 protected:
  void SetUp() override { trovik::testing::write_text(source(), "not really a video"); }
  trovik::testing::FakeFfmpeg fake;
  trovik::testing::ScratchDir dir{"preview"};
  fs::path source() const { return dir / "match.mp4"; }
  fs::path frames() const { return dir / "job" / "frames"; }
  fs::path output() const { return frames() / "frame-0000012340.jpg"; }

  // Turns an EngineError into its message so that tests can compare text. Other exceptions pass
  // through and fail the test, and a run that succeeds gives a text that no test expects.
  std::string failure(trovik::bgmi::FrameOptions options = {}) {
    try {
      extract_candidate_frame(source(), 12.34, output(), options);
    } catch (const trovik::core::EngineError& e) {
      return e.what();
    }
    return "no failure";
  }
};

TEST_F(PreviewFrame, MakesTheFileThroughAThreadTemporary) {
  EXPECT_EQ(extract_candidate_frame(source(), 12.34, output()), output());
  EXPECT_EQ(trovik::testing::read_text(output()), "fake media");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][4], "12.340");
  EXPECT_EQ(calls[0][6], "/dev/fd/3") << "ffmpeg reads the source that was opened and checked";
  // The thread id in the name keeps two threads that make the same frame from writing to one
  // temporary file.
  EXPECT_EQ(fs::path(calls[0].back()),
            frames() / (".frame-0000012340-" + std::to_string(::gettid()) + ".tmp.jpg"));
  EXPECT_EQ(dir_entries(frames()), (std::vector<std::string>{"frame-0000012340.jpg"}));
}

TEST_F(PreviewFrame, CachedFileIsReturnedWithoutFfmpegAndAnEmptyOneIsMadeAgain) {
  fs::create_directories(frames());
  // An empty file at the final path does not count as a cached frame: ffmpeg runs once and its
  // output takes the place of the empty file.
  trovik::testing::write_text(output(), "");
  extract_candidate_frame(source(), 12.34, output());
  EXPECT_EQ(trovik::testing::read_text(output()), "fake media");
  EXPECT_EQ(fake.calls().size(), 1u);

  trovik::testing::FakeFfmpeg nothing(false);
  nothing.only_fake_on_path();  // starting ffmpeg now would throw
  EXPECT_EQ(extract_candidate_frame(source(), 12.34, output()), output());
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST_F(PreviewFrame, FailuresCarryTheirMessagesAndLeaveNoFile) {
  struct Case {
    const char* variable;
    // For the failing runs, the text after -ss= comes back as ffmpeg's error output. The expected
    // messages show it trimmed of surrounding blanks and line ends and cut from 400 characters to
    // 300.
    std::string value;
    std::string message;
  } cases[] = {
      {"TROVIK_FAKE_MONTAGE_FAIL", "-ss=\n  Invalid data found when processing input \n",
       "FFmpeg candidate-frame extraction failed: Invalid data found when processing input"},
      {"TROVIK_FAKE_MONTAGE_FAIL", "-ss=" + std::string(400, 'x'),
       "FFmpeg candidate-frame extraction failed: " + std::string(300, 'x')},
      {"TROVIK_FAKE_MONTAGE_NO_OUTPUT", "-ss", "FFmpeg did not produce a candidate frame."},
  };
  for (const auto& c : cases) {
    // Set for one round only and removed again below; otherwise the switch for a failing run would
    // still be on in the last case.
    fake.set(c.variable, c.value);
    EXPECT_EQ(failure(), c.message);
    ::unsetenv(c.variable);
    EXPECT_TRUE(dir_entries(frames()).empty()) << c.message;
  }
}

TEST_F(PreviewFrame, AFailedRunLogsTheLastLinesOfItsErrorOutput) {
  std::vector<std::string> lines;
  trovik::core::log::set_sink([&](const std::string& line) { lines.push_back(line); });
  // Four lines go in, and the last three are expected in the log, joined by bars; "first" is
  // dropped.
  fake.set("TROVIK_FAKE_MONTAGE_FAIL", "-ss=first\nsecond\nthird\nlast words\n");
  failure({.log_label = "Job 0123abcd"});
  // The sink holds a reference to lines, so it has to be taken off before the test returns, and
  // ahead of the ASSERT, which may leave early.
  trovik::core::log::set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARNING"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Job 0123abcd: ffmpeg failed on the candidate frame at 12.340 s (exit status 1): "
                          "second | third | last words"),
            std::string::npos)
      << lines[0];
}

// A source swapped for a FIFO is refused before ffmpeg runs (ffmpeg would wait for a writer).
TEST_F(PreviewFrame, ASourceThatIsNoLongerARegularFileIsRefusedAtOnce) {
  // SetUp wrote a file here, and mkfifo fails on a path that exists.
  fs::remove(source());
  ASSERT_EQ(::mkfifo(source().c_str(), 0600), 0);
  EXPECT_EQ(failure(), "The video source is not a regular file.");
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(fs::exists(frames()));
}

TEST_F(PreviewFrame, CancelStopsFfmpegAndLeavesNoFile) {
  fake.set("TROVIK_FAKE_MONTAGE_SLEEP_MS", "60000");
  auto cancel = trovik::core::make_cancel_event();
  // The extraction below blocks this thread, so the cancel has to come from another one. Waiting
  // for the recorded call makes sure that a started child is stopped, not merely a start
  // prevented.
  std::thread canceller([&] {
    // Once ffmpeg has started (it logs its call first), cancel.
    while (fake.calls().empty()) std::this_thread::sleep_for(5ms);
    cancel->set();
  });
  EXPECT_THROW(extract_candidate_frame(source(), 12.34, output(), {.cancel = cancel}),
               trovik::bgmi::FrameExtractionCancelled);
  canceller.join();
  EXPECT_TRUE(dir_entries(frames()).empty());
  EXPECT_TRUE(trovik::testing::child_processes().empty()) << "ffmpeg was not reaped";
  // Once cancelled, nothing starts any more.
  EXPECT_THROW(extract_candidate_frame(source(), 1.0, frames() / "frame-0000001000.jpg", {.cancel = cancel}),
               trovik::bgmi::FrameExtractionCancelled);
  // The event stays set, so the second extraction threw without starting a child.
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST_F(PreviewFrame, SlowFfmpegIsKilledAtTheTimeLimit) {
  fake.set("TROVIK_FAKE_MONTAGE_SLEEP_MS", "20000");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure({.time_limit = 200ms}), "Candidate-frame extraction timed out.");
  // 10 s lies far above the 200 ms limit, to allow for a slow machine, yet below the 20 s the
  // child would sleep, so waiting for its natural end would show.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the child was waited for, not killed";
  EXPECT_TRUE(dir_entries(frames()).empty());
}

TEST_F(PreviewFrame, FileSystemAndStartFailuresAreTheSystemsErrors) {
  trovik::testing::write_text(dir / "job", "a file where the job directory should be");
  EXPECT_THROW(extract_candidate_frame(source(), 1.0, output()), fs::filesystem_error);
  fs::remove(dir / "job");

  fs::create_directories(output());  // the rename cannot replace a directory
  fs::path blocked = output() / "x";
  trovik::testing::write_text(blocked, "x");
  EXPECT_THROW(extract_candidate_frame(source(), 1.0, output()), fs::filesystem_error);
  // The directory in the way is the only entry, so the temporary file was removed after the failed
  // rename.
  EXPECT_EQ(dir_entries(frames()), (std::vector<std::string>{"frame-0000012340.jpg"}));
  fs::remove_all(output());

  trovik::testing::FakeFfmpeg nothing(false);
  nothing.only_fake_on_path();
  EXPECT_THROW(extract_candidate_frame(source(), 1.0, output()), std::system_error);
  EXPECT_TRUE(dir_entries(frames()).empty());
}

// A source libavformat cannot open ("not really a video") goes to the ffmpeg child, with one
// console line; the strip's fallback puts one input per time side by side in one child.
TEST_F(PreviewFrame, WhatTheInProcessDecoderCannotOpenIsMadeByTheChild) {
  trovik::bgmi::PreviewDecoders decoders;
  std::vector<std::string> lines;
  trovik::core::log::set_sink([&](const std::string& line) { lines.push_back(line); });
  fs::path second = frames() / "frame-0000013000.jpg";
  trovik::bgmi::make_preview_frames(decoders, "job", source(), {{12.34, output()}, {13.0, second}},
                                    {.log_label = "Job 0123abcd"});
  // The strip comes back as the image bytes, not as a path, which is why sheet is compared with
  // the file content.
  std::string sheet = trovik::bgmi::make_preview_strip(decoders, "job", source(), {1.0, 2.0, 3.5}, frames());
  trovik::core::log::set_sink({});
  EXPECT_EQ(trovik::testing::read_text(output()), "fake media");
  EXPECT_EQ(trovik::testing::read_text(second), "fake media");
  EXPECT_EQ(sheet, "fake media");
  EXPECT_EQ(decoders.open_count(), 0u);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1][4], "13.000");
  // The last argument is the strip's temporary path, taken from the call itself so that its name
  // is left open. Each input is scaled to 320 wide; hstack needs equal heights, which pictures of
  // one source have.
  EXPECT_EQ(calls[2], (std::vector<std::string>{
                          "-hide_banner", "-loglevel", "error", "-ss", "1.000", "-i", "/dev/fd/3", "-ss", "2.000",
                          "-i", "/dev/fd/3", "-ss", "3.500", "-i", "/dev/fd/3", "-filter_complex",
                          "[0:v:0]scale=320:-2:flags=lanczos[t0];[1:v:0]scale=320:-2:flags=lanczos[t1];"
                          "[2:v:0]scale=320:-2:flags=lanczos[t2];[t0][t1][t2]hstack=inputs=3[v]",
                          "-map", "[v]", "-frames:v", "1", "-q:v", "3", "-y", calls[2].back()}));
  EXPECT_EQ(dir_entries(frames()), (std::vector<std::string>{"frame-0000012340.jpg", "frame-0000013000.jpg"}))
      << "the strip's temporary file is gone";
  // One line covers both frames and one the strip, although three children ran.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Job 0123abcd: in-process preview decoding failed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("using ffmpeg for the frames"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("using ffmpeg for the strip"), std::string::npos) << lines[1];
}
