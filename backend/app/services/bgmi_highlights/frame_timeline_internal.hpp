#pragma once
// The timestamps of a video's frames, read by demuxing alone (no decoding), and the test whether
// a verification window's decoder would hand over exactly the frames that the coarse scan's
// decoder already handed over.
//
// Both decoders run the same per-frame filters (scaling, conversion) after the same rate filter,
// so their frames are the same bytes whenever they pick the same source frames. The scan feeds
// the rate filter the whole video, shifted so that it starts at 0; a window seeks to a keyframe
// at or before its start, drops the frames before the start and shifts the rest so that the start
// is 0. When the start is a whole number of the rate's periods, the frame that opens the window
// falls on the window's first slot, and the keyframe the seek lands on lies at or before the
// start, the rate filter sees the same frames at the same slots (moved by a whole number of
// slots) and picks the same ones.
//
// Internal to the engine: for its own files and its tests.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trovik::bgmi {

struct FrameTimeline {
  // False when the source gives no safe answer: not an indexed container (MP4/MOV, Matroska,
  // WebM), not exactly one video stream, a frame without a timestamp or marked to be dropped,
  // repeated timestamps, keyframes out of order.
  bool usable = false;
  // The video stream's time base.
  std::int64_t tb_num = 1;
  std::int64_t tb_den = 1;
  // The container's start time in microseconds (the decoders shift every timestamp by it).
  std::int64_t start_us = 0;
  // Every frame's presentation timestamp in time-base units, ascending.
  std::vector<std::int64_t> frames;
  // Keyframes in decoding order: (decoding timestamp, presentation timestamp).
  std::vector<std::pair<std::int64_t, std::int64_t>> keyframes;
};

// Reads the source's video packets (through core::SourceFile; nothing is decoded) until the end
// or until stopped() says so. Any failure, and a stop, gives an unusable timeline: the caller then
// decodes every window itself.
FrameTimeline _read_frame_timeline(const std::string& source_path, const std::function<bool()>& stopped);

// The scan sample index of the first frame when the window decoder started at window_start
// seconds, at fps frames per second, picks exactly the scan's samples first .. first+frame_count-1
// (of scan_samples taken at the same rate); absent otherwise.
std::optional<std::size_t> _scan_window_match(const FrameTimeline& timeline, double window_start, double fps,
                                              int frame_count, std::size_t scan_samples);

}  // namespace trovik::bgmi
