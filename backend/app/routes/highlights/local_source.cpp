#include "app/routes/highlights/local_source.hpp"

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/routes/highlights/settings.hpp"

namespace trovik::highlights {

bool allowed_video_extension(const std::string& extension) {
  static const std::array<const char*, 6> allowed = {".mp4", ".mov", ".mkv", ".webm", ".avi", ".m4v"};
  for (const char* a : allowed)
    if (extension == a) return true;
  return false;
}

std::pair<std::filesystem::path, std::uint64_t> _validated_local_source(const std::string& raw_path) {
  using core::InvalidInput;
  if (raw_path.empty() || raw_path[0] != '/') throw InvalidInput(422, "The gameplay path must be absolute.");
  const char* missing = "The selected gameplay file no longer exists.";
  // A path with a NUL byte cannot name a file.
  if (raw_path.find('\0') != std::string::npos) throw InvalidInput(404, missing);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(raw_path.c_str(), nullptr), &std::free);
  if (!resolved) throw InvalidInput(404, missing);
  std::string path(resolved.get());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw InvalidInput(404, missing);
  if (!S_ISREG(st.st_mode)) throw InvalidInput(422, "The selected gameplay source is not a file.");
  if (!allowed_video_extension(core::video_extension(path))) {
    throw InvalidInput(415, "Select an MP4, MOV, MKV, WebM, AVI, or M4V gameplay video.");
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) throw InvalidInput(422, "The selected gameplay video is empty.");
  if (size > MAX_UPLOAD_BYTES) throw InvalidInput(413, "The gameplay video exceeds the 50 GB local file limit.");
  return {std::filesystem::path(path), size};
}

}  // namespace trovik::highlights
