#pragma once
// The renderer's free helpers, for its own files and its tests.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/services/montage/renderer.hpp"

namespace trovik::montage {

// ffprobe's facts of a file (stream kinds, codec, size, durations).
OutputFacts _probe_output(const std::filesystem::path& file, core::CancelEventPtr cancel = nullptr);

// The command that joins the batches' video (a concat list) with the montage's audio by
// stream copy, and the list's text.
std::vector<std::string> _join_command(const std::filesystem::path& list,
                                       const std::optional<std::filesystem::path>& audio,
                                       const std::filesystem::path& output);
std::string _concat_list(const std::vector<std::filesystem::path>& segments);

}  // namespace trovik::montage
