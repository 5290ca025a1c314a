// Frame sampling against real ffmpeg on generated clips, and against the fake ffmpeg for the
// attempt sequences real ffmpeg cannot be made to produce on this machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "app/core/cancel.hpp"
#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/frame_decoding_internal.hpp"
#include "tests/fixtures/fake_ffmpeg.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::bgmi;
using trovik::core::CancelEvent;
using trovik::core::EngineError;
using trovik::testing::child_processes;
using trovik::testing::FakeFfmpeg;
using trovik::testing::ScratchDir;

namespace {

// Turns a throw into text that can be compared. An EngineError gives its message, and a call that
// returns gives the marker "(no error)", so a missing failure shows up as a readable mismatch. Any
// other exception type passes through and fails the test by itself.
std::string engine_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "(no error)";
}

// rfind with position 0 can match only at the very start, so the text is not searched any further.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// 3 s at 30 fps, 320x180: top half red, bottom half blue.
class RealClip : public ::testing::Test {
 protected:
  // Encodes the clip once for the whole suite, as the tests only read it. What changes during a
  // test is kept in environment_ instead.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("frame-clips");
    path_ = (*dir_ / "red_blue.mp4").string();
    auto r = trovik::core::Subprocess::run(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "color=c=red:s=320x180:r=30:d=3,drawbox=x=0:y=90:w=320:h=90:color=blue:t=fill", "-c:v", "libx264",
         "-pix_fmt", "yuv420p", path_});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static ScratchDir* dir_;
  static std::string path_;
  // GoogleTest builds a new fixture object for each test, so what one test's decodes teach the
  // environment does not reach the next, unlike the static clip above.
  trovik::services::EngineEnvironment environment_;
};
ScratchDir* RealClip::dir_ = nullptr;
std::string RealClip::path_;

// Checks one pixel in the middle of each half, away from the colour edge: at 320x180 these are
// rows 45 and 135 of column 160. The limits of 40 and 200 leave room for the loss of H.264 and the
// YUV conversion. The ASSERTs leave only this helper, not the test that called it.
void expect_red_over_blue(const cv::Mat& frame) {
  ASSERT_EQ(frame.type(), CV_8UC3);
  // The frame has to be one unbroken block of packed rows.
  ASSERT_TRUE(frame.isContinuous());
  cv::Vec3b top = frame.at<cv::Vec3b>(frame.rows / 4, frame.cols / 2);
  cv::Vec3b bottom = frame.at<cv::Vec3b>(frame.rows * 3 / 4, frame.cols / 2);
  EXPECT_LT(top[0], 40);
  EXPECT_GT(top[2], 200);  // red is the third byte
  EXPECT_GT(bottom[0], 200);
  EXPECT_LT(bottom[2], 40);
}

}  // namespace

TEST_F(RealClip, StreamSamplesTheWholeVideoAtTheAnalysisSize) {
  // The first size is the clip's own, the second makes the decoder scale. The colours must hold in
  // both.
  for (auto [w, h] : {std::pair{320, 180}, std::pair{160, 90}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    FrameStream stream = _open_frame_stream(path_, 4.0, w, h, environment_);
    // Three bytes a pixel: 172800 for 320x180 and 43200 for 160x90.
    EXPECT_EQ(stream.frame_bytes, static_cast<size_t>(w * h * 3));
    EXPECT_EQ(child_processes().size(), 1u);
    ASSERT_EQ(stream.first_frame.cols, w);
    ASSERT_EQ(stream.first_frame.rows, h);
    expect_red_over_blue(stream.first_frame);
    // Starts at one because opening the stream has already taken the first frame out of the pipe.
    int frames = 1;
    // An empty Mat marks the end of the stream.
    for (cv::Mat f = stream.read_frame(); !f.empty(); f = stream.read_frame()) {
      ++frames;
      expect_red_over_blue(f);
    }
    EXPECT_EQ(frames, 12);  // 3 s at 4 frames per second
    CancelEvent cancel;
    // The event is not set here, so a failed decoder would throw; no throw means that the decoder
    // ended well.
    EXPECT_NO_THROW(_finish_frame_stream(stream, cancel));
    EXPECT_TRUE(child_processes().empty());
  }
}

TEST_F(RealClip, WindowsInsideAndNearTheEnd) {
  struct Case {
    double start;
    // A window of 2.25 s at 4 frames per second asks for 9 frames. From 0.5 s it ends at 2.75 s,
    // inside the clip; from 2.0 s only 1 s of video is left, which gives 4.
    size_t frames;
  } cases[] = {{0.5, 9}, {2.0, 4}};  // near the end: fewer frames than asked, not an error
  for (auto c : cases) {
    SCOPED_TRACE(c.start);
    CancelEvent cancel;
    auto frames = _decode_frame_window(path_, c.start, 2.25, 4.0, 9, 320, 180, cancel, environment_);
    ASSERT_EQ(frames.size(), c.frames);
    for (const auto& f : frames) {
      EXPECT_EQ(f.total() * f.elemSize(), 172800u);
      expect_red_over_blue(f);
    }
  }
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(RealClip, WindowPastTheEndFails) {
  CancelEvent cancel;
  // The start lies 7 s beyond the end of the clip, so not one frame comes out. That is an error,
  // while a window that is merely cut short is not.
  std::string message = engine_error([&] { _decode_frame_window(path_, 10.0, 2.25, 4.0, 9, 320, 180, cancel, environment_); });
  EXPECT_TRUE(starts_with(message, "FFmpeg could not verify a BGMI event window: ")) << message;
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(RealClip, CancelMidStreamStopsTheDecoderWithoutError) {
  // At 30 frames per second the 90 frames come to about 15.5 MB, so the decoder blocks on its full
  // pipe and is still alive when the cancel comes.
  FrameStream stream = _open_frame_stream(path_, 30.0, 320, 180, environment_);
  ASSERT_FALSE(stream.read_frame().empty());
  ASSERT_EQ(child_processes().size(), 1u);  // still decoding: 90 frames do not fit in the pipe
  CancelEvent cancel;
  // Set before finishing: the decoder is then stopped halfway, and its exit status must not be
  // reported as a failure.
  cancel.set();
  EXPECT_NO_THROW(_finish_frame_stream(stream, cancel));
  EXPECT_TRUE(child_processes().empty());
}

TEST(FrameDecodingE2E, FileThatIsNotAVideoFailsBothUses) {
  ScratchDir dir;
  auto path = (dir / "notes.txt").string();
  trovik::testing::write_text(path, "not a video\n");
  CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  std::string open = engine_error([&] { _open_frame_stream(path, 4.0, 320, 180, environment); });
  EXPECT_TRUE(starts_with(open, "FFmpeg could not sample the gameplay video: ")) << open;
  // "no decoded frames" is the text used when no attempt wrote anything to its error output. Its
  // absence shows that the message carries what ffmpeg itself said.
  EXPECT_EQ(open.find("no decoded frames"), std::string::npos) << open;
  std::string window = engine_error([&] { _decode_frame_window(path, 0.0, 2.25, 4.0, 9, 320, 180, cancel, environment); });
  EXPECT_TRUE(starts_with(window, "FFmpeg could not verify a BGMI event window: ")) << window;
  EXPECT_TRUE(child_processes().empty());
}

// ---- with the fake decoder (8x6 frames of 144 bytes) ----

namespace {
constexpr int W = 8, H = 6;
constexpr long long FRAME = W * H * 3;
// The fake decoder never reads its input, but every attempt opens the source (a regular file)
// and hands it over as descriptor 3, the path its command line names.
const std::string SRC = [] {
  // Static, so that the directory object outlives this initializer; SRC is only a path into it.
  static ScratchDir dir("fake-source");
  const auto path = dir / "source.mp4";
  trovik::testing::write_text(path, "a regular file\n");
  return path.string();
}();
// Expected command lines are built with this path, not with SRC, because the decoder is given the
// open descriptor.
const std::string CHILD = trovik::core::CHILD_SOURCE_PATH;

// The size is compared first, so an empty Mat fails before it is reshaped. reshape(1) lays the
// three colour bytes out as one channel, which countNonZero requires, and the mask then counts
// every byte that differs from the value.
bool all_bytes(const cv::Mat& frame, int value) {
  return frame.rows == H && frame.cols == W && cv::countNonZero(frame.reshape(1) != value) == 0;
}
}  // namespace

// The fake decoder's attempt sequences start from an environment that has not yet seen a GPU
// attempt fail for want of CUDA.
class FakeDecoderTest : public ::testing::Test {
 protected:
  // New for each test. An environment that had already found CUDA missing would skip the GPU
  // attempt, and the expected call lists would no longer match.
  trovik::services::EngineEnvironment environment_;
};
// These subclasses add nothing but a suite name for the test reports and filters.
class FrameStreamFakeDecoder : public FakeDecoderTest {};
class FrameWindowFakeDecoder : public FakeDecoderTest {};
class FrameDecodingFakeDecoder : public FakeDecoderTest {};

TEST_F(FrameStreamFakeDecoder, GpuWithoutFrameFallsBackToCpu) {
  FakeFfmpeg fake;
  fake.stderr_text("GPU", "Cannot load libcuda.so.1\n").exit_code("GPU", 1);
  // Three frames: opening takes one, two reads take the others, and the next read finds the end.
  fake.bytes("CPU", 3 * FRAME).fill("CPU", 7);
  FrameStream stream = _open_frame_stream(SRC, 4.0, W, H, environment_);
  EXPECT_EQ(stream.kind, "CPU");
  EXPECT_TRUE(all_bytes(stream.first_frame, 7));
  EXPECT_TRUE(all_bytes(stream.read_frame(), 7));
  EXPECT_TRUE(all_bytes(stream.read_frame(), 7));
  EXPECT_TRUE(stream.read_frame().empty());
  CancelEvent cancel;
  EXPECT_NO_THROW(_finish_frame_stream(stream, cancel));
  // The attempts differ only in the last argument, true for the GPU, which is tried first.
  EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{_stream_command(CHILD, 4.0, W, H, true),
                                                                  _stream_command(CHILD, 4.0, W, H, false)}));
  EXPECT_TRUE(child_processes().empty());
}

// When both attempts fail, the message takes the GPU's error text if there is any, then the CPU's,
// then a fixed phrase. The stream and the window are held to the same rule.
TEST_F(FrameStreamFakeDecoder, FirstNonEmptyErrorTextOfTheAttempts) {
  struct Case {
    std::string gpu_err;
    long long gpu_bytes;
    std::string cpu_err;
    long long cpu_bytes;
    std::string detail;
  };
  // In order: both silent gives the fixed phrase; both speaking gives the GPU's text, trimmed; a
  // GPU text of blanks alone counts as empty, so the CPU's is used; a GPU frame one byte short
  // (143 of 144) is no frame, and the CPU's 400 characters are cut to 300.
  const Case cases[] = {
      {"", 0, "", 0, "no decoded frames"},
      {"gpu broke\n", 0, "cpu broke", 0, "gpu broke"},
      {" \n ", 0, "cpu broke", FRAME / 2, "cpu broke"},  // half a frame is no frame
      {"", FRAME - 1, std::string(400, 'x'), 0, std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    {
      FakeFfmpeg fake;
      fake.stderr_text("GPU", c.gpu_err).bytes("GPU", c.gpu_bytes).exit_code("GPU", 1);
      fake.stderr_text("CPU", c.cpu_err).bytes("CPU", c.cpu_bytes).exit_code("CPU", 1);
      EXPECT_EQ(engine_error([&] { _open_frame_stream(SRC, 4.0, W, H, environment_); }),
                "FFmpeg could not sample the gameplay video: " + c.detail);
    }
    {
      FakeFfmpeg fake;  // the same texts with exit status 0 and no full frame: still a failure
      fake.stderr_text("GPU", c.gpu_err).bytes("GPU", c.gpu_bytes);
      fake.stderr_text("CPU", c.cpu_err).bytes("CPU", c.cpu_bytes);
      CancelEvent cancel;
      EXPECT_EQ(engine_error([&] { _decode_frame_window(SRC, 0.0, 2.25, 4.0, 9, W, H, cancel, environment_); }),
                "FFmpeg could not verify a BGMI event window: " + c.detail);
      // One GPU and one CPU attempt. The environment is shared by all the cases, so this also
      // shows that none of these texts turned the GPU off.
      EXPECT_EQ(fake.calls().size(), 2u);
    }
  }
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(FrameStreamFakeDecoder, GpuStreamFailingLaterIsNotRetriedOnCpu) {
  FakeFfmpeg fake;
  // 360 bytes: two whole frames of 144 and half of a third.
  fake.bytes("GPU", 2 * FRAME + FRAME / 2).fill("GPU", 9).exit_code("GPU", 1);
  // The leading newline is trimmed before the text is cut to 500 characters, so all 500 are the
  // letter e.
  fake.stderr_text("GPU", "\n" + std::string(600, 'e'));
  fake.bytes("CPU", 10 * FRAME);
  FrameStream stream = _open_frame_stream(SRC, 4.0, W, H, environment_);
  // One full frame is enough to settle on the GPU. Starting again on the CPU later would hand the
  // caller frames it already has, so a late failure is reported when the stream is finished.
  EXPECT_EQ(stream.kind, "GPU");
  EXPECT_TRUE(all_bytes(stream.read_frame(), 9));
  EXPECT_TRUE(stream.read_frame().empty());  // the partial third frame is dropped
  CancelEvent cancel;
  EXPECT_EQ(engine_error([&] { _finish_frame_stream(stream, cancel); }),
            "FFmpeg video sampling failed: " + std::string(500, 'e'));
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(FrameStreamFakeDecoder, NonZeroExitOfACancelledScanIsNoError) {
  FakeFfmpeg fake;
  // The same kind of exit that makes the previous test throw; here only the cancel differs.
  fake.bytes("GPU", FRAME).exit_code("GPU", 1).stderr_text("GPU", "interrupted");
  FrameStream stream = _open_frame_stream(SRC, 4.0, W, H, environment_);
  CancelEvent cancel;
  cancel.set();
  EXPECT_NO_THROW(_finish_frame_stream(stream, cancel));
}

// A cancel that comes while the decoder starts cuts its first read short: the stream ends without
// an error and without a second attempt, so the job ends cancelled, not failed.
TEST_F(FrameStreamFakeDecoder, ACancelWhileTheDecoderStartsIsNoFailure) {
  FakeFfmpeg fake;
  fake.bytes("GPU", -1).bytes("CPU", -1);  // frames for as long as anyone reads
  CancelEvent cancel;
  cancel.set();
  FrameStream stream;
  EXPECT_NO_THROW(stream = _open_frame_stream(SRC, 4.0, W, H, environment_, &cancel));
  // No process is handed back, so there is nothing left to finish or stop.
  EXPECT_FALSE(stream.process);
  EXPECT_LE(fake.calls().size(), 1u);  // the first may be stopped before it says anything
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(FrameWindowFakeDecoder, FewerFramesWithStatusZeroAreReturned) {
  FakeFfmpeg fake;
  // Five of the nine frames asked for. With exit status 0 this is taken as the end of the video,
  // and the CPU is not tried.
  fake.bytes("GPU", 5 * FRAME).fill("GPU", 3);
  CancelEvent cancel;
  auto frames = _decode_frame_window(SRC, 12.5, 2.25, 4.0, 9, W, H, cancel, environment_);
  ASSERT_EQ(frames.size(), 5u);
  for (const auto& f : frames) EXPECT_TRUE(all_bytes(f, 3));
  EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{_window_command(CHILD, 12.5, 2.25, 4.0, 9, W, H, true)}));
}

TEST_F(FrameWindowFakeDecoder, GpuFramesOfAFailedAttemptAreDropped) {
  FakeFfmpeg fake;
  // The fill values differ so that a GPU frame left in the result would show in its bytes as well
  // as in the count, which would be 12 instead of 9.
  fake.bytes("GPU", 3 * FRAME).fill("GPU", 1).exit_code("GPU", 1).stderr_text("GPU", "hw decoder lost");
  fake.bytes("CPU", 9 * FRAME).fill("CPU", 200);
  CancelEvent cancel;
  auto frames = _decode_frame_window(SRC, 1.0, 2.25, 4.0, 9, W, H, cancel, environment_);
  ASSERT_EQ(frames.size(), 9u);
  for (const auto& f : frames) EXPECT_TRUE(all_bytes(f, 200));
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], _window_command(CHILD, 1.0, 2.25, 4.0, 9, W, H, false));
}

TEST_F(FrameWindowFakeDecoder, CancelWhileReadingReturnsNothingWithoutACpuAttempt) {
  FakeFfmpeg fake;
  fake.bytes("GPU", -1);  // frames without end
  fake.bytes("CPU", 9 * FRAME);
  CancelEvent cancel;
  // The cancel has to come from another thread, because the decode call below blocks this one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.set();
  });
  // A billion frames are asked for so that neither the count nor the endless decoder can end the
  // read; only the cancel can.
  auto frames = _decode_frame_window(SRC, 0.0, 2.25, 4.0, 1'000'000'000, W, H, cancel, environment_);
  // Joined before the thread object is destroyed, since destroying a joinable std::thread ends the
  // program.
  canceller.join();
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_TRUE(child_processes().empty());
}

TEST_F(FrameDecodingFakeDecoder, EmptyAnalysisSizeFailsWithoutStartingADecoder) {
  FakeFfmpeg fake;
  CancelEvent cancel;
  // A width of 0 makes a frame of zero bytes. It is refused with the same message prefix as a
  // failed decoder, so callers have one kind of error to handle.
  EXPECT_TRUE(starts_with(engine_error([&] { _open_frame_stream(SRC, 4.0, 0, 2, environment_); }),
                          "FFmpeg could not sample the gameplay video: "));
  EXPECT_TRUE(starts_with(engine_error([&] { _decode_frame_window(SRC, 0.0, 2.25, 4.0, 9, 0, 2, cancel, environment_); }),
                          "FFmpeg could not verify a BGMI event window: "));
  EXPECT_TRUE(fake.calls().empty());
}

// A GPU attempt that finds no CUDA library at all is not repeated with the same environment; one
// that fails for another reason is.
TEST_F(FrameDecodingFakeDecoder, MissingCudaLibrarySendsLaterDecodesStraightToTheCpu) {
  CancelEvent cancel;
  {
    FakeFfmpeg fake;
    fake.stderr_text("GPU", "hw decoder lost").exit_code("GPU", 1);
    fake.bytes("CPU", 9 * FRAME);
    EXPECT_EQ(_decode_frame_window(SRC, 1.0, 2.25, 4.0, 9, W, H, cancel, environment_).size(), 9u);
    EXPECT_EQ(_decode_frame_window(SRC, 5.0, 2.25, 4.0, 9, W, H, cancel, environment_).size(), 9u);
    EXPECT_EQ(fake.calls().size(), 4u);  // GPU, CPU, GPU, CPU
    EXPECT_FALSE(environment_.cuda_decoding_unloadable());
  }
  FakeFfmpeg fake;
  // Unlike "hw decoder lost" above, this output says that CUDA cannot be loaded at all, which
  // another try would not change.
  fake.stderr_text("GPU", "[AVHWDeviceContext @ 0x55] Cannot load libcuda.so.1\n"
                          "[AVHWDeviceContext @ 0x55] Could not dynamically load CUDA\n")
      .exit_code("GPU", 1);
  fake.bytes("CPU", 9 * FRAME);
  EXPECT_EQ(_decode_frame_window(SRC, 1.0, 2.25, 4.0, 9, W, H, cancel, environment_).size(), 9u);
  EXPECT_TRUE(environment_.cuda_decoding_unloadable());
  EXPECT_EQ(_decode_frame_window(SRC, 5.0, 2.25, 4.0, 9, W, H, cancel, environment_).size(), 9u);
  // The window decode learned it and the stream obeys it: both read the same environment.
  FrameStream stream = _open_frame_stream(SRC, 4.0, W, H, environment_);
  EXPECT_EQ(stream.kind, "CPU");
  // Eight of the nine frames are still unread and no cancel is set, yet finishing must not throw.
  _finish_frame_stream(stream, cancel);
  EXPECT_EQ(fake.calls(), (std::vector<std::vector<std::string>>{
                              _window_command(CHILD, 1.0, 2.25, 4.0, 9, W, H, true),
                              _window_command(CHILD, 1.0, 2.25, 4.0, 9, W, H, false),
                              _window_command(CHILD, 5.0, 2.25, 4.0, 9, W, H, false),
                              _stream_command(CHILD, 4.0, W, H, false)}));
  // What an environment learned is its own: a decoder given another one still tries the GPU.
  trovik::services::EngineEnvironment other;
  // The fake still fails its GPU attempt, so this decode adds two calls, GPU then CPU, to the four
  // above.
  EXPECT_EQ(_decode_frame_window(SRC, 1.0, 2.25, 4.0, 9, W, H, cancel, other).size(), 9u);
  EXPECT_EQ(fake.calls().size(), 6u);
  EXPECT_EQ(fake.calls()[4], _window_command(CHILD, 1.0, 2.25, 4.0, 9, W, H, true));
  EXPECT_TRUE(child_processes().empty());
}

// A decoder that fails leaves the last lines of its error output in the service's log.
TEST_F(FrameDecodingFakeDecoder, FailedDecoderLogsTheLastLinesOfItsErrorOutput) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, so it has to be taken out again before the
  // test ends.
  trovik::core::log::set_sink([&](const std::string& line) { lines.push_back(line); });
  {
    FakeFfmpeg fake;
    fake.stderr_text("GPU", "hw decoder lost\n").exit_code("GPU", 1);
    // Five lines, one of them blank. The blank one is dropped and the last three are kept, joined
    // by " | ", so "first" falls away.
    fake.stderr_text("CPU", "first\nsecond\n\nthird\nfourth: moov atom not found\n").exit_code("CPU", 1);
    CancelEvent cancel;
    // The error names only the GPU's text, as the first that is not empty, while the log below has
    // a line for each failed attempt.
    EXPECT_TRUE(starts_with(engine_error([&] { _decode_frame_window(SRC, 0.0, 2.25, 4.0, 9, W, H, cancel, environment_); }),
                            "FFmpeg could not verify a BGMI event window: hw decoder lost"));
  }
  trovik::core::log::set_sink({});
  // Both the level and the text must be in the same log line.
  auto logged = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("WARNING") != std::string::npos && l.find(text) != std::string::npos;
    });
  };
  // Matching from the exit status onwards pins "second" as the first line kept.
  EXPECT_TRUE(logged("exit status 1): second | third | fourth: moov atom not found"));
  EXPECT_TRUE(logged("exit status 1): hw decoder lost"));
  EXPECT_FALSE(logged("first"));
}
