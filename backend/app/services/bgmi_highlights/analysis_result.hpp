#pragma once
// The document of a finished analysis as the job keeps it on disk (analysis.json).
#include <string>

#include "app/core/json_writer.hpp"

namespace trovik::bgmi {

// {"filename", "ign", "result"} in that order.
core::Json analysis_file_document(const std::string& filename, const std::string& ign, const core::Json& result);

}  // namespace trovik::bgmi
