#pragma once
// File helpers: quiet removal and a guard that removes a temporary file on every path.
#include <filesystem>
#include <string>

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

// The extension of a file name as the service understands it: from the last "." of the final
// component, when that "." is neither its first nor its last character; lower-cased. Empty when
// there is none.
std::string video_extension(const std::string& name);

}  // namespace trovik::core
