/*
 * Checks the steps between a source video's size and the raw frames read back from ffmpeg. The
 * early tests compare pure results with exact values: the reduced frame size, the bytes such a
 * frame takes, the filter text and the two argument vectors that embed that text. The last test
 * starts a child process and reads its output in pieces. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/frame_decoding_internal.hpp"
#include "tests/fixtures/fake_ffmpeg.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::bgmi;

// Sources wider than 1280 shrink to 1280 and keep their shape, and both sides come out even. For
// 2340x1080 the height is 1080 * 1280 / 2340 = 590.77, half of that rounds to 295, and doubling
// gives 590. A height never drops below 2 here, while a width of 1 becomes 0.
TEST(AnalysisGeometry, Table) {
  struct Case {
    int sw, sh, w, h;
  } cases[] = {
      {1920, 1080, 1280, 720}, {2400, 1080, 1280, 576}, {2340, 1080, 1280, 590},
      {1280, 721, 1280, 720},  // 360.5 rounds to even
      {1280, 723, 1280, 724},  // 361.5 rounds to even
      {1279, 720, 1278, 720},  {1080, 1920, 1080, 1920}, {2, 1, 2, 2},
      {320, 180, 320, 180},    {1, 1, 0, 2},  // too narrow: an empty frame
  };
  for (auto c : cases) {
    EXPECT_EQ(_analysis_geometry(c.sw, c.sh), std::make_pair(c.w, c.h)) << c.sw << "x" << c.sh;
  }
}

// Three bytes per pixel and no row padding: 1280 * 720 * 3 = 2764800. A zero width gives zero
// bytes.
TEST(FrameBytes, PackedBgrWithoutPadding) {
  EXPECT_EQ(_frame_bytes(1280, 720), 2764800u);
  EXPECT_EQ(_frame_bytes(2, 2), 12u);
  EXPECT_EQ(_frame_bytes(0, 2), 0u);
}

TEST(DecoderCommands, FilterTexts) {
  EXPECT_EQ(_frame_filter(4.0, 1280, 720, false), "fps=4,scale=1280:720:flags=fast_bilinear,format=bgr24");
  // The CUDA chain scales in GPU memory, so hwdownload has to come before the conversion to bgr24,
  // with nv12 as the format in between.
  EXPECT_EQ(_frame_filter(4.0, 1280, 720, true), "fps=4,scale_cuda=1280:720,hwdownload,format=nv12,format=bgr24");
  // The rate is written without surplus digits: 29.97002997 becomes 29.97 and 4.0 becomes 4.
  EXPECT_EQ(_frame_filter(29.97002997, 640, 360, false), "fps=29.97,scale=640:360:flags=fast_bilinear,format=bgr24");
  EXPECT_EQ(_frame_filter(0.5, 2, 2, false), "fps=0.5,scale=2:2:flags=fast_bilinear,format=bgr24");
}

TEST(DecoderCommands, StreamArgumentVectors) {
  EXPECT_EQ(_stream_command("/v/in.mp4", 4.0, 1280, 720, false),
            (std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", "/v/in.mp4",
                                      "-an", "-vf", "fps=4,scale=1280:720:flags=fast_bilinear,format=bgr24", "-f",
                                      "rawvideo", "-pix_fmt", "bgr24", "pipe:1"}));
  EXPECT_EQ(_stream_command("/v/in.mp4", 4.0, 1280, 720, true),
            (std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-hwaccel", "cuda",
                                      "-hwaccel_output_format", "cuda", "-i", "/v/in.mp4", "-an", "-vf",
                                      "fps=4,scale_cuda=1280:720,hwdownload,format=nv12,format=bgr24", "-f",
                                      "rawvideo", "-pix_fmt", "bgr24", "pipe:1"}));
}

// The seek stands before -i, which makes it an input option. Nine frames match the length, 2.25 s
// * 4 fps, and a start of zero still writes -ss.
TEST(DecoderCommands, WindowArgumentVectors) {
  EXPECT_EQ(_window_command("/v/in.mp4", 12.5, 2.25, 4.0, 9, 1280, 576, false),
            (std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "12.500000",
                                      "-i", "/v/in.mp4", "-an", "-t", "2.250000", "-vf",
                                      "fps=4,scale=1280:576:flags=fast_bilinear,format=bgr24", "-frames:v", "9", "-f",
                                      "rawvideo", "-pix_fmt", "bgr24", "pipe:1"}));
  EXPECT_EQ(_window_command("/v/in.mp4", 0.0, 2.25, 4.0, 9, 1280, 576, true),
            (std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "0.000000",
                                      "-hwaccel", "cuda", "-hwaccel_output_format", "cuda", "-i", "/v/in.mp4", "-an",
                                      "-t", "2.250000", "-vf",
                                      "fps=4,scale_cuda=1280:576,hwdownload,format=nv12,format=bgr24", "-frames:v",
                                      "9", "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"}));
}

TEST(ReadExact, CollectsUntilSizeOrEndOfStream) {
  trovik::testing::FakeFfmpeg fake;
  fake.bytes("CPU", 10).fill("CPU", 'a');
  trovik::core::Subprocess child({"ffmpeg"});
  // Asking for zero bytes consumes nothing, so the ten bytes then arrive as 4, 4 and 2.
  EXPECT_EQ(child.read_exact(0), "");
  EXPECT_EQ(child.read_exact(4), "aaaa");
  EXPECT_EQ(child.read_exact(4), "aaaa");
  EXPECT_EQ(child.read_exact(4), "aa");  // short only at the end
  EXPECT_EQ(child.read_exact(4), "");
  EXPECT_EQ(child.wait(), 0);
}
