// Preview stills decoded in-process, checked against the ffmpeg child they replace, on a generated
// H.264 clip with B-frames and a keyframe every 2 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/preview_decoder.hpp"
#include "app/services/bgmi_highlights/preview_frames.hpp"
#include "tests/e2e/montage_media.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

namespace fs = std::filesystem;
namespace media = trovik::testing::media;
namespace bgmi = trovik::bgmi;

namespace {

struct Gray {
  int width = 0, height = 0;
  std::string pixels;
};

Gray gray(const fs::path& jpeg) {
  Gray g;
  auto probe = trovik::core::Subprocess::run({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                                              "csv=p=0", jpeg.string()});
  if (std::sscanf(probe.out.c_str(), "%d,%d", &g.width, &g.height) != 2) return g;
  g.pixels = trovik::core::Subprocess::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", jpeg.string(), "-f",
                                            "rawvideo", "-pix_fmt", "gray", "pipe:1"})
                 .out;
  return g;
}

struct Difference {
  double mean = 1e9;
  double far_share = 1.0;  // share of pixels more than 32 levels apart
};

Difference compare(const Gray& a, const Gray& b) {
  Difference d;
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return d;
  double sum = 0;
  std::size_t far = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    int diff = std::abs(static_cast<unsigned char>(a.pixels[i]) - static_cast<unsigned char>(b.pixels[i]));
    sum += diff;
    far += diff > 32 ? 1 : 0;
  }
  d.mean = sum / static_cast<double>(a.pixels.size());
  d.far_share = static_cast<double>(far) / static_cast<double>(a.pixels.size());
  return d;
}

class PreviewDecoderE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new trovik::testing::ScratchDir("preview-decoder");
    source_ = dir_->path() / "source.mp4";
    // B-frames (veryfast keeps them), a keyframe every 60 frames, and an audio track.
    media::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=8", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000:d=8", "-c:v", "libx264", "-preset", "veryfast", "-g",
                       "60", "-keyint_min", "60", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
                       "-shortest", source_.string()});
  }
  static void TearDownTestSuite() { delete dir_; }
  static trovik::testing::ScratchDir* dir_;
  static fs::path source_;
};
trovik::testing::ScratchDir* PreviewDecoderE2E::dir_ = nullptr;
fs::path PreviewDecoderE2E::source_;

// The descriptors of this process that name the file.
int open_descriptors_of(const fs::path& file) {
  int count = 0;
  std::error_code ec;
  const fs::path target = fs::canonical(file);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    fs::path linked = fs::read_symlink(entry.path(), link_error);
    if (!link_error && linked == target) ++count;
  }
  return count;
}

}  // namespace

TEST_F(PreviewDecoderE2E, TheSameFrameAsTheFfmpegChildAtEveryKindOfTime) {
  struct Case {
    const char* name;
    double time;
  } cases[] = {
      {"start", 0.0},
      {"between keyframes", 3.1},
      {"exactly on a frame time", 2.5},
      {"exactly on a keyframe", 4.0},
      {"just after a frame time", 1.0 + 0.5 / 30.0},
      {"near the end", 7.9},
      {"past the end, clamped 0.05 s before it", 7.95},
      {"a negative offset", -2.0},
  };
  bgmi::PreviewDecoders decoders;
  // Walked in this order: far jumps seek, close ones decode on; both must give the child's frame.
  for (const auto& k : cases) {
    fs::path ours = dir_->path() / "ours" / (std::string(k.name) + ".jpg");
    fs::path child = dir_->path() / "child" / (std::string(k.name) + ".jpg");
    bgmi::make_preview_frames(decoders, "job", source_, {{k.time, ours}});
    bgmi::extract_candidate_frame(source_, k.time, child);
    Gray a = gray(ours), b = gray(child);
    EXPECT_EQ(a.width, 1600) << k.name;
    EXPECT_EQ(a.height, 900) << k.name;
    EXPECT_EQ(a.width, b.width) << k.name;
    EXPECT_EQ(a.height, b.height) << k.name;
    Difference d = compare(a, b);
    EXPECT_LT(d.mean, 1.0) << k.name;
    EXPECT_LT(d.far_share, 0.001) << k.name;
  }
  // The comparison tells neighbouring frames apart: the child's next frame is not "the same".
  fs::path ours = dir_->path() / "ours" / "between keyframes.jpg";
  fs::path next = dir_->path() / "child" / "next.jpg";
  bgmi::extract_candidate_frame(source_, 3.1 + 1.0 / 30.0, next);
  EXPECT_GT(compare(gray(ours), gray(next)).far_share, 0.001);
}

TEST_F(PreviewDecoderE2E, CloseTimesDecodeOnAndFarOrEarlierTimesSeek) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bgmi::PreviewDecoder decoder(trovik::core::SourceFile::open(source_.string()));
  struct Step {
    double time;
    std::uint64_t seeks, continued;
  } steps[] = {
      {1.0, 1, 0},  // the first frame always seeks
      {1.2, 1, 1},  // shortly after: decode on
      {1.2, 1, 2},  // the same frame again
      {1.7, 1, 3},  // still before the next keyframe (2 s)
      {2.9, 2, 3},  // past a keyframe: decoding from it is shorter
      {0.5, 3, 3},  // backward
      {6.5, 4, 3},  // far ahead
  };
  std::string previous;
  for (const auto& s : steps) {
    std::string jpeg = decoder.jpeg_at(s.time, 320, nullptr, deadline);
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8") << s.time;
    EXPECT_EQ(decoder.counters().seeks, s.seeks) << s.time;
    EXPECT_EQ(decoder.counters().continued, s.continued) << s.time;
  }
}

TEST_F(PreviewDecoderE2E, AStripIsOneRowOfTilesAndAClosedKeyLeavesNoDescriptor) {
  bgmi::PreviewDecoders decoders;
  const int before = open_descriptors_of(source_);
  std::string sheet = bgmi::make_preview_strip(decoders, "job", source_, {1.0, 1.5, 2.0, 2.5, 3.0}, dir_->path());
  fs::path file = dir_->path() / "strip.jpg";
  trovik::testing::write_text(file, sheet);
  Gray g = gray(file);
  EXPECT_EQ(g.width, 5 * 320);
  EXPECT_EQ(g.height, 180);
  // The decoder stays open for the next request of the job...
  EXPECT_EQ(decoders.open_count("job"), 1u);
  EXPECT_GT(open_descriptors_of(source_), before);
  // ...until the job goes.
  decoders.close("job");
  EXPECT_EQ(decoders.open_count(), 0u);
  EXPECT_EQ(open_descriptors_of(source_), before);
}

TEST_F(PreviewDecoderE2E, DecodersAreBoundedAndIdleOnesClose) {
  // Idle long enough that none closes while the loop runs, even in an instrumented build.
  bgmi::PreviewDecoders decoders({.per_key = 2, .total = 3, .idle = std::chrono::seconds(5)});
  for (int job = 0; job < 10; ++job) {
    fs::path out = dir_->path() / ("bounded-" + std::to_string(job)) / "frame.jpg";
    bgmi::make_preview_frames(decoders, "job-" + std::to_string(job), source_, {{1.0 + job * 0.5, out}});
    EXPECT_LE(decoders.open_count(), 3u);
  }
  EXPECT_EQ(decoders.open_count(), 3u);
  EXPECT_TRUE(trovik::testing::eventually([&] { return decoders.open_count() == 0; }));
}
