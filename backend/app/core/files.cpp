/*
 * Replaces files so that a reader of the target finds the old content or the new, and recognises
 * the temporary names involved. The name built in write_file_atomic and the pattern read in
 * atomic_temporary_writer are one format and must change together. The other helpers compare
 * paths, probe a directory by making a file in it, and take extensions from names.
 */
#include "app/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/core/text.hpp"

namespace trovik::core {

void remove_quietly(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void write_all(int fd, std::string_view data, const std::string& context) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal that came before any byte was written is no failure: the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), context);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void write_file_atomic(const std::filesystem::path& target, const std::string& text) {
  namespace fs = std::filesystem;
  static std::atomic<unsigned long> counter{0};
  const std::string context = "Cannot write " + target.string();
  // The temporary file sits in the target's own directory because a rename cannot cross file
  // systems. Process id and counter keep concurrent writers apart, as in ".a.json.812-3.tmp" for
  // a.json.
  fs::path tmp = target.parent_path() /
                 ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), context);
  // Armed only once the open has succeeded: if O_EXCL refuses an existing name, that file is not
  // ours to remove.
  TempFileGuard guard(tmp);
  try {
    write_all(fd, text, context);
    // A full disk may only show when the data reaches it (delayed allocation, network file
    // systems): flush, and take close's own verdict too.
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), context);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), context);
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) throw std::system_error(ec, context);
  // The temporary name is gone after the rename, so the guard has nothing left to remove.
  guard.release();
}

std::optional<long> atomic_temporary_writer(std::string_view name, std::string_view target) {
  const std::string head = "." + std::string(target) + ".";
  constexpr std::string_view tail = ".tmp";
  // The length test comes first, so that head and tail cannot overlap and at least one character
  // lies between them.
  if (target.empty() || name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
      name.substr(name.size() - tail.size()) != tail) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(head.size(), name.size() - head.size() - tail.size());
  auto dash = middle.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view pid = middle.substr(0, dash), count = middle.substr(dash + 1);
  auto digits = [](std::string_view text) {
    // Eighteen digits fit a 64-bit long, so std::stol below does not go out of range.
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid) || !digits(count) || pid.front() == '0') return std::nullopt;
  return std::stol(std::string(pid));
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {}, sb {};
  bool a_exists = ::stat(a.c_str(), &sa) == 0;
  bool b_exists = ::stat(b.c_str(), &sb) == 0;
  if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (a_exists || b_exists) return false;
  std::error_code ec_a, ec_b;
  auto resolved_a = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ec_a);
  auto resolved_b = std::filesystem::weakly_canonical(std::filesystem::absolute(b), ec_b);
  if (ec_a || ec_b) return std::filesystem::absolute(a).lexically_normal() == std::filesystem::absolute(b).lexically_normal();
  return resolved_a == resolved_b;
}

std::error_code probe_writable_directory(const std::filesystem::path& dir) {
  // mkstemp writes the chosen name over the X's, so the string must be mutable and afterwards
  // names the file to unlink.
  std::string name = ((dir.empty() ? std::filesystem::path(".") : dir) / ".trovik-write-probe-XXXXXX").string();
  int fd = ::mkstemp(name.data());
  if (fd < 0) return {errno, std::generic_category()};
  ::close(fd);
  ::unlink(name.c_str());
  return {};
}

std::string video_extension(const std::string& name) {
  auto slash = name.find_last_of('/');
  std::string component = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = component.rfind('.');
  // "clips.d/A.MP4" gives ".mp4"; ".mp4" and "clip." give nothing.
  if (dot == std::string::npos || dot == 0 || dot + 1 == component.size()) return {};
  return to_lower_ascii(component.substr(dot));
}

}  // namespace trovik::core
