// Preview stills made by the real ffmpeg from a generated clip.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/services/bgmi_highlights/preview_frames.hpp"
#include "tests/e2e/montage_media.hpp"
#include "tests/fixtures/test_support.hpp"

namespace fs = std::filesystem;
namespace media = trovik::testing::media;

namespace {

// The tests here make small clips with ffmpeg, have extract_candidate_frame write a still from
// them, and read the still back as its size and one centre pixel. The clips turn from red to green
// at 1 s, so the colour of that pixel tells which side of the cut the still came from. read_jpeg
// fills an Image through separate ffprobe and ffmpeg runs. The pixel is in red, green, blue order,
// not OpenCV's usual blue first, so centre[0] is red.
struct Image {
  int width = 0, height = 0;
  cv::Vec3b centre;
};

// A still that can't be probed comes back with zero width and height, so the caller's size checks
// fail rather than this helper throwing.
Image read_jpeg(const fs::path& file) {
  auto probe = trovik::core::Subprocess::run({"ffprobe", "-v", "error", "-show_entries", "stream=width,height",
                                              "-of", "csv=p=0", file.string()});
  Image image;
  if (std::sscanf(probe.out.c_str(), "%d,%d", &image.width, &image.height) != 2) return image;
  // Converting to rgb24 before the crop matters: with subsampled chroma, crop rounds sizes and
  // offsets to whole chroma blocks, which a single pixel does not fill. A 1600x900 still is read
  // at 800,450 and yields three bytes.
  auto pixel = trovik::core::Subprocess::run(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-vf",
       "format=rgb24,crop=1:1:" + std::to_string(image.width / 2) + ":" + std::to_string(image.height / 2), "-f",
       "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  if (pixel.out.size() == 3)
    image.centre = cv::Vec3b(static_cast<uchar>(pixel.out[0]), static_cast<uchar>(pixel.out[1]),
                             static_cast<uchar>(pixel.out[2]));
  return image;
}

}  // namespace

TEST(PreviewFrameE2E, StillAtTheRequestedMomentScaledTo1600Wide) {
  trovik::testing::ScratchDir dir("preview-e2e");
  fs::path source = dir / "source.mp4";
  // Red for the first second, then green.
  media::make_clip(dir / "red.mp4", "color=c=red:s=320x180:r=30:d=1");
  // lime is full green (0,255,0). ffmpeg's plain green is only 128 and would miss the 180
  // threshold below.
  media::make_clip(dir / "green.mp4", "color=c=lime:s=320x180:r=30:d=2");
  media::run_ffmpeg({"-i", (dir / "red.mp4").string(), "-i", (dir / "green.mp4").string(), "-filter_complex",
                     "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]", "-c:v", "libx264", "-preset", "ultrafast",
                     source.string()});

  fs::path early = dir / "job" / "frames" / "frame-0000000000.jpg";
  fs::path late = dir / "job" / "frames" / "frame-0000002000.jpg";
  // A time before the clip must give its first frame. The job/frames folder is not made here, so
  // the call has to create it.
  EXPECT_EQ(trovik::bgmi::extract_candidate_frame(source, -4.0, early), early);
  EXPECT_EQ(trovik::bgmi::extract_candidate_frame(source, 2.0, late), late);
  Image a = read_jpeg(early), b = read_jpeg(late);
  EXPECT_EQ(a.width, 1600);
  EXPECT_EQ(a.height, 900);
  // The thresholds leave room for the colour shifts of video and JPEG compression.
  EXPECT_TRUE(a.centre[0] > 180 && a.centre[1] < 80) << "expected red at 0 s";
  EXPECT_TRUE(b.centre[1] > 180 && b.centre[0] < 80) << "expected green at 2 s";
}

// ffmpeg reads the opened source as /dev/fd/3 and must seek in it: the index of an mp4 written
// by ffmpeg lies at its end, and the other containers are sought by their own indexes.
TEST(PreviewFrameE2E, EveryContainerIsReadAndSoughtThroughTheOpenedSource) {
  trovik::testing::ScratchDir dir("preview-e2e");
  media::make_clip(dir / "red.mp4", "color=c=red:s=320x180:r=30:d=1");
  media::make_clip(dir / "green.mp4", "color=c=lime:s=320x180:r=30:d=2");
  const std::string graph = "[0:v][1:v]concat=n=2:v=1:a=0[v]";
  struct Case {
    std::string name;
    std::vector<std::string> codec;
  } cases[] = {
      {"index-at-end.mp4", {"-c:v", "libx264", "-preset", "ultrafast"}},
      {"clip.mkv", {"-c:v", "libx264", "-preset", "ultrafast"}},
      {"clip.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"}},
      {"clip.avi", {"-c:v", "mpeg4"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-i", (dir / "red.mp4").string(), "-i", (dir / "green.mp4").string(),
                                     "-filter_complex", graph, "-map", "[v]"};
    // Codec options go after the inputs and before the output path, because ffmpeg applies options
    // to the next file named.
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back((dir / c.name).string());
    media::run_ffmpeg(args);
    // Each container has its own folder, so a still from one can't pass for another's. At 2.5 s
    // the picture is 1.5 s into the green part; a still from the clip's start would be red.
    fs::path out = dir / ("frames-" + c.name) / "frame-0000002500.jpg";
    trovik::bgmi::extract_candidate_frame(dir / c.name, 2.5, out);
    Image image = read_jpeg(out);
    EXPECT_EQ(image.width, 1600) << c.name;
    EXPECT_TRUE(image.centre[1] > 180 && image.centre[0] < 80) << c.name << ": expected green at 2.5 s";
  }
}

TEST(PreviewFrameE2E, ConcurrentRequestsForOneFrameLeaveOneCompleteFile) {
  trovik::testing::ScratchDir dir("preview-e2e");
  fs::path source = dir / "source.mp4";
  media::make_clip(source, "testsrc2=s=320x180:r=30:d=3");
  fs::path out = dir / "frames" / "frame-0000001500.jpg";
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // An exception leaving a thread would end the whole test program, so its text goes into that
      // thread's own slot, which needs no lock.
      try {
        trovik::bgmi::extract_candidate_frame(source, 1.5, out);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out.parent_path())) names.push_back(e.path().filename().string());
  // Listing the folder also catches temporary files left behind by the threads that lost the race.
  EXPECT_EQ(names, (std::vector<std::string>{"frame-0000001500.jpg"}));
  EXPECT_EQ(read_jpeg(out).width, 1600);
}
