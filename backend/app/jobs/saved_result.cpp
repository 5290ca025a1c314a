/*
 * Turns saved result documents into analysis results, and writes and reads a job's own file.
 * saved_result() translates the parser's rejections into refusals; write_job_file() and
 * job_file_source_path() are a pair that must agree on how a source path is stored.
 */
#include "app/jobs/saved_result.hpp"

#include "app/core/base64.hpp"
#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/text.hpp"  // is_valid_utf8
#include "app/jobs/job.hpp"
#include "app/jobs/refusals.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"

namespace trovik::jobs {

bgmi::AnalysisResult saved_result(const Json& result, SavedIds ids) {
  using core::Refusal;
  try {
    return bgmi::AnalysisResult::from_json(result, ids);
  } catch (const bgmi::ResultRejected& rejected) {
    switch (rejected.problem) {
      case bgmi::ResultProblem::NoDuration: throw Refusal(refusals::SAVED_NO_DURATION);
      case bgmi::ResultProblem::Malformed: throw Refusal(refusals::SAVED_MALFORMED);
      case bgmi::ResultProblem::TooMany: throw Refusal(refusals::SAVED_TOO_MANY);
      case bgmi::ResultProblem::DuplicateId: throw Refusal(refusals::SAVED_DUPLICATE_ID, {{"id", rejected.id}});
    }
    // Reached only for a problem the switch does not name: the original rejection goes on
    // unchanged.
    throw;
  }
}

void write_job_file(const std::filesystem::path& work_dir, const std::string& filename, const std::string& ign,
                    const Json& result, const std::string& source_path, double created_at) {
  Json doc = bgmi::analysis_file_document(filename, ign, result);
  doc["source_path"] = source_path;
  // Added only when needed, so a job file with a plain UTF-8 path has no such key.
  if (!core::is_valid_utf8(source_path)) doc["source_path_bytes"] = core::base64_encode(source_path);
  doc["created_at"] = created_at;
  core::write_file_atomic(work_dir / JOB_FILE, core::write_document(doc));
}

std::string job_file_source_path(const Json& doc) {
  if (auto bytes = doc.find("source_path_bytes"); bytes != doc.end() && bytes->is_string()) {
    // "L2EubXA0" gives "/a.mp4". Bytes that are absent, not a string or not decodable fall through
    // to "source_path".
    if (auto decoded = core::base64_decode(bytes->get_ref<const std::string&>())) return *decoded;
  }
  auto named = doc.find("source_path");
  return named != doc.end() && named->is_string() ? named->get<std::string>() : std::string();
}

}  // namespace trovik::jobs
