/*
 * Renders the merged clips of a plan one at a time into a folder, then packs the files into an
 * uncompressed zip it writes itself. The length check and the rendering both merge overlapping
 * clips and strip the settings the same way, so the check measures the clips that will be made.
 * Progress passes through two wrappers, one placing a clip within the whole and one keeping the
 * last stretch for packing. A cancel ends the rendering early, and the export then stops before it
 * opens the zip.
 */
#include "app/jobs/clip_export.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "app/core/files.hpp"
#include "app/jobs/preset_length.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;

namespace {

// The CRC-32 of zip (IEEE 802.3, reflected), one table made once.
const std::array<std::uint32_t, 256>& crc_table() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // One step for each bit of the byte, lowest first: a set bit shifted out xors in the
      // polynomial. For n = 128, seven shifts bring the bit to the bottom and the eighth step
      // leaves 0xEDB88320 itself.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// Zip numbers are little-endian whatever the machine, so the bytes are written one by one, low
// byte first.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first: 0x04034b50 comes out as the bytes 50 4B 03 04, which begin with "PK".
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

constexpr std::uint64_t ZIP_LIMIT = 0xFFFFFFFFull;  // without the zip64 extension
constexpr std::uint16_t DOS_TIME = 0;               // 00:00:00
// The day is in the low five bits, the month in the next four and the years since 1980 above them.
// All zeros would mean month 0 and day 0, which is no date.
constexpr std::uint16_t DOS_DATE = (1 << 5) | 1;    // 1980-01-01: the files' own dates do not matter

// What the central directory repeats about a file once its data is written. The 32-bit fields are
// those of a plain zip, so values are checked against ZIP_LIMIT before they are narrowed into
// them.
struct Entry {
  std::string name;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// Builds both kinds of header, which share most fields in the same order; checksum, size and
// offset must be set beforehand. Without the name a local header is 30 bytes and a central one 46,
// so a 22-character name gives 52 and 68.
std::string header(std::uint32_t signature, const Entry& e, bool central) {
  std::string h;
  put32(h, signature);
  if (central) put16(h, 20);  // made by: MS-DOS attributes, zip 2.0
  put16(h, 20);               // needed to extract: 2.0
  put16(h, 0);                // no flags: the names are ASCII
  put16(h, 0);                // stored
  put16(h, DOS_TIME);
  put16(h, DOS_DATE);
  put32(h, e.crc);
  // Written twice, as compressed and as original size, which are equal for stored data.
  put32(h, e.size);
  put32(h, e.size);
  put16(h, static_cast<std::uint32_t>(e.name.size()));
  put16(h, 0);  // no extra field
  if (central) {
    put16(h, 0);  // no comment
    put16(h, 0);  // disk 0
    put16(h, 0);  // internal attributes
    put32(h, 0);  // external attributes
    put32(h, e.offset);
  }
  return h + e.name;
}

void write_or_throw(std::ofstream& out, const char* data, std::size_t size, const fs::path& zip) {
  out.write(data, static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + zip.string());
}

}  // namespace

// The leading number keeps names apart even when two clips share an id and a second. With index 0
// and a time of 75.9 the name starts with "01-" and ends with "-1m15s.mp4".
std::string clip_file_name(std::size_t index, const montage::PlanClip& clip) {
  std::string id = clip.ids.empty() ? "clip" : clip.ids.front();
  for (char& c : id) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. The id can then
    // bring no path separator into the name, and the name stays ASCII, as the zip header without
    // flags expects.
    if (!safe) c = '_';
  }
  const double time = clip.moments.empty() ? clip.start : clip.moments.front().time;
  const long long seconds = std::max(0LL, static_cast<long long>(std::floor(time)));
  char name[64];
  std::snprintf(name, sizeof name, "%02zu-", index + 1);
  char when[48];
  std::snprintf(when, sizeof when, "-%lldm%02llds.mp4", seconds / 60, seconds % 60);
  return name + id + when;
}

// Taken by value, so the caller's settings keep their title and music.
montage::MontageSettings clip_settings(montage::MontageSettings settings) {
  settings.title_text.clear();
  settings.music_path.reset();
  return settings;
}

void check_each_clip_fits(const bgmi::AnalysisResult& result, const std::vector<montage::PlanClip>& clips,
                          const montage::MontageSettings& settings) {
  const montage::MontageSettings alone = clip_settings(settings);
  // Each merged clip is checked as a list of one; the unmerged clips could pass although the
  // joined fight they form is too long.
  for (const montage::PlanClip& clip : montage::merge_overlapping(clips)) check_preset_length(result, {clip}, alone);
}

std::vector<montage::RenderedMontage> render_clip_files(const RenderClips& render, const std::string& source_path,
                                                       const fs::path& dir,
                                        const std::vector<montage::PlanClip>& clips,
                                        const core::ProgressCallback& progress, const core::CancelEvent& cancel,
                                        const montage::MontageSettings& settings) {
  // One clip a file: clips that overlap are one fight, shown once, as the montage shows it.
  const std::vector<montage::PlanClip> merged = montage::merge_overlapping(clips);
  const montage::MontageSettings alone = clip_settings(settings);
  fs::create_directories(dir);
  std::vector<montage::RenderedMontage> files;
  const double total = static_cast<double>(merged.size());
  // With no clips the body never runs, so the division by a total of 0 below can't happen.
  for (std::size_t i = 0; i < merged.size() && !cancel.is_set(); ++i) {
    const std::string phase = "Rendering clip " + std::to_string(i + 1) + "/" + std::to_string(merged.size());
    // Maps a clip's own fraction to the whole: halfway through the second of four clips gives (1 +
    // 0.5) / 4 = 0.375. The renderer's phase is replaced by the clip count, while its log line
    // passes through.
    core::ProgressCallback part = [&](double fraction, const std::string&, const std::optional<std::string>& line) {
      if (progress) progress((static_cast<double>(i) + std::clamp(fraction, 0.0, 1.0)) / total, phase, line);
    };
    const fs::path file = dir / clip_file_name(i, merged[i]);
    const montage::RenderedMontage rendered = render(source_path, file.string(), {merged[i]}, part, cancel, alone);
    // An empty path means the render gave no file. A clip that ends as the cancel arrives is left
    // out as well, so the list holds only clips finished before it.
    if (rendered.path.empty() || cancel.is_set()) break;
    files.push_back(rendered);
  }
  return files;
}

// Writes a local header and the data for each file, then the central directory, then the end
// record that says where the directory starts. Each file is read twice, first for its checksum and
// then for the copy.
void write_stored_zip(const fs::path& zip, const std::vector<fs::path>& files) {
  const auto& table = crc_table();
  std::ofstream out(zip, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + zip.string());
  std::vector<Entry> entries;
  std::uint64_t offset = 0;
  std::vector<char> buffer(1 << 16);
  for (const fs::path& file : files) {
    Entry e;
    e.name = file.filename().string();
    const std::uint64_t size = fs::file_size(file);
    // The offset is checked too, because the position of each local header has to fit in 32 bits.
    // Both checks come before the casts below, which would otherwise cut the values.
    if (size > ZIP_LIMIT || offset > ZIP_LIMIT) throw std::runtime_error("the clips pass the 4 GiB a zip file holds");
    e.size = static_cast<std::uint32_t>(size);
    e.offset = static_cast<std::uint32_t>(offset);
    // The checksum first, so the header before the data holds it.
    std::uint32_t crc = 0xFFFFFFFFu;
    {
      std::ifstream in(file, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + file.string());
      // The last, shorter block makes read fail but still leaves bytes in gcount, hence the second
      // condition. A file of 100000 bytes gives 65536 and then 34464.
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        for (std::streamsize k = 0; k < in.gcount(); ++k) {
          crc = table[(crc ^ static_cast<unsigned char>(buffer[static_cast<std::size_t>(k)])) & 0xFF] ^ (crc >> 8);
        }
      }
    }
    // The checksum starts with all bits set and is inverted at the end, so an empty file gives 0.
    e.crc = crc ^ 0xFFFFFFFFu;
    const std::string local = header(0x04034b50, e, false);
    write_or_throw(out, local.data(), local.size(), zip);
    std::ifstream in(file, std::ios::binary);
    std::uint64_t copied = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      write_or_throw(out, buffer.data(), static_cast<std::size_t>(in.gcount()), zip);
      copied += static_cast<std::uint64_t>(in.gcount());
    }
    // The header written above already promises the size; any other length would put the following
    // entries at wrong offsets.
    if (copied != size) throw std::runtime_error(file.string() + " changed while it was packed");
    // Where the next local header starts: 52 bytes of header and 1000 of data put the second one
    // at 1052.
    offset += local.size() + size;
    entries.push_back(std::move(e));
  }
  // After the loop the offset is the start of the central directory, which goes into a 32-bit
  // field as well.
  if (offset > ZIP_LIMIT) throw std::runtime_error("the clips pass the 4 GiB a zip file holds");
  std::string central;
  for (const Entry& e : entries) central += header(0x02014b50, e, true);
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);  // this disk
  put16(end, 0);  // the disk of the central directory
  // The number of entries on this disk, then in the whole archive; they are equal as there is one
  // disk.
  put16(end, static_cast<std::uint32_t>(entries.size()));
  put16(end, static_cast<std::uint32_t>(entries.size()));
  put32(end, static_cast<std::uint32_t>(central.size()));
  put32(end, static_cast<std::uint32_t>(offset));
  put16(end, 0);  // no comment
  central += end;
  write_or_throw(out, central.data(), central.size(), zip);
  // Closing flushes what the stream still buffers, so a full disk may show only now.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + zip.string());
}

montage::RenderedMontage export_clips_zip(const RenderClips& render, const std::string& source_path,
                                          const std::string& output_path, const std::vector<montage::PlanClip>& clips,
                                          const core::ProgressCallback& progress, const core::CancelEvent& cancel,
                                          const montage::MontageSettings& settings) {
  const fs::path zip = output_path;
  // The clips are made in a folder of their own beside the zip and go with it.
  const fs::path dir = zip.parent_path() / ("." + zip.stem().string() + ".clips");
  // The destructor removes the folder on each way out, be it success, cancel or exception. The zip
  // therefore has to be complete before the function returns.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { core::remove_quietly(dir); }
  } cleanup{dir};
  // Each clip's own render reports the whole of the bar but the last step's.
  core::ProgressCallback scaled = [&](double fraction, const std::string& phase, const std::optional<std::string>& line) {
    if (progress) progress(fraction * 0.97, phase, line);
  };
  const auto rendered = render_clip_files(render, source_path, dir, clips, scaled, cancel, settings);
  // Nothing has been written at the zip's own path yet, so a cancel leaves no half-made archive.
  if (cancel.is_set()) return {};
  if (progress) progress(0.97, "Packing the clips", std::nullopt);
  montage::RenderedMontage done;
  std::vector<fs::path> files;
  for (const auto& clip : rendered) {
    files.push_back(clip.path);
    done.length_seconds += clip.length_seconds;
  }
  write_stored_zip(zip, files);
  done.path = zip;
  done.size_bytes = fs::file_size(zip);
  return done;
}

}  // namespace trovik::jobs
