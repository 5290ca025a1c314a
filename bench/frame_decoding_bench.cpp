// The per-frame cost of reading 1280x720 packed BGR frames from a decoder's pipe.
//
// BM_ReadFrameFromPipe: the child is this program itself, writing frames from memory as fast
// as the pipe takes them, so the figure is the reader's own cost (CPU time of this process).
// BM_ReadExactCopy: the same through the byte-string reader, for comparison.
// BM_FfmpegTestsrcFrames: a real ffmpeg child producing testsrc frames (real time per frame).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/frame_decoding_internal.hpp"

using namespace trovik::bgmi;

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 720;

std::string self_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Child mode: write frames to stdout until the reader goes away.
int write_frames() {
  std::vector<char> frame(_frame_bytes(WIDTH, HEIGHT));
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 31);
  for (;;) {
    size_t done = 0;
    while (done < frame.size()) {
      ssize_t n = ::write(1, frame.data() + done, frame.size() - done);
      if (n <= 0) return 0;
      done += static_cast<size_t>(n);
    }
  }
}

FrameStream stream_from(const std::vector<std::string>& argv) {
  FrameStream stream;
  stream.process = std::make_unique<trovik::core::Subprocess>(argv);
  stream.width = WIDTH;
  stream.height = HEIGHT;
  stream.frame_bytes = _frame_bytes(WIDTH, HEIGHT);
  return stream;
}

void BM_ReadFrameFromPipe(benchmark::State& state) {
  FrameStream stream = stream_from({self_path(), "--write-frames"});
  for (auto _ : state) {
    cv::Mat frame = stream.read_frame();
    if (frame.empty()) state.SkipWithError("stream ended");
    benchmark::DoNotOptimize(frame.data);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.frame_bytes));
}
BENCHMARK(BM_ReadFrameFromPipe)->Unit(benchmark::kMicrosecond);

void BM_ReadExactCopy(benchmark::State& state) {
  FrameStream stream = stream_from({self_path(), "--write-frames"});
  for (auto _ : state) {
    std::string bytes = stream.process->read_exact(stream.frame_bytes);
    cv::Mat frame(HEIGHT, WIDTH, CV_8UC3);
    std::memcpy(frame.data, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(frame.data);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.frame_bytes));
}
BENCHMARK(BM_ReadExactCopy)->Unit(benchmark::kMicrosecond);

void BM_FfmpegTestsrcFrames(benchmark::State& state) {
  FrameStream stream = stream_from({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                    "testsrc=s=1280x720:r=30", "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"});
  for (auto _ : state) {
    cv::Mat frame = stream.read_frame();
    if (frame.empty()) state.SkipWithError("ffmpeg ended");
    benchmark::DoNotOptimize(frame.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FfmpegTestsrcFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--write-frames") == 0) return write_frames();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
