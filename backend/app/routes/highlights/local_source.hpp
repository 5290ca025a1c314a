#pragma once
// The check of a video named by a local path.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace trovik::highlights {

// ".mp4", ".mov", ".mkv", ".webm", ".avi", ".m4v"
bool allowed_video_extension(const std::string& extension);

// The resolved path and the size in bytes; throws core::InvalidInput with the answer.
std::pair<std::filesystem::path, std::uint64_t> _validated_local_source(const std::string& raw_path);

}  // namespace trovik::highlights
