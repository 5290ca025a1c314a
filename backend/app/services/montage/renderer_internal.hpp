#pragma once
// The renderer's free helpers, for its own files and its tests.
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/cancel.hpp"
#include "app/services/montage/renderer.hpp"

namespace trovik::montage {

// ffprobe's facts of a file (stream kinds, codec, size, durations).
OutputFacts _probe_output(const std::filesystem::path& file, core::CancelEventPtr cancel = nullptr);

// The normalising step of the final mix: a gain, then a true-peak limiter (4x oversampled).
std::string _loudness_filter(double gain_db);
// The integrated loudness (LUFS) in ebur128's summary; no value when there is none.
std::optional<double> _parse_integrated(const std::string& error_text);

}  // namespace trovik::montage
