// Which verification windows the coarse scan's frames can stand in for, from frame timestamps
// alone: a table of timelines and window starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/bgmi_highlights/frame_timeline_internal.hpp"

using trovik::bgmi::_scan_window_match;
using trovik::bgmi::FrameTimeline;

namespace {

constexpr std::int64_t TICKS = 512;  // one frame at 30 fps in MP4's 1/15360 time base

// 10 s at 30 fps, a keyframe every second that decodes two frames before it shows (B-frames).
FrameTimeline mp4_30fps() {
  FrameTimeline t;
  t.usable = true;
  t.tb_num = 1;
  t.tb_den = 15360;
  for (std::int64_t k = 0; k < 300; ++k) {
    t.frames.push_back(k * TICKS);
    if (k % 30 == 0) t.keyframes.emplace_back(k * TICKS - 2 * TICKS, k * TICKS);
  }
  return t;
}

struct Case {
  std::string name;
  std::function<void(FrameTimeline&)> change;
  double start;
  std::size_t scan_samples;
  // Index of the scan sample that the window starts on, or nullopt when the window can't be taken
  // from the scan.
  std::optional<std::size_t> first;
};

TEST(ScanWindowMatch, Table) {
  // At 4 samples per second a start of 2.0 s is sample 8, while 2.1 s would be sample 8.4 and has
  // no match. The window needs 9 samples: from 31 they end exactly at 40, from 32 they would need
  // 41.
  const std::vector<Case> cases = {
      {"on the grid", nullptr, 2.0, 40, 8},
      {"at the very start", nullptr, 0.0, 40, 0},
      {"a quarter past, between keyframes", nullptr, 2.25, 40, 9},
      {"off the grid", nullptr, 2.1, 40, std::nullopt},
      {"the last samples of the scan", nullptr, 7.75, 40, 31},
      {"running past the scan's last sample", nullptr, 8.0, 40, std::nullopt},
      {"an unusable timeline", [](FrameTimeline& t) { t.usable = false; }, 2.0, 40, std::nullopt},
      {"a keyframe that decodes before the start but shows after it",
       [](FrameTimeline& t) {
         t.keyframes = {{-2 * TICKS, 0}, {74 * TICKS, 76 * TICKS}};  // shows at 2.533 s
       },
       2.5, 40, std::nullopt},
      {"the same keyframe before a later window",
       [](FrameTimeline& t) { t.keyframes = {{-2 * TICKS, 0}, {74 * TICKS, 76 * TICKS}}; }, 3.0, 40, 12},
      {"no keyframe at or before the start",
       [](FrameTimeline& t) { t.keyframes = {{88 * TICKS, 90 * TICKS}}; }, 2.0, 40, std::nullopt},
      {"video that starts later than the container (first sample on slot 1)",
       [](FrameTimeline& t) {
         // The first frame at 0.3 s falls on slot 1.2, which rounds to 1. Sample numbers and slots
         // then no longer agree, so the match is refused.
         for (auto& f : t.frames) f += 9 * TICKS;  // 0.3 s
         for (auto& k : t.keyframes) k = {k.first + 9 * TICKS, k.second + 9 * TICKS};
       },
       2.0, 40, std::nullopt},
      {"a container start time the decoders shift away",
       [](FrameTimeline& t) {
         // 500000 microseconds are 15 frames at 30 fps, the same shift as the timestamps get, so
         // the two cancel and the answer is 8 as in the unshifted case.
         t.start_us = 500000;
         for (auto& f : t.frames) f += 15 * TICKS;
         for (auto& k : t.keyframes) k = {k.first + 15 * TICKS, k.second + 15 * TICKS};
       },
       2.0, 40, 8},
      {"no frame within half a slot after the start",
       [](FrameTimeline& t) {
         // Half a slot is 0.125 s, or 3.75 frames. Here the next frame after 2.0 s is number 66,
         // at 2.2 s, which is too late; in the next case it is number 63, at 2.1 s, which is near
         // enough.
         std::erase_if(t.frames, [](std::int64_t f) { return f >= 60 * TICKS && f < 66 * TICKS; });
       },
       2.0, 40, std::nullopt},
      {"a gap that ends within half a slot after the start",
       [](FrameTimeline& t) {
         std::erase_if(t.frames, [](std::int64_t f) { return f >= 58 * TICKS && f < 63 * TICKS; });
       },
       2.0, 40, 8},
      {"a time base in which the start is no whole tick",
       [](FrameTimeline& t) {
         // In ticks of 1/30 s a start of 0.25 s is 7.5 ticks and is refused although it lies on
         // the sample grid; 0.5 s is tick 15 and passes. The divisions are exact because all the
         // times are multiples of TICKS.
         t.tb_den = 30;
         for (auto& f : t.frames) f /= TICKS;
         for (auto& k : t.keyframes) k = {k.first / TICKS, k.second / TICKS};
       },
       0.25, 40, std::nullopt},
      {"the same time base on a whole tick",
       [](FrameTimeline& t) {
         t.tb_den = 30;
         for (auto& f : t.frames) f /= TICKS;
         for (auto& k : t.keyframes) k = {k.first / TICKS, k.second / TICKS};
       },
       0.5, 40, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameTimeline t = mp4_30fps();
    // A case with nullptr holds an empty function, and calling that would throw.
    if (c.change) c.change(t);
    EXPECT_EQ(_scan_window_match(t, c.start, 4.0, 9, c.scan_samples), c.first);
  }
}

TEST(ScanWindowMatch, OnlyWholeRatesAndRealWindows) {
  const FrameTimeline t = mp4_30fps();
  // One argument is spoiled at a time: a fractional rate, a window of no frames, a start before
  // zero that is still on the grid (slot -1), and a timeline without frames.
  EXPECT_EQ(_scan_window_match(t, 2.0, 2.5, 9, 40), std::nullopt);
  EXPECT_EQ(_scan_window_match(t, 2.0, 4.0, 0, 40), std::nullopt);
  EXPECT_EQ(_scan_window_match(t, -0.25, 4.0, 9, 40), std::nullopt);
  EXPECT_EQ(_scan_window_match(FrameTimeline{}, 2.0, 4.0, 9, 40), std::nullopt);
}

}  // namespace
