#pragma once
// The analysis engine's entry point: a video file in, an analysis result document out.
#include <cstddef>
#include <string>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/progress.hpp"
#include "app/services/bgmi_highlights/source_errors.hpp"

namespace trovik::bgmi {

// Returns the result document (or the three-key document of a cancelled run). Throws
// core::EngineError (or a runtime/system error) with the message of the failure.
core::Json analyze_bgmi_video(const std::string& source_path, const std::string& model_path,
                              const core::ProgressCallback& progress, const core::CancelEvent& cancel_event);

// Seed windows are verified on this many threads at once (one per core, at most this many); the
// outcomes are still taken in seed order.
inline constexpr size_t MAX_VERIFICATION_WORKERS = 4;
size_t _verification_workers();

// Whether seed windows that the coarse scan's frames can answer are verified from them during the
// scan (on by default; tests turn it off to compare with windows decoded one by one).
bool _scan_window_reuse_enabled();
void _set_scan_window_reuse(bool enabled);

}  // namespace trovik::bgmi
