/*
 * Turns a path into an owned descriptor of a regular file, together with the identity read from
 * that descriptor. Both ways of opening go through the same order: look at the path, open it
 * without blocking, check the descriptor, then clear O_NONBLOCK. One takes any path, while the
 * other walks down from a base directory one component at a time. The reading functions work on
 * the resulting descriptor under a byte limit, and the object closes it when destroyed.
 */
#include "app/core/source_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#include <utility>

namespace trovik::core {

namespace {

// Folds the modification time into one nanosecond count, so 2 s and 5 ns become 2000000005. The
// cast comes before the multiplication so that it is done in 64 bits.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uintmax_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

[[noreturn]] void fail(int error) {
  throw SourceFileError(std::string("Cannot open the video source: ") + std::strerror(error) + ".", error);
}

}  // namespace

SourceFile SourceFile::open(const std::string& path) {
  // c_str() ends at the first NUL, so a path holding one would otherwise open the shorter name
  // before it.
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
    // Saved before close(), which may overwrite errno.
    int error = errno;
    ::close(fd);
    fail(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw SourceFileError(NOT_A_REGULAR_SOURCE, 0);
  }
  // F_SETFL replaces the whole set of status flags, so they are read first and only O_NONBLOCK is
  // taken out.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int error = errno;
    ::close(fd);
    fail(error);
  }
  // By now st holds the result of fstat, so the identity belongs to the open descriptor and not to
  // whatever the path named earlier.
  return SourceFile(fd, identity_of(st));
}

namespace {

// Why a file of the service cannot be read back; closes the directory it was opened in.
[[noreturn]] void work_file_fails(const std::string& name, int error, int dir) {
  if (dir >= 0) ::close(dir);
  // Error 0 stands for a file that is not regular, and ENXIO from open is reported the same way.
  // ELOOP and ENOTDIR keep their number.
  if (error == 0 || error == ELOOP || error == ENOTDIR || error == ENXIO) {
    throw SourceFileError(name + " is not a file of the service", error == ENXIO ? 0 : error);
  }
  throw SourceFileError("Cannot open " + name + ": " + std::strerror(error), error);
}

}  // namespace

SourceFile SourceFile::open_work_file(const std::filesystem::path& base, const std::filesystem::path& relative) {
  const std::string name = relative.string();
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    // Empty and "." parts change nothing: "job//./clip.mp4" gives "job" and "clip.mp4".
    if (part.empty() || part == ".") continue;
    // Refused before anything is opened, since ".." or an absolute part would leave base.
    if (part == ".." || part.has_root_directory() || part.has_root_name()) work_file_fails(name, ENOENT, -1);
    parts.push_back(part.string());
  }
  if (parts.empty()) work_file_fails(name, ENOENT, -1);
  // Without O_NOFOLLOW, base itself may be a symbolic link; only what lies below it may not.
  int dir = ::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) work_file_fails(name, errno, -1);
  // Stops before the last part: for "job/out/clip.mp4" it opens "job", then "out" relative to it.
  // One directory descriptor is held at a time.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) work_file_fails(name, errno, dir);
    ::close(dir);
    dir = next;
  }
  // Looked at first, so a device node is never opened; the descriptor is checked again below.
  struct stat st {};
  if (::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) work_file_fails(name, errno, dir);
  if (!S_ISREG(st.st_mode)) work_file_fails(name, 0, dir);
  int fd;
  do {
    fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) work_file_fails(name, errno, dir);
  ::close(dir);
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    work_file_fails(name, error, -1);
  }
  int flags = S_ISREG(st.st_mode) ? ::fcntl(fd, F_GETFL) : -1;
  if (!S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // 0 marks a file that is not regular; otherwise errno comes from the failed fcntl.
    int error = S_ISREG(st.st_mode) ? errno : 0;
    ::close(fd);
    work_file_fails(name, error, -1);
  }
  return SourceFile(fd, identity_of(st));
}

std::string read_all(const SourceFile& file, std::size_t max_bytes, const std::string& name) {
  auto too_large = [&] { return std::length_error(name + " is larger than " + std::to_string(max_bytes) + " bytes"); };
  if (file.size() > max_bytes) throw too_large();
  // The size may change after the look: the read itself stops within a buffer of the limit.
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SourceFileError("Cannot read " + name + ": " + std::strerror(errno), errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each append, so text exceeds the limit by at most one buffer before this
    // throws. Exactly max_bytes is accepted.
    if (text.size() > max_bytes) throw too_large();
  }
}

std::string read_work_file(const std::filesystem::path& base, const std::filesystem::path& relative,
                           std::size_t max_bytes) {
  // The temporary SourceFile lives until read_all returns or throws, then closes its descriptor.
  return read_all(SourceFile::open_work_file(base, relative), max_bytes, relative.string());
}

// Leaves -1 in the source, so its destructor closes nothing and the descriptor keeps a single
// owner.
SourceFile::SourceFile(SourceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(std::exchange(other.identity_, FileIdentity{})) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and then keep its number.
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

// The path is usable only while this object holds the descriptor.
std::string SourceFile::proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace trovik::core
