#include "app/core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
  fs::path tmp = target.parent_path() /
                 ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), context);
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
  guard.release();
}

std::string video_extension(const std::string& name) {
  auto slash = name.find_last_of('/');
  std::string component = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = component.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == component.size()) return {};
  return to_lower_ascii(component.substr(dot));
}

}  // namespace trovik::core
