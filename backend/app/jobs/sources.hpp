#pragma once
// The checks of a video named by a local path: the analysis in place, the restore, recovery at
// start and the command line all take a source through them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/source_file.hpp"

namespace trovik::jobs {

inline constexpr std::uint64_t MAX_SOURCE_BYTES = 53687091200ull;  // 50 GiB, also the upload limit

// ".mp4", ".mov", ".mkv", ".webm", ".avi", ".m4v"
bool allowed_video_extension(const std::string& extension);

struct CheckedSource {
  std::filesystem::path path;  // resolved, absolute
  std::uint64_t size = 0;
  core::FileIdentity identity;  // of the file that was checked
};

// The resolved path and size of a video on the local disk: an absolute path that resolves to a
// regular, non-empty file of at most 50 GiB with a video extension. Throws core::Refusal.
CheckedSource check_local_source(const std::string& raw_path);

// A job's source opened for one use (serving, analysing, rendering, a frame): still a regular
// file and, when the job knows it, the very file the job was made from (device, inode, size,
// modification time); without one (the service's own upload), a regular file reached without a
// link. Readers then use the open file (proc_path()), never the path again.
// Throws core::Refusal (refusals::SOURCE_GONE).
core::SourceFile open_job_source(const std::string& path, const std::optional<core::FileIdentity>& identity);

}  // namespace trovik::jobs
