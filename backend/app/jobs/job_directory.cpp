#include "app/jobs/job_directory.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/jobs/job.hpp"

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

std::shared_ptr<JobDirectory> claim_finished(const fs::path& dir) {
  const fs::path marker = dir / JOB_MARKER;
  // Twice at most: a marker made by another service between the two opens is taken as its.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool made = false;
    int fd = ::open(marker.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0 && errno == EEXIST) continue;
      made = fd >= 0;
    }
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return nullptr;  // a running service holds it
    }
    std::error_code ec;
    if (made && !fs::exists(dir / JOB_FILE, ec)) {
      // Its marker was gone because a delete is removing it: not a job to take back.
      ::unlink(marker.c_str());
      ::close(fd);
      return nullptr;
    }
    return std::shared_ptr<JobDirectory>(new JobDirectory(dir, fd));
  }
  return nullptr;
}

void remove_job_directory(const fs::path& dir) noexcept {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == JOB_MARKER) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  ::unlink((dir / JOB_MARKER).c_str());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace trovik::jobs
