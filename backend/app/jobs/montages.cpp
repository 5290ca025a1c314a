/*
 * Stores a finished montage as a JSON record beside its video and turns such records back into
 * objects after a restart. write_montage_record saves what view() returns and read_record is its
 * inverse, so a key changed on one side must change on the other. read_montage_records skips a
 * directory it cannot use, so one bad record does not hide the others. recover() then passes the
 * newest record to finished_render, which becomes the job's current render.
 */
#include "app/jobs/montages.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "app/core/files.hpp"
#include "app/core/json_body.hpp"
#include "app/core/log.hpp"
#include "app/jobs/job.hpp"

namespace trovik::jobs {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_RECORD_BYTES = 256 * 1024;

std::optional<MontageRecord> read_record(const fs::path& dir) {
  std::ifstream in(dir / MONTAGE_RECORD, std::ios::binary);
  if (!in) return std::nullopt;
  // Asking for one byte more than the limit tells a record of exactly 262,144 bytes, which is
  // accepted, from a longer one, without reading the longer one whole.
  std::string text(MAX_RECORD_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  try {
    if (text.size() > MAX_RECORD_BYTES) throw std::runtime_error("too large");
    Json doc = core::parse_json_body(text);
    MontageRecord r;
    r.id = doc.at("montage_id").get<std::string>();
    r.title = doc.at("title").get<std::string>();
    r.filename = doc.at("filename").get<std::string>();
    r.settings = doc.at("settings").is_object() ? doc.at("settings") : Json::object();
    r.created_at = doc.at("created_at").get<double>();
    // finished_at may be absent and then takes created_at; the keys read with at() throw when
    // missing, which rejects the record.
    r.finished_at = doc.value("finished_at", r.created_at);
    r.size = doc.at("size").get<std::uint64_t>();
    r.length = doc.at("length").get<double>();
    // The record names its own directory and a plain file in it, nothing else.
    if (r.id != dir.filename().string() || r.filename.empty() || r.filename.find('/') != std::string::npos ||
        r.filename.front() == '.') {
      throw std::runtime_error("it names another place");
    }
    std::error_code ec;
    // A record whose video is gone is dropped without the warning that an unreadable record gets.
    if (!fs::is_regular_file(dir / r.filename, ec)) return std::nullopt;
    return r;
  } catch (const std::exception& e) {
    core::log::warning("The montage record " + (dir / MONTAGE_RECORD).string() + " cannot be read (" + e.what() +
                       "); it is left alone");
    return std::nullopt;
  }
}

}  // namespace

Json MontageRecord::view() const {
  return Json{{"montage_id", id},   {"title", title}, {"filename", filename},     {"settings", settings},
              {"status", "done"},   {"size", size},   {"length", length},         {"created_at", created_at},
              {"finished_at", finished_at}};
}

// The output path is rebuilt from work_dir instead of being stored, so it stays right when the
// work root has moved.
MontageRender finished_render(const MontageRecord& record, const fs::path& work_dir) {
  MontageRender render;
  render.id = record.id;
  render.title = record.title;
  render.settings = record.settings;
  render.created_at = record.created_at;
  render.status = JobStatus::Done;
  render.progress = 1.0;
  render.phase = "Montage ready";
  render.filename = record.filename;
  render.output_path = (montage_directory(work_dir, record.id) / record.filename).string();
  render.time_left = 0.0;
  return render;
}

fs::path montage_directory(const fs::path& work_dir, const std::string& id) { return work_dir / MONTAGE_DIR / id; }

// The id becomes a directory name, and this alphabet leaves no room for separators or dots.
bool montage_id_valid(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void write_montage_record(const fs::path& work_dir, const MontageRecord& record) {
  Json doc = record.view();
  // The status is not stored: a record stands for a finished render, and view() adds "done" again.
  doc.erase("status");
  core::write_file_atomic(montage_directory(work_dir, record.id) / MONTAGE_RECORD, core::write_document(doc));
}

std::vector<MontageRecord> read_montage_records(const fs::path& work_dir) {
  std::vector<MontageRecord> records;
  std::error_code ec;
  // With no montage directory, ec is set and the list comes back empty instead of an exception.
  for (auto it = fs::directory_iterator(work_dir / MONTAGE_DIR, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!montage_id_valid(name) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (auto record = read_record(it->path())) records.push_back(std::move(*record));
  }
  // recover() takes the first element as the latest montage, so this order matters beyond display.
  std::sort(records.begin(), records.end(),
            [](const MontageRecord& a, const MontageRecord& b) { return a.created_at > b.created_at; });
  return records;
}

}  // namespace trovik::jobs
