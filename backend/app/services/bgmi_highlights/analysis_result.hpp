#pragma once
// The analysis result document and the diagnostic file analysis.json beside it.
#include <filesystem>
#include <string>

#include "app/core/json_writer.hpp"

namespace trovik::bgmi {

// {"filename", "ign", "result"} in that order.
core::Json analysis_file_document(const std::string& filename, const std::string& ign, const core::Json& result);
// Writes analysis.json into the directory (temporary file, then rename).
void write_analysis_json(const std::filesystem::path& work_dir, const std::string& filename, const std::string& ign,
                         const core::Json& result);

}  // namespace trovik::bgmi
