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
// stream copy, and the list's text. The segments lie beside the list, which names them by file
// name alone, each quoted by _concat_quoted (a name with a line end throws core::EngineError);
// the join runs in the list's folder and is given the list by file name.
std::vector<std::string> _join_command(const std::filesystem::path& list,
                                       const std::optional<std::filesystem::path>& audio,
                                       const std::filesystem::path& output);
std::string _concat_list(const std::vector<std::filesystem::path>& segments);
std::string _concat_quoted(const std::string& name);

}  // namespace trovik::montage
