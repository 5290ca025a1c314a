#pragma once
// A source video opened for reading, checked at the moment of use.
//
// Opening never blocks (O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_NOCTTY, then O_NONBLOCK cleared) and
// the open descriptor is checked to be a regular file, so a FIFO, socket, device or directory
// swapped in for the source is refused instead of hanging a reader.
//
// Readers inside this process open proc_path(); a child started with
// Subprocess::Options::source reads CHILD_SOURCE_PATH. On Linux, opening either path re-opens
// exactly the inode that was checked, with an offset of its own, so readers seek freely and a
// later swap of the path changes nothing for them. ffmpeg and ffprobe 5.1 read and seek
// /dev/fd/3 like a plain file (mp4 with the index at the end, mkv, webm, avi).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/core/errors.hpp"

namespace trovik::core {

// Why a source could not be opened: errno (0 when the file is not a regular file).
class SourceFileError : public EngineError {
 public:
  SourceFileError(const std::string& message, int error) : EngineError(message), error_(error) {}
  int error() const noexcept { return error_; }
  bool not_regular() const noexcept { return error_ == 0; }

 private:
  int error_;
};

// Which file a source is: its device and inode, and its size and modification time (a file
// rewritten in place is another file too).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

class SourceFile {
 public:
  // Throws SourceFileError (an EngineError): a non-regular file gives "The video source is not a
  // regular file."; any other failure "Cannot open the video source: {the system's reason}."
  static SourceFile open(const std::string& path);
  // A file the service wrote below one of its own directories (a job directory), opened to be
  // read back or sent. As open(), and no symbolic link anywhere below `base`: every directory of
  // `relative` and the file itself are opened with O_NOFOLLOW, since the service never makes links
  // there and one would let its directory hand out another file. Throws SourceFileError: a link
  // or anything but a regular file gives "{relative} is not a file of the service" (error 0, or
  // ELOOP/ENOTDIR for a link on the way); otherwise "Cannot open {relative}: {reason}" (ENOENT
  // when it is not there).
  static SourceFile open_work_file(const std::filesystem::path& base, const std::filesystem::path& relative);

  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  int fd() const noexcept { return fd_; }
  std::uintmax_t size() const noexcept { return identity_.size; }
  // The open file's identity, as it was when it was opened.
  const FileIdentity& identity() const noexcept { return identity_; }
  // Names exactly this open file for readers inside this process (OpenCV, libavformat).
  std::string proc_path() const;  // "/proc/self/fd/N"

 private:
  SourceFile(int fd, FileIdentity identity) : fd_(fd), identity_(identity) {}
  int fd_ = -1;
  FileIdentity identity_;
};

// The path under which a child started with Subprocess::Options::source reads that file.
inline constexpr const char* CHILD_SOURCE_PATH = "/dev/fd/3";
inline constexpr int CHILD_SOURCE_FD = 3;

// The whole of an open file, read from its descriptor; std::length_error when it holds more than
// max_bytes (also when it grows past them while being read), SourceFileError when a read fails.
// `name` names the file in both messages.
std::string read_all(const SourceFile& file, std::size_t max_bytes, const std::string& name);

// The whole of a small file of the service read back through SourceFile::open_work_file (whose
// errors it throws), as read_all.
std::string read_work_file(const std::filesystem::path& base, const std::filesystem::path& relative,
                           std::size_t max_bytes);

inline constexpr const char* NOT_A_REGULAR_SOURCE = "The video source is not a regular file.";

}  // namespace trovik::core
