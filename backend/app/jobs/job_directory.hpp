#pragma once
// Job directories made by this service. Each holds a marker file that the process which made it
// keeps locked (flock) for as long as the job is registered and unfinished. At start the sweep
// removes a job directory only when it carries the marker, has no analysis.json, and its lock is
// free: never a directory this service did not make, nor one that a running service (this one or
// another on the same work root) still holds.
#include <filesystem>
#include <memory>

namespace trovik::jobs {

inline constexpr const char* JOB_MARKER = ".trovik-job";

class JobDirectory {
 public:
  // Makes the directory (which must not exist yet; its parents are made) with its marker, locked.
  // Throws std::system_error / std::filesystem::filesystem_error with the system's reason.
  static std::shared_ptr<JobDirectory> create(const std::filesystem::path& dir);
  ~JobDirectory();
  JobDirectory(const JobDirectory&) = delete;
  JobDirectory& operator=(const JobDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  JobDirectory(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  friend std::shared_ptr<JobDirectory> claim_abandoned(const std::filesystem::path& dir);
  std::filesystem::path path_;
  int fd_;
};

// For the sweep at start: true when the directory carries the marker and no process holds its
// lock. The lock is then held by the returned object until it goes, so nobody can claim the
// directory while it is removed.
std::shared_ptr<JobDirectory> claim_abandoned(const std::filesystem::path& dir);

}  // namespace trovik::jobs
