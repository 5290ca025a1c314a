#pragma once
// The checks of a video named by a local path: the analysis in place, the restore, recovery at
// start and the command line all take a source through them.
#include <cstdint>
#include <filesystem>
#include <string>

namespace trovik::jobs {

inline constexpr std::uint64_t MAX_SOURCE_BYTES = 53687091200ull;  // 50 GiB, also the upload limit

// ".mp4", ".mov", ".mkv", ".webm", ".avi", ".m4v"
bool allowed_video_extension(const std::string& extension);

struct CheckedSource {
  std::filesystem::path path;  // resolved, absolute
  std::uint64_t size = 0;
};

// The resolved path and size of a video on the local disk: an absolute path that resolves to a
// regular, non-empty file of at most 50 GiB with a video extension. Throws core::Refusal.
CheckedSource check_local_source(const std::string& raw_path);

}  // namespace trovik::jobs
