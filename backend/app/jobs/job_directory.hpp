#pragma once
// Job directories made by this service. Each holds a marker file that the process which has the
// job registered keeps locked (flock) for as long as it is registered, finished or not. At start
// the sweep removes a job directory only when it carries the marker, has no analysis.json, and
// its lock is free: never a directory this service did not make, nor one that a running service
// (this one or another on the same work root) still holds; and a finished job is taken back only
// when its lock can be taken, so two running services never serve (and write) one job.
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
  friend std::shared_ptr<JobDirectory> claim_finished(const std::filesystem::path& dir);
  std::filesystem::path path_;
  int fd_;
};

// For the sweep at start: true when the directory carries the marker and no process holds its
// lock. The lock is then held by the returned object until it goes, so nobody can claim the
// directory while it is removed.
std::shared_ptr<JobDirectory> claim_abandoned(const std::filesystem::path& dir);

// For taking a finished job (one with analysis.json) back at start: its claim, locked for the
// job's life, or nullptr when a running service holds it. A directory written by an older
// version without a marker gets one, so the next service sees the claim.
std::shared_ptr<JobDirectory> claim_finished(const std::filesystem::path& dir);

// Removes a deleted job's directory, ignoring every error. The marker goes after everything else,
// so that a directory which still has its analysis.json is never one without a claim.
void remove_job_directory(const std::filesystem::path& dir) noexcept;

}  // namespace trovik::jobs
