#include "app/services/bgmi_highlights/analysis_result.hpp"

namespace trovik::bgmi {

core::Json analysis_file_document(const std::string& filename, const std::string& ign, const core::Json& result) {
  core::Json doc = core::Json::object();
  doc["filename"] = filename;
  doc["ign"] = ign;
  doc["result"] = result;
  return doc;
}

void write_analysis_json(const std::filesystem::path& work_dir, const std::string& filename, const std::string& ign,
                         const core::Json& result) {
  core::write_file_atomic(work_dir / "analysis.json",
                          core::write_document(analysis_file_document(filename, ign, result)));
}

}  // namespace trovik::bgmi
