// Preview frames of a finished job's candidates.
//
// A request is checked on the event loop and then queued on the frame workers, which make the
// picture and answer; the request holds no thread while it waits. While a frame is made the
// job's directory counts it as a user, so a delete removes the directory only after it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/routes/highlights/frame_workers.hpp"
#include "app/routes/highlights/handlers.hpp"
#include "app/routes/highlights/job_common.hpp"
#include "app/routes/highlights/registry.hpp"
#include "app/services/bgmi_highlights/preview_frames.hpp"

namespace trovik::highlights {

namespace fs = std::filesystem;
using core::InvalidInput;

namespace {

const char* const JOB_NOT_FOUND = "Highlight job not found.";

// Makes (or finds) the frame and answers with its bytes, on a frame worker.
http::Response make_frame(const std::string& job_id, double time_value, const std::string& file_name) {
  std::shared_ptr<DirectoryUsers> users;
  core::CancelEventPtr cancel;
  std::string source_path;
  fs::path output;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(job_id);
    // Deleted while the request waited for its turn.
    if (it == reg._jobs.end()) return http::Response::detail(404, JOB_NOT_FOUND);
    users = it->second.directory_users;
    users->enter();
    cancel = it->second.cancel_event;
    source_path = it->second.source_path;
    output = fs::path(it->second.work_dir) / FRAMES_DIR / file_name;
  }
  struct Leave {
    DirectoryUsers& users;
    ~Leave() { users.leave(); }
  } leave{*users};
  try {
    bgmi::FrameOptions options;
    options.cancel = cancel;
    options.log_label = "Job " + job_id;
    bgmi::extract_candidate_frame(source_path, time_value, output, options);
    // The bytes are read while the directory still counts this request as a user.
    std::ifstream in(output, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw std::system_error(errno, std::generic_category(), "Cannot read " + output.string());
    http::Response response;
    response.content_type = "image/jpeg";
    response.body = std::move(bytes);
    response.set_header("Cache-Control", "private, max-age=3600");
    return response;
  } catch (const bgmi::FrameExtractionCancelled&) {
    return http::Response::detail(404, JOB_NOT_FOUND);
  } catch (const std::exception& e) {
    return http::Response::detail(500, e.what());
  }
}

std::string frame_file_name(double time_value) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "frame-%010lld.jpg", static_cast<long long>(core::round_to_int(time_value * 1000.0)));
  return buf;
}

}  // namespace

void candidate_frame(http::Request& request, http::Responder respond) {
  const std::string job_id = request.path_params["job_id"];
  const std::string candidate_id = request.path_params["candidate_id"];
  double offset = request.query["offset"].get<double>();
  double time_value = 0.0;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(job_id);
    if (it == reg._jobs.end()) throw InvalidInput(404, JOB_NOT_FOUND);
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
    double duration = number_or_zero(result, "duration");
    double candidate_time = number_or_zero(*candidate, "time");
    time_value = std::max(0.0, std::min(candidate_time + offset, std::max(0.0, duration - 0.05)));
  }
  std::string file_name = frame_file_name(time_value);
  bool queued = frame_workers().submit(job_id, [job_id, time_value, file_name, respond] {
    respond(make_frame(job_id, time_value, file_name));
  });
  if (!queued) respond(http::Response::detail(503, "The service is shutting down."));
}

}  // namespace trovik::highlights
