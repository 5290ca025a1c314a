#include "tools/gameplay/lying_container.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/subprocess.hpp"

namespace trovik::gameplay {
namespace {

void put_u32le(std::string& bytes, size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Rewrites the 32-bit field at `offset` inside the data of every chunk with this id (the data
// starts 8 bytes after the id: the id and the chunk size). Returns how many were rewritten.
int patch_chunks(std::string& bytes, const char* id, size_t offset, std::uint32_t value,
                 const char* stream_type = nullptr) {
  int patched = 0;
  for (size_t at = bytes.find(id, 12); at != std::string::npos; at = bytes.find(id, at + 4)) {
    const size_t data = at + 8;
    if (data + offset + 4 > bytes.size()) break;
    if (stream_type && bytes.compare(data, 4, stream_type) != 0) continue;
    put_u32le(bytes, data + offset, value);
    ++patched;
  }
  return patched;
}

}  // namespace

void make_lying_avi(const std::filesystem::path& output, std::uint32_t claimed_frames, int frames) {
  const auto made = core::Subprocess::run(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc=size=64x64:rate=30", "-frames:v", std::to_string(frames), "-c:v", "mpeg4", "-an", "-f", "avi",
       output.string()});
  if (made.exit_code != 0) throw core::EngineError("ffmpeg could not write the AVI: " + made.err);

  std::string bytes;
  {
    std::ifstream in(output, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + output.string());
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "AVI ") != 0) {
    throw core::EngineError("not an AVI file: " + output.string());
  }
  // Main header: dwTotalFrames is its fifth field; stream header: dwLength is its ninth
  // (after two four-character codes, flags, priority and language, and four counters);
  // OpenDML header: dwTotalFrames comes first.
  const int main = patch_chunks(bytes, "avih", 16, claimed_frames);
  const int stream = patch_chunks(bytes, "strh", 32, claimed_frames, "vids");
  patch_chunks(bytes, "dmlh", 0, claimed_frames);
  if (main != 1 || stream != 1) throw core::EngineError("unexpected AVI headers in " + output.string());

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + output.string());
}

}  // namespace trovik::gameplay
