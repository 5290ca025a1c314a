#include "app/jobs/sources.hpp"

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/source_file.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::jobs {

bool allowed_video_extension(const std::string& extension) {
  static const std::array<const char*, 6> allowed = {".mp4", ".mov", ".mkv", ".webm", ".avi", ".m4v"};
  for (const char* a : allowed)
    if (extension == a) return true;
  return false;
}

CheckedSource check_local_source(const std::string& raw_path) {
  using core::Refusal;
  if (raw_path.empty() || raw_path[0] != '/') throw Refusal(refusals::PATH_NOT_ABSOLUTE);
  // A path with a NUL byte cannot name a file.
  if (raw_path.find('\0') != std::string::npos) throw Refusal(refusals::SOURCE_MISSING);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(raw_path.c_str(), nullptr), &std::free);
  if (!resolved) throw Refusal(refusals::SOURCE_MISSING);
  std::string path(resolved.get());
  // The file is opened, not only looked at: what is checked is what a reader would get, and a
  // FIFO or a device never blocks the check.
  std::uint64_t size = 0;
  core::FileIdentity identity;
  try {
    identity = core::SourceFile::open(path).identity();
    size = identity.size;
  } catch (const core::SourceFileError& e) {
    if (e.not_regular()) throw Refusal(refusals::SOURCE_NOT_A_FILE);
    throw Refusal(refusals::SOURCE_MISSING);
  }
  if (!allowed_video_extension(core::video_extension(path))) throw Refusal(refusals::SOURCE_TYPE);
  if (size == 0) throw Refusal(refusals::SOURCE_EMPTY);
  if (size > MAX_SOURCE_BYTES) throw Refusal(refusals::SOURCE_TOO_LARGE);
  return {std::filesystem::path(path), size, identity};
}

core::SourceFile open_job_source(const std::string& path, const std::optional<core::FileIdentity>& identity) {
  try {
    // Without a recorded identity it is the service's own upload, in its job directory: opened as
    // every file there is, never through a link.
    const std::filesystem::path file(path);
    core::SourceFile source = identity ? core::SourceFile::open(path)
                                       : core::SourceFile::open_work_file(file.parent_path(), file.filename());
    if (identity && source.identity() != *identity) throw core::Refusal(refusals::SOURCE_GONE);
    return source;
  } catch (const core::SourceFileError&) {
    throw core::Refusal(refusals::SOURCE_GONE);
  }
}

}  // namespace trovik::jobs
