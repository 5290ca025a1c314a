#pragma once
// A job's analysis.json: the result document with the job's file name and player name, and what
// a restart needs to take the finished job back (its source and when it was made).
#include <filesystem>
#include <string>

#include "app/core/json_writer.hpp"

namespace trovik::highlights {

// {"filename", "ign", "result", "source_path", "created_at"}; the first three as ever, the last
// two added after them so that readers of the older form are unaffected.
void write_job_file(const std::filesystem::path& work_dir, const std::string& filename, const std::string& ign,
                    const core::Json& result, const std::string& source_path, double created_at);

}  // namespace trovik::highlights
