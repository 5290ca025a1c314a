#pragma once
// Frames sampled from a video by an ffmpeg child, scaled to the analysis geometry, as packed BGR.
// Internal to the engine: for its own files and its tests and benchmarks.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/core/cancel.hpp"
#include "app/core/source_file.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/engine_environment.hpp"

namespace trovik::bgmi {

// Opens the source for a reader inside this process (OpenCV reads source.proc_path()). A file
// that is not a regular file is refused with core::SourceFileError; any other failure to open
// it throws SourceUnreadable(before, after).
core::SourceFile _open_source(const std::string& source_path, const std::string& before, const std::string& after);

// (analysis width, analysis height) for a source of at least 1x1.
std::pair<int, int> _analysis_geometry(int source_width, int source_height);

struct FrameStream {
  std::unique_ptr<core::Subprocess> process;
  size_t frame_bytes = 0;
  int width = 0;
  int height = 0;
  std::string kind;    // "GPU" or "CPU"
  cv::Mat first_frame; // CV_8UC3, owns its buffer

  // Reads the next frame into a Mat that owns its buffer; an empty Mat at the end of the
  // stream (a short read also ends it).
  cv::Mat read_frame();
};

// Every attempt opens the source afresh (core::SourceFile: a file that is no longer a regular
// file is refused then, with core::SourceFileError) and hands it to the child as descriptor 3;
// reads and waits on the child honour cancel_event when one is given. A GPU attempt that finds
// CUDA cannot be loaded says so in the environment; from then on only the CPU command is started.
// Throws SourceUnreadable "FFmpeg could not sample the gameplay video: {detail}".
FrameStream _open_frame_stream(const std::string& source_path, double fps, int width, int height,
                               services::EngineEnvironment& environment,
                               const core::CancelEvent* cancel_event = nullptr);
// Throws core::EngineError "FFmpeg video sampling failed: {detail}".
void _finish_frame_stream(FrameStream& stream, const core::CancelEvent& cancel_event);
// Up to frame_count frames; empty when cancelled.
// Throws core::EngineError "FFmpeg could not verify a BGMI event window: {detail}".
std::vector<cv::Mat> _decode_frame_window(const std::string& source_path, double start_time,
                                          double window_seconds, double fps, int frame_count,
                                          int width, int height, const core::CancelEvent& cancel_event,
                                          services::EngineEnvironment& environment);

// Bytes of one packed BGR frame of the analysis geometry (0 for an empty geometry).
size_t _frame_bytes(int width, int height);
// The -vf text of an attempt: scaling on the CUDA device (gpu) or on the CPU.
std::string _frame_filter(double fps, int width, int height, bool gpu);
// The coarse-scan decoder: the whole video at fps, packed BGR on stdout.
std::vector<std::string> _stream_command(const std::string& source_path, double fps, int width, int height,
                                         bool gpu);
// One verification window: an input seek to start_time, then at most frame_count frames.
std::vector<std::string> _window_command(const std::string& source_path, double start_time,
                                         double window_seconds, double fps, int frame_count, int width,
                                         int height, bool gpu);

}  // namespace trovik::bgmi
