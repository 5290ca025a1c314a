#pragma once
// Synthetic BGMI gameplay clips for tests, demos and benchmarks.
//
// Frames are drawn with OpenCV (FrameRenderer) and piped as raw BGR into one ffmpeg child that
// encodes them, with the sound track (render_audio) from a raw PCM file, into the container
// named by the output's extension. The ground truth goes beside the clip as JSON.
//
//   trovik::gameplay::Scenario s;
//   s.events = {{2.0, Reason::knock}, {6.5, Reason::elimination}};
//   s.distractors = {{4.0, DistractorKind::lobby}};
//   make_gameplay_clip("/tmp/clip.mp4", {}, s);   // also writes /tmp/clip.truth.json
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/json_writer.hpp"
#include "tools/gameplay/audio_track.hpp"
#include "tools/gameplay/frame_renderer.hpp"
#include "tools/gameplay/scenario.hpp"

namespace trovik::gameplay {

inline constexpr std::array<std::string_view, 4> CODECS = {"h264", "hevc", "vp9", "mpeg4"};
inline constexpr std::array<std::string_view, 5> CONTAINERS = {"mp4", "mkv", "webm", "mov",
                                                                "avi"};

struct ClipOptions {
  int width = 640;  // even, at least 64
  int height = 360;
  double fps = 30.0;
  double duration = 10.0;  // seconds; the clip holds round(duration * fps) frames
  std::string codec = "h264";  // one of CODECS
  bool audio = true;           // false: no audio stream at all
  unsigned seed = 1;           // fixes the background, names, numbers and noise
  std::string pixel_format = "yuv420p";  // or "yuv444p" (not with mpeg4)
  double gop_seconds = 1.0;  // keyframe interval
  int video_kbps = 0;        // target bit rate; 0 encodes at a fixed quality instead
  std::string preset = "veryfast";  // libx264 / libx265 speed preset
  int crf = -1;  // h264, hevc, vp9 quality (0 best); -1 takes the codec's default (23, 28, 33)
};

struct ClipResult {
  std::filesystem::path clip;
  std::filesystem::path truth;
  int frames = 0;
  double render_seconds = 0.0;  // wall time spent drawing frames
  double total_seconds = 0.0;   // wall time of the whole call
};

// The container of an output path from its extension ("mp4" for "a/b.MP4"); throws
// std::invalid_argument when it is not one of CONTAINERS.
std::string container_of(const std::filesystem::path& output);
// Where the ground truth of a clip goes: "a/b.mp4" -> "a/b.truth.json".
std::filesystem::path truth_path_for(const std::filesystem::path& clip);
// round(duration * fps), at least 1.
int frame_count(const ClipOptions& options);
// Throws std::invalid_argument for a size, rate, codec or codec/container pair that cannot be
// made.
void validate_options(const ClipOptions& options, const std::string& container);

// The ffmpeg command that encodes raw BGR frames read from frames_path (and, with audio, mono
// s16le PCM at AUDIO_SAMPLE_RATE from pcm_path) into output_path.
std::vector<std::string> encoder_command(const ClipOptions& options, const std::string& container,
                                         const std::string& frames_path,
                                         const std::string& pcm_path,
                                         const std::string& output_path);

// The ground truth document: clip properties, display timing, events with their display
// intervals and bursts, distractors, scoped periods, all burst times, and every kill-feed line
// shown with its text, parts, style and drawing.
core::Json ground_truth(const ClipOptions& options, const Scenario& scenario,
                        const std::filesystem::path& clip);

// Renders and encodes the clip (through a hidden temporary file beside the output, renamed at
// the end) and writes its ground truth. Throws std::invalid_argument for bad options or a bad
// scenario, core::EngineError when ffmpeg fails, std::system_error for file-system failures.
ClipResult make_gameplay_clip(const std::filesystem::path& output, const ClipOptions& options,
                              const Scenario& scenario);

}  // namespace trovik::gameplay
