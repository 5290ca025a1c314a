/*
 * Builds the analysis document, adds the source path and creation time, and replaces analysis.json
 * through an atomic write, both after an analysis and after a moment is added by hand.
 */
#include "app/routes/highlights/job_file.hpp"

#include "app/services/bgmi_highlights/analysis_result.hpp"

namespace trovik::highlights {

void write_job_file(const std::filesystem::path& work_dir, const std::string& filename, const std::string& ign,
                    const core::Json& result, const std::string& source_path, double created_at) {
  core::Json doc = bgmi::analysis_file_document(filename, ign, result);
  doc["source_path"] = source_path;
  doc["created_at"] = created_at;
  core::write_file_atomic(work_dir / "analysis.json", core::write_document(doc));
}

}  // namespace trovik::highlights
