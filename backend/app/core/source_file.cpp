#include "app/core/source_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace trovik::core {

namespace {

[[noreturn]] void fail(int error) {
  throw SourceFileError(std::string("Cannot open the video source: ") + std::strerror(error) + ".", error);
}

}  // namespace

SourceFile SourceFile::open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) fail(ENOENT);
  // Looking first means a device is never opened (opening some has effects of its own); the
  // descriptor is checked again below, since the path may change in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(errno);
  if (!S_ISREG(st.st_mode)) throw SourceFileError(NOT_A_REGULAR_SOURCE, 0);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A socket swapped in since the look cannot be opened at all: say what it is.
    if (errno == ENXIO) throw SourceFileError(NOT_A_REGULAR_SOURCE, 0);
    fail(errno);
  }
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    fail(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw SourceFileError(NOT_A_REGULAR_SOURCE, 0);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int error = errno;
    ::close(fd);
    fail(error);
  }
  return SourceFile(fd, FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                     static_cast<std::uintmax_t>(st.st_size),
                                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(std::exchange(other.identity_, FileIdentity{})) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = std::exchange(other.identity_, FileIdentity{});
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SourceFile::proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace trovik::core
