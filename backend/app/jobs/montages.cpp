/*
 * Keeps montages on disk as one directory per id, with a record beside the video, and reads them
 * back. The record decides whether a montage exists: a directory without one is passed over in
 * silence. The list and the sending both start from read_montage_record and then compare the file
 * with the recorded size, the list by lstat and the sending on the opened file. What does not fit
 * is logged and left where it is, so reading never changes the disk.
 */
#include "app/jobs/montages.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/core/files.hpp"
#include "app/core/json_body.hpp"
#include "app/core/log.hpp"
#include "app/jobs/job.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::jobs {
namespace fs = std::filesystem;

namespace {

// 262,144 bytes, handed to the reader as the limit for a record.
constexpr std::size_t MAX_RECORD_BYTES = 256 * 1024;

// Both paths are relative to the job's directory, because the functions that open files take that
// directory separately. They must describe the same layout as montage_directory, which the writer
// uses.
fs::path record_path(const std::string& id) { return fs::path(MONTAGE_DIR) / id / MONTAGE_RECORD; }
fs::path file_path(const MontageRecord& record) { return fs::path(MONTAGE_DIR) / record.id / record.filename; }

}  // namespace

// The id is tested before it becomes part of a path. Each failure ends in no value, so one bad
// record does not stop a listing.
std::optional<MontageRecord> read_montage_record(const fs::path& work_dir, const std::string& id) {
  if (!montage_id_valid(id)) return std::nullopt;
  const fs::path relative = record_path(id);
  try {
    Json doc = core::parse_json_body(core::read_work_file(work_dir, relative, MAX_RECORD_BYTES));
    // A missing key or a wrong type throws in at() or get() and lands in the handlers below, so a
    // half-filled record is never returned. Two fields are lenient: settings that are no object
    // become an empty one, and a missing finished_at takes created_at.
    MontageRecord r;
    r.id = doc.at("montage_id").get<std::string>();
    r.title = doc.at("title").get<std::string>();
    r.filename = doc.at("filename").get<std::string>();
    r.settings = doc.at("settings").is_object() ? doc.at("settings") : Json::object();
    r.created_at = doc.at("created_at").get<double>();
    r.finished_at = doc.value("finished_at", r.created_at);
    r.size = doc.at("size").get<std::uint64_t>();
    r.length = doc.at("length").get<double>();
    // The record names its own directory and a plain file in it, nothing else.
    if (r.id != id || r.filename.empty() || r.filename.find('/') != std::string::npos || r.filename.front() == '.' ||
        r.filename == MONTAGE_RECORD) {
      // Caught below and logged like other failures. "../a.mp4" gets here for its slash, ".a.mp4"
      // for its leading dot, and "montage.json" because it is the record itself.
      throw std::runtime_error("it names another place");
    }
    return r;
  } catch (const core::SourceFileError& e) {
    // No record is a normal state, as for a render that is not done, so it is not logged.
    if (e.error() == ENOENT) return std::nullopt;
    core::log::warning("The montage record " + (work_dir / relative).string() + " cannot be read (" + e.what() +
                       "); it is left alone");
  } catch (const std::exception& e) {
    core::log::warning("The montage record " + (work_dir / relative).string() + " cannot be read (" + e.what() +
                       "); it is left alone");
  }
  return std::nullopt;
}

std::shared_ptr<core::SourceFile> open_montage_file(const fs::path& work_dir, const MontageRecord& record) {
  const fs::path relative = file_path(record);
  std::string why;
  try {
    auto file = std::make_shared<core::SourceFile>(core::SourceFile::open_work_file(work_dir, relative));
    // Only the size is compared, not the content: a file of equal length passes.
    if (file->size() == record.size) return file;
    why = std::to_string(file->size()) + " bytes where the record says " + std::to_string(record.size);
  } catch (const core::SourceFileError& e) {
    // A file that is gone is left to the caller, which picks the refusal; a mismatch is refused
    // here.
    if (e.error() == ENOENT) return nullptr;
    why = e.what();
  }
  core::log::warning("The montage file " + (work_dir / relative).string() + " is not the montage (" + why +
                     "); it is not sent");
  throw core::Refusal(refusals::MONTAGE_NOT_FOUND);
}

Json MontageRecord::view() const {
  return Json{{"montage_id", id},   {"title", title}, {"filename", filename},     {"settings", settings},
              {"status", "done"},   {"size", size},   {"length", length},         {"created_at", created_at},
              {"finished_at", finished_at}};
}

// Rebuilds the state of a finished render from its record, without looking at the file.
// MontageStore::remove uses it to fall back to an older montage.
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

// Digits and a to f only, so an id holds no slash or dot and is always a single directory name.
// Upper-case hex is refused.
bool montage_id_valid(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void write_montage_record(const fs::path& work_dir, const MontageRecord& record) {
  Json doc = record.view();
  // The status is the same for every record, so it is not stored. The other keys of view() are the
  // file's format: renaming one there makes records already written unreadable to
  // read_montage_record.
  doc.erase("status");
  core::write_file_atomic(montage_directory(work_dir, record.id) / MONTAGE_RECORD, core::write_document(doc));
}

std::vector<MontageRecord> read_montage_records(const fs::path& work_dir) {
  std::vector<MontageRecord> records;
  std::error_code ec;
  // The error-code forms do not throw: a job without a montage directory gives an empty list, and
  // an error midway ends the loop with the records found so far.
  for (auto it = fs::directory_iterator(work_dir / MONTAGE_DIR, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    // symlink_status does not follow links, so a link to a directory is skipped even when its name
    // is a valid id.
    if (!montage_id_valid(name) || !fs::is_directory(it->symlink_status(sec))) continue;
    auto record = read_montage_record(work_dir, name);
    if (!record) continue;
    // Looked at without following a link: the list shows only montages that can be sent.
    struct stat st {};
    const fs::path file = work_dir / file_path(*record);
    // A record whose file is gone is dropped without a log line; other errors are logged.
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) core::log::warning("The montage file " + file.string() + " cannot be looked at (" + std::strerror(errno) + ")");
      continue;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != record->size) {
      core::log::warning("The montage file " + file.string() + " is not the montage (" +
                         (S_ISREG(st.st_mode) ? std::to_string(st.st_size) + " bytes where the record says " +
                                                     std::to_string(record->size)
                                               : std::string("not a plain file")) +
                         "); it is not listed");
      continue;
    }
    records.push_back(std::move(*record));
  }
  // MontageStore::remove takes the first entry as the latest, so the order is part of the
  // contract. Records with equal times come in no fixed order, as std::sort is not stable.
  std::sort(records.begin(), records.end(),
            [](const MontageRecord& a, const MontageRecord& b) { return a.created_at > b.created_at; });
  return records;
}

}  // namespace trovik::jobs
