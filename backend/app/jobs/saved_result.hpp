#pragma once
// Result documents as the job service keeps them: the check of a saved result before it becomes a
// finished job, and a job's analysis.json.
#include <filesystem>
#include <string>

#include "app/core/json_writer.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"

namespace trovik::jobs {

using core::Json;

inline constexpr size_t MAX_RESTORED_CANDIDATES = bgmi::MAX_RESTORED_CANDIDATES;
// The largest saved result taken back (a restore's body, a job file): a real analysis of 5000
// candidates is about 4 MB.
inline constexpr size_t MAX_SAVED_RESULT_BYTES = 16 * 1024 * 1024;

// The test of a saved result before it becomes a finished job (bgmi::AnalysisResult::from_json),
// its rejections said as the catalogue's refusals: throws core::Refusal.
using bgmi::SavedIds;
bgmi::AnalysisResult saved_result(const Json& result, SavedIds ids = SavedIds::Unique);

// A job's analysis.json: {"filename", "ign", "result", "source_path", "created_at"}; the first
// three as the analysis writes them, the last two added after them so that readers of the older
// form are unaffected. Written whole (temporary file, fsync, rename).
// A source path that is not UTF-8 cannot be JSON text: "source_path" then holds it with U+FFFD
// for the bad bytes (for people and older readers) and "source_path_bytes", after it, the path's
// bytes as base64 (RFC 4648, standard alphabet, padded), which job_file_source_path prefers.
void write_job_file(const std::filesystem::path& work_dir, const std::string& filename, const std::string& ign,
                    const Json& result, const std::string& source_path, double created_at);
// The source path a job file names: its bytes when the file keeps them, else "source_path"; ""
// when it names none.
std::string job_file_source_path(const Json& doc);

}  // namespace trovik::jobs
