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

}  // namespace trovik::montage
