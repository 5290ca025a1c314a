/*
 * Builds the analysis.json document; the order of the assignments sets the order of its keys.
 */
#include "app/services/bgmi_highlights/analysis_result.hpp"

namespace trovik::bgmi {

core::Json analysis_file_document(const std::string& filename, const std::string& ign, const core::Json& result) {
  core::Json doc = core::Json::object();
  doc["filename"] = filename;
  doc["ign"] = ign;
  doc["result"] = result;
  return doc;
}

}  // namespace trovik::bgmi
