// Verification windows answered from the coarse scan's frames, against real ffmpeg: wherever the
// frame timeline says that a window decoder would deliver the scan's own samples, the window that
// ffmpeg really decodes is the same bytes; where it says no, ffmpeg's window can differ; and a
// whole analysis gives the same document, kill-feed readings included, with and without the
// shortcut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <utility>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "app/core/cancel.hpp"
#include "app/core/log.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/event_verification_internal.hpp"
#include "app/services/bgmi_highlights/frame_decoding_internal.hpp"
#include "app/services/bgmi_highlights/frame_timeline_internal.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"
#include "app/services/bgmi_highlights/pipeline_internal.hpp"
#include "tests/fixtures/progress_recorder.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using namespace trovik::bgmi;
using trovik::core::CancelEvent;
using trovik::testing::ScratchDir;
namespace fs = std::filesystem;

namespace {

constexpr int WIDTH = 192;
constexpr int HEIGHT = 108;

// A moving test picture (every frame differs) with B-frames and a keyframe every `gop` frames.
fs::path make_clip(const ScratchDir& dir, const std::string& name, const std::string& rate, int gop) {
  const fs::path path = dir / name;
  auto r = trovik::core::Subprocess::run(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc2=s=" + std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + ":r=" + rate + ":d=5", "-c:v",
       "libx264", "-bf", "2", "-g", std::to_string(gop), "-pix_fmt", "yuv420p", path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return path;
}

std::vector<cv::Mat> scan_frames(const fs::path& clip) {
  CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  FrameStream stream = _open_frame_stream(clip.string(), 4.0, WIDTH, HEIGHT, environment, &cancel);
  std::vector<cv::Mat> frames{stream.first_frame};
  for (cv::Mat f = stream.read_frame(); !f.empty(); f = stream.read_frame()) frames.push_back(f);
  _finish_frame_stream(stream, cancel);
  return frames;
}

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

struct Tally {
  int matched = 0;     // windows the timeline hands to the scan (each checked byte for byte)
  int unmatched = 0;   // windows it leaves to their decoder
  int differing = 0;   // of those, windows whose decoded frames are not the scan's
};

Tally check_every_grid_window(const fs::path& clip) {
  const auto scan = scan_frames(clip);
  const FrameTimeline timeline = _read_frame_timeline(clip.string(), [] { return false; });
  EXPECT_TRUE(timeline.usable);
  Tally tally;
  CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  for (size_t first = 0; first + 9 <= scan.size(); ++first) {
    const double start = static_cast<double>(first) * 0.25;
    SCOPED_TRACE("window from " + std::to_string(start) + " s");
    const auto match = _scan_window_match(timeline, start, 4.0, 9, scan.size());
    const auto window = _decode_frame_window(clip.string(), start, 2.25, 4.0, 9, WIDTH, HEIGHT, cancel, environment);
    bool same = window.size() == 9;
    for (size_t i = 0; same && i < window.size(); ++i) same = same_bytes(window[i], scan[first + i]);
    if (match) {
      ++tally.matched;
      EXPECT_EQ(*match, first);
      EXPECT_TRUE(same) << "the scan's samples stood in for a window that decodes differently";
    } else {
      ++tally.unmatched;
      if (!same) ++tally.differing;
    }
  }
  return tally;
}

TEST(ScanWindows, MatchedWindowsAreTheScansBytes) {
  ScratchDir dir("scan-windows");
  {
    // Keyframes on the sample grid: every window qualifies. (A keyframe that decodes before a
    // window's start but shows after it disqualifies the window, even where ffmpeg's own seek
    // would have gone further back.)
    SCOPED_TRACE("MP4, 30 fps, a keyframe every 0.5 s");
    const Tally t = check_every_grid_window(make_clip(dir, "mp4_30.mp4", "30", 15));
    EXPECT_EQ(t.unmatched, 0);
    EXPECT_GT(t.matched, 10);
  }
  {
    SCOPED_TRACE("Matroska, 25 fps, a keyframe every 2 s");
    const Tally t = check_every_grid_window(make_clip(dir, "mkv_25.mkv", "25", 50));
    EXPECT_GT(t.matched, 10);
  }
  {
    // Frames 1/3 s apart: a window that starts between two of them opens on a later frame than
    // the scan's sample there, and the timeline must see that.
    SCOPED_TRACE("MP4, 3 fps");
    const Tally t = check_every_grid_window(make_clip(dir, "mp4_3.mp4", "3", 6));
    EXPECT_GT(t.matched, 3);
    EXPECT_GT(t.differing, 0);
  }
}

// A window answered from the scan releases the frames it does not need; those its line is read
// from (the three from each time a candidate can take) must stay, or the two paths read
// different frames.
TEST(ScanWindows, AWindowKeepsTheFramesItsLineIsReadFrom) {
  std::vector<WindowFrame> frames(9);
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i].time = 10.0 + 0.25 * static_cast<double>(i);
    frames[i].rank = static_cast<double>(i);  // the last three go to the detector
  }
  WindowValues values;
  values.knock_anchor = 10.25;
  const auto keep = _frames_to_keep(frames, values);
  const auto kept = [&](size_t i) { return std::find(keep.begin(), keep.end(), i) != keep.end(); };
  for (size_t i : {1u, 2u, 3u, 6u, 7u, 8u}) EXPECT_TRUE(kept(i)) << "frame " << i;
  for (size_t i : {0u, 4u, 5u}) EXPECT_FALSE(kept(i)) << "frame " << i;
}

// A whole analysis of a gameplay clip with events: the same document whether the windows come
// from the scan or from their own decoders, and the scan really answered them.
TEST(ScanWindows, SameDocumentWithAndWithoutTheScansFrames) {
  using namespace trovik::gameplay;
  ScratchDir dir("scan-windows");
  ClipOptions options;
  options.duration = 12.0;
  // Large enough for the kill-feed line to be read, so that the comparison covers it.
  options.width = 1280;
  options.height = 720;
  Scenario scenario;
  // Kills close together: the scan verifies windows around them that the seed selection drops.
  scenario.events = {{2.1, Reason::knock}, {3.3, Reason::elimination}, {7.4, Reason::elimination}, {8.6, Reason::knock}};
  const fs::path clip = make_gameplay_clip(dir / "events.mp4", options, scenario).clip;
  const std::string model = (trovik::testing::repo_root() / "public/models/bgmi-killfeed.onnx").string();

  size_t reads = 0;  // of the last analysis
  auto analyse = [&](bool reuse, std::vector<std::string>& lines) {
    trovik::services::EngineEnvironment environment;
    environment.set_window_reuse(reuse);
    trovik::core::log::set_level(trovik::core::log::Level::debug);
    trovik::core::log::set_sink([&](const std::string& line) { lines.push_back(line); });
    trovik::testing::ProgressRecorder rec;
    CancelEvent cancel;
    const auto doc = analyze_bgmi_video(clip.string(), model, rec.callback(), cancel, environment);
    trovik::core::log::set_sink(nullptr);
    trovik::core::log::set_level(trovik::core::log::Level::info);
    reads = environment.feed_read_totals().reads;
    return doc.dump();
  };
  std::vector<std::string> with_lines, without_lines;
  const std::string with = analyse(true, with_lines);
  const size_t reads_with = reads;
  const std::string without = analyse(false, without_lines);
  EXPECT_EQ(with, without);
  // The scan verifies more windows than the seeds keep; only the kept ones are read (and frames
  // the kept windows share are read once), so the shortcut never reads more than the decoders.
  EXPECT_GT(reads_with, 0u);
  EXPECT_LE(reads_with, reads) << "windows verified during the scan but never taken were read";
  EXPECT_NE(with.find("\"knock\""), std::string::npos) << with;
  EXPECT_NE(with.find("\"killer\""), std::string::npos) << "no kill-feed line read: " << with;
  // "{taken} of {seeds} seed windows taken from the coarse scan's frames (...)"
  const auto taken = [](const std::vector<std::string>& lines) -> std::pair<int, int> {
    static const std::regex pattern("(\\d+) of (\\d+) seed windows taken from the coarse scan's frames");
    std::smatch m;
    for (const auto& l : lines)
      if (std::regex_search(l, m, pattern)) return {std::stoi(m[1]), std::stoi(m[2])};
    return {-1, -1};
  };
  const auto [reused, seeds] = taken(with_lines);
  EXPECT_GE(seeds, 2);
  EXPECT_EQ(reused, seeds);
  EXPECT_EQ(taken(without_lines).first, -1);
}

}  // namespace
