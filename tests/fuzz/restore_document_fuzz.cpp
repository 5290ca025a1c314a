// A restore request body: the route's validation, the checks of the saved analysis document,
// and what a restored job makes of an accepted document (the status view, analysis.json).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/core/errors.hpp"
#include "app/http/router.hpp"
#include "app/jobs/job.hpp"
#include "app/jobs/saved_result.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace trovik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const http::Route& route = fuzzing::route_named("restore_analysis");
  http::Request request;
  request.method = "POST";
  request.path = "/api/highlights/restore";
  if (fuzzing::echo_router().validate(route, request, &text)) return 0;
  const http::Json& result = request.body["result"];
  std::optional<bgmi::AnalysisResult> saved;
  try {
    saved = jobs::saved_result(result);
  } catch (const core::Refusal& e) {
    if (e.kind() != core::RefusalKind::Invalid) std::abort();
    return 0;
  }
  jobs::HighlightJob job;
  job.job_id = "fuzz";
  job.status = jobs::JobStatus::Done;
  job.set_result(std::move(*saved));
  std::string view = jobs::public_job_text(job);
  std::string file = core::dump_compact(bgmi::analysis_file_document("clip.mp4", "player", job.result->to_json()));
  if (view.empty() || file.empty()) std::abort();
  return 0;
}
