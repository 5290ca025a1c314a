#pragma once
// Parts of the preview-still extraction, for the engine's own files and its tests.
#include <filesystem>
#include <string>
#include <vector>

namespace trovik::bgmi {

// ".{output stem}-{thread id}.tmp.jpg" beside the output; the id keeps concurrent writers of
// the same frame apart.
std::filesystem::path _preview_temp_path(const std::filesystem::path& output_path, long thread_id);
// The ffmpeg command; input is the path ffmpeg reads (core::CHILD_SOURCE_PATH for an opened
// source).
std::vector<std::string> _preview_command(const std::string& input, double time_value,
                                          const std::filesystem::path& temp_path);

// The ffmpeg fallback of a strip: one input per time, each scaled to tile_width, side by side.
std::vector<std::string> _strip_command(const std::string& input, const std::vector<double>& times, int tile_width,
                                        const std::filesystem::path& temp_path);

}  // namespace trovik::bgmi
