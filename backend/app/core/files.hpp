#pragma once
// File helpers: quiet removal, a guard that removes a temporary file on every path, and
// writing a whole file through a temporary name and a rename.
#include <filesystem>
#include <string>
#include <string_view>

namespace trovik::core {

// Removes a file or a whole tree, ignoring every error.
void remove_quietly(const std::filesystem::path& path) noexcept;

// Removes its file when it goes out of scope, unless released.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) remove_quietly(path_);
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Writes all bytes to a descriptor (retrying short writes and EINTR). Throws std::system_error
// with errno and the given context ("Cannot write X: No space left on device").
void write_all(int fd, std::string_view data, const std::string& context);

// Writes text to a file through a hidden temporary file beside it ("." + name + a unique
// suffix), flushed to disk, then renamed over the target. Every failure throws
// std::system_error carrying the system's own reason, and leaves no temporary file.
void write_file_atomic(const std::filesystem::path& target, const std::string& text);

// The extension of a file name as the service understands it: from the last "." of the final
// component, when that "." is neither its first nor its last character; lower-cased. Empty when
// there is none.
std::string video_extension(const std::string& name);

}  // namespace trovik::core
