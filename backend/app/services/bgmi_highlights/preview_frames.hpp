#pragma once
// Cached preview stills of the source video.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/errors.hpp"

namespace trovik::bgmi {

inline constexpr std::chrono::milliseconds PREVIEW_TIMEOUT{30000};

// The extraction stopped because its cancel event was set (the job is going away).
class FrameExtractionCancelled : public core::EngineError {
 public:
  FrameExtractionCancelled() : core::EngineError("Candidate-frame extraction was cancelled.") {}
};

struct FrameOptions {
  core::CancelEventPtr cancel{};  // stops ffmpeg at once; the call then throws FrameExtractionCancelled
  std::chrono::milliseconds time_limit = PREVIEW_TIMEOUT;
  std::string log_label{};  // names the request in the console line of a failure, e.g. "Job 1234…"
};

// Writes one JPEG frame of the source at time_value (negative times seek to 0) to output_path
// through a temporary file and an atomic rename, and returns output_path. A non-empty file
// already at output_path is returned as it is. The source is opened (core::SourceFile) when
// ffmpeg is about to run, and ffmpeg reads that open file, so a source swapped for a FIFO or a
// device is refused at once. Failures: core::EngineError with the user-facing message
// (core::SourceFileError for the source); std::filesystem::filesystem_error when the directory
// cannot be made or the rename fails; std::system_error when ffmpeg cannot be started. A failed
// ffmpeg run writes the last lines of its error output to the console log.
std::filesystem::path extract_candidate_frame(const std::filesystem::path& source_path, double time_value,
                                              const std::filesystem::path& output_path,
                                              const FrameOptions& options = {});

class PreviewDecoders;

struct PreviewFrame {
  double time = 0.0;
  std::filesystem::path output;
};

// Writes each frame as extract_candidate_frame does (same picture, same JPEG settings, a cached
// file kept), decoded in-process by one of the key's decoders walking the frames in the order
// given (ascending times decode on instead of seeking). A source the in-process decoder cannot
// open or decode is handed to the ffmpeg child (one console line says so). Throws as
// extract_candidate_frame; options.time_limit bounds the in-process part as a whole.
void make_preview_frames(PreviewDecoders& decoders, const std::string& key, const std::filesystem::path& source_path,
                         const std::vector<PreviewFrame>& frames, const FrameOptions& options = {});

// One JPEG with a row of tiles STRIP_TILE_WIDTH pixels wide (height even, aspect kept), the
// frames at `times` (at least 2, ascending) chosen as for make_preview_frames. The ffmpeg
// fallback writes its temporary file into scratch_dir.
std::string make_preview_strip(PreviewDecoders& decoders, const std::string& key,
                               const std::filesystem::path& source_path, const std::vector<double>& times,
                               const std::filesystem::path& scratch_dir, const FrameOptions& options = {});

}  // namespace trovik::bgmi
