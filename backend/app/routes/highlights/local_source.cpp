#include "app/routes/highlights/local_source.hpp"

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/source_file.hpp"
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
  // The file is opened, not only looked at: what is checked is what a reader would get, and a
  // FIFO or a device never blocks the check.
  std::uint64_t size = 0;
  try {
    size = core::SourceFile::open(path).size();
  } catch (const core::SourceFileError& e) {
    if (e.not_regular()) throw InvalidInput(422, "The selected gameplay source is not a file.");
    throw InvalidInput(404, missing);
  }
  if (!allowed_video_extension(core::video_extension(path))) {
    throw InvalidInput(415, "Select an MP4, MOV, MKV, WebM, AVI, or M4V gameplay video.");
  }
  if (size == 0) throw InvalidInput(422, "The selected gameplay video is empty.");
  if (size > MAX_UPLOAD_BYTES) throw InvalidInput(413, "The gameplay video exceeds the 50 GB local file limit.");
  return {std::filesystem::path(path), size};
}

}  // namespace trovik::highlights
