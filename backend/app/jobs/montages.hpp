#pragma once
// A job's montages as lasting files: each render has an id and a directory of its own under the
// job's montage directory, holding the MP4 and, once it is done, montage.json (its title,
// settings, size and length). What is on the disk is what the job has, also after a restart.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json_writer.hpp"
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
// The finished montages of a job directory, newest first; a record that cannot be read, or whose
// file is gone, is left out.
std::vector<MontageRecord> read_montage_records(const std::filesystem::path& work_dir);

}  // namespace trovik::jobs
