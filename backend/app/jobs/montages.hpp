#pragma once
// A job's montages as lasting files: each render has an id and a directory of its own under the
// job's montage directory, holding the MP4 and, once it is done, montage.json (its title,
// settings, size and length). What is on the disk is what the job has, also after a restart.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json_writer.hpp"
#include "app/core/source_file.hpp"
#include "app/jobs/job.hpp"

namespace trovik::jobs {

using core::Json;

inline constexpr const char* MONTAGE_RECORD = "montage.json";

struct MontageRecord {
  std::string id;        // 32 lower-case hex digits
  std::string title;
  std::string filename;  // the MP4's name inside the montage's directory
  Json settings = Json::object();
  double created_at = 0.0;
  double finished_at = 0.0;
  std::uint64_t size = 0;  // bytes
  double length = 0.0;     // seconds
  // {montage_id, title, filename, settings, status "done", size, length, created_at, finished_at}
  Json view() const;
};

// The render view of a montage found on the disk (done, at its file).
MontageRender finished_render(const MontageRecord& record, const std::filesystem::path& work_dir);

// A montage's directory: <work_dir>/montage/<id>.
std::filesystem::path montage_directory(const std::filesystem::path& work_dir, const std::string& id);
bool montage_id_valid(const std::string& id);

// Writes the record of a finished montage into its directory (atomically).
void write_montage_record(const std::filesystem::path& work_dir, const MontageRecord& record);
// The record of one montage as written (its file is not looked at). No value when it is not
// there; one that cannot be read (not a plain file, a link, not a record of that directory) is
// logged.
std::optional<MontageRecord> read_montage_record(const std::filesystem::path& work_dir, const std::string& id);
// The finished montages of a job directory, newest first; a record that cannot be read, or whose
// file is gone, is left out, as is one whose file is not the montage (a link, not a plain file,
// another size than recorded; logged).
std::vector<MontageRecord> read_montage_records(const std::filesystem::path& work_dir);
// The montage's file opened to be sent: a plain file of the recorded size, no link, checked on
// the open descriptor. nullptr when it is gone; anything else there is logged and refused as
// core::Refusal(MONTAGE_NOT_FOUND), so another file's bytes are never sent as the montage.
std::shared_ptr<core::SourceFile> open_montage_file(const std::filesystem::path& work_dir, const MontageRecord& record);

}  // namespace trovik::jobs
