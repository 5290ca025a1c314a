// Preview frames of a finished job's candidates.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/routes/highlights/handlers.hpp"
#include "app/routes/highlights/job_common.hpp"
#include "app/routes/highlights/registry.hpp"
#include "app/services/bgmi_highlights/preview_frames.hpp"

namespace trovik::highlights {

namespace fs = std::filesystem;
using core::InvalidInput;

std::string frame_file_name(double time_value) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "frame-%010lld.jpg", static_cast<long long>(core::round_to_int(time_value * 1000.0)));
  return buf;
}

http::Response candidate_frame(http::Request& request) {
  const std::string candidate_id = request.path_params["candidate_id"];
  double offset = request.query["offset"].get<double>();
  std::string source_path, work_dir;
  double time_value = 0.0;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(request.path_params["job_id"]);
    if (it == reg._jobs.end()) throw InvalidInput(404, "Highlight job not found.");
    const HighlightJob& job = it->second;
    if (job.status != "done") throw InvalidInput(409, "Analysis must finish before candidate frames are requested.");
    const Json empty = Json::object();
    const Json& result = job.result.is_object() ? job.result : empty;
    const Json* candidate = nullptr;
    auto candidates = result.find("candidates");
    if (candidates != result.end() && candidates->is_array()) {
      for (const auto& c : *candidates) {
        if (c.is_object() && c.contains("id") && id_text(c["id"]) == candidate_id) {
          candidate = &c;
          break;
        }
      }
    }
    if (!candidate) throw InvalidInput(404, "Analyzed candidate not found.");
    source_path = job.source_path;
    work_dir = job.work_dir;
    double duration = number_or_zero(result, "duration");
    double candidate_time = number_or_zero(*candidate, "time");
    time_value = std::max(0.0, std::min(candidate_time + offset, std::max(0.0, duration - 0.05)));
  }
  fs::path output = fs::path(work_dir) / "frames" / frame_file_name(time_value);
  try {
    bgmi::extract_candidate_frame(source_path, time_value, output);
  } catch (const std::exception& e) {
    return http::Response::detail(500, e.what());
  }
  http::Response response = http::Response::file_response(output, "image/jpeg");
  response.set_header("Cache-Control", "private, max-age=3600");
  return response;
}

}  // namespace trovik::highlights
