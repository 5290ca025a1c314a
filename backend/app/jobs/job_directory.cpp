/*
 * Creates and claims job directories, using a lock on a marker file to show that a process still
 * owns one. create makes the directory and locks its marker; claim_abandoned takes the same lock
 * on an existing marker without waiting. In both cases the returned object owns the descriptor,
 * and its destructor closes it.
 */
#include "app/jobs/job_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace trovik::jobs {

namespace fs = std::filesystem;

std::shared_ptr<JobDirectory> JobDirectory::create(const fs::path& dir) {
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
  // Unlike create_directories, mkdir fails when the directory exists, so two jobs never share one.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + dir.string());
  }
  const fs::path marker = dir / JOB_MARKER;
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close and remove_all may overwrite errno.
    int e = errno;
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    throw std::system_error(e, std::generic_category(), "Cannot create " + marker.string());
  }
  return std::shared_ptr<JobDirectory>(new JobDirectory(dir, fd));
}

JobDirectory::~JobDirectory() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::shared_ptr<JobDirectory> claim_abandoned(const fs::path& dir) {
  int fd = ::open((dir / JOB_MARKER).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;  // not made by this service
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;  // a running service holds it
  }
  return std::shared_ptr<JobDirectory>(new JobDirectory(dir, fd));
}

}  // namespace trovik::jobs
