#pragma once
// File helpers: quiet removal, a guard that removes a temporary file on every path, and
// writing a whole file through a temporary name and a rename.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// The writer's process id when `name` is exactly a temporary name write_file_atomic makes for a
// target named `target` ("." + target + "." + pid + "-" + n + ".tmp"); no value for any other name.
std::optional<long> atomic_temporary_writer(std::string_view name, std::string_view target);

// True when both paths name the same file. Two that exist compare by device and inode, symlinks
// followed (a hard link or a symlink is the file it leads to); two that do not exist yet
// compare by their resolved directory and name; one that exists is never one that does not.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether files can be made in a directory, found by creating and removing a hidden temporary
// file there (mode bits alone say nothing to root, nor about a read-only mount). Empty when
// they can; otherwise the system's reason.
std::error_code probe_writable_directory(const std::filesystem::path& dir);

// The extension of a file name as the service understands it: from the last "." of the final
// component, when that "." is neither its first nor its last character; lower-cased. Empty when
// there is none.
std::string video_extension(const std::string& name);

}  // namespace trovik::core
