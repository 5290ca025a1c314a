#pragma once
// Cached preview stills of the source video.
#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace trovik::bgmi
