// Montage export of a finished job: start, follow, download.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/core/threads.hpp"
#include "app/routes/highlights/handlers.hpp"
#include "app/routes/highlights/job_common.hpp"
#include "app/routes/highlights/montage_request.hpp"
#include "app/routes/highlights/registry.hpp"
#include "app/services/montage/output_names.hpp"
#include "app/services/montage/renderer.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::highlights {

namespace fs = std::filesystem;
using core::InvalidInput;
using http::Request;
using http::Response;

namespace {

using Windows = std::vector<std::pair<double, double>>;

// Body of the render thread. It takes the registry lock to read its inputs and again to record the
// outcome, looking the job up anew each time because the entry may have gone in between; then it
// returns without recording anything.
void _run_montage(const std::string& job_id, const Windows& clips, const std::string& output_path,
                  const montage::MontageSettings& settings) {
  std::string source_path;
  core::CancelEventPtr cancel;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(job_id);
    if (it == reg._jobs.end() || !it->second.render) return;
    source_path = it->second.source_path;
    // Copied out under the lock so that the render below can use the source path and the cancel
    // event without holding it.
    cancel = it->second.render->cancel_event;
  }
  const auto started = std::chrono::steady_clock::now();
  // Called from the catch blocks, after unwinding has released the lock taken in the try block.
  // Progress keeps its last value, so a reader can see how far the render got.
  auto fail = [&](const std::string& message) {
    core::log::warning("Job " + job_id + " montage failed after " + elapsed_text(started) + ": " + message);
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(job_id);
    if (it == reg._jobs.end() || !it->second.render) return;
    MontageRender& render = *it->second.render;
    render.status = "error";
    render.phase = "Render failed";
    render.error = message;
    render.logs.push_back(_stamp("Error: " + message));
  };
  try {
    // Runs without the registry lock, since it can take long and status requests need that lock.
    // The progress callback locks for itself on each call.
    montage::render_montage(source_path, output_path, clips, _render_progress(job_id), *cancel, settings);
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(job_id);
    if (it == reg._jobs.end() || !it->second.render) return;
    MontageRender& render = *it->second.render;
    // A normal return is not enough for "done": a cancel set while the last work finished still
    // ends as "cancelled", and the download then answers 409.
    if (cancel->is_set()) {
      render.status = "cancelled";
      render.phase = "Cancelled";
      core::log::info("Job " + job_id + " montage cancelled after " + elapsed_text(started));
    } else {
      render.status = "done";
      render.progress = 1.0;
      render.phase = "Montage ready";
      render.output_path = output_path;
      core::log::info("Job " + job_id + " montage done in " + elapsed_text(started) + ": " + render.filename);
    }
  } catch (const std::exception& e) {
    // The text ends up in the status JSON, which must be UTF-8, while an exception message may
    // carry raw bytes.
    fail(core::utf8_sanitize(e.what()));
  } catch (...) {
    // Without this branch, an exception of another type would leave the render record at its last
    // status and a polling client waiting.
    fail("Unknown error");
  }
}

}  // namespace

// The tests, the check for a running render and the storing of the new one share one lock, so a
// second request cannot slip in between. A request refused by a test leaves the previous render
// record as it was.
Response start_montage(Request& request) {
  const Json& body = request.body;
  std::string job_id = request.path_params["job_id"];
  Windows windows;
  std::string output_path;
  montage::MontageSettings render_settings;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(job_id);
    if (it == reg._jobs.end()) throw InvalidInput(404, "Highlight job not found.");
    HighlightJob& job = it->second;
    if (job.status != "done") throw InvalidInput(409, "Analysis must finish before montage export.");

    // A result that is not an object is treated as one without candidates, so the clips are
    // refused with 422 instead of failing on a wrong type.
    const Json empty = Json::object();
    const Json& result = job.result.is_object() ? job.result : empty;
    windows = montage_windows(result, body["clips"]);
    render_settings = montage_settings(body["settings"]);

    // Must come before the removal below, which could otherwise delete the file a running render
    // is writing.
    if (job.render && _is_running(job.render->status)) throw InvalidInput(409, "A montage render is already running.");

    // Montage outputs (and the renderer's temporary files beside them) live in a directory of
    // their own, so no title can name a file the job owns, such as an uploaded source.mp4.
    std::string name = montage::safe_output_name(body["title"].get<std::string>()) + ".mp4";
    fs::path output = fs::path(job.work_dir) / MONTAGE_DIR / name;
    fs::create_directories(output.parent_path());
    std::error_code ignored;
    // Clears the output of an earlier render with the same title. An error here is ignored and
    // does not stop the request.
    fs::remove(output, ignored);
    output_path = output.string();

    MontageRender render;
    render.logs.push_back(_stamp("Rendering " + std::to_string(windows.size()) + " reviewed event clips."));
    render.filename = name;
    render.output_path = output_path;
    // Replaces the earlier render's record with its logs, error and path, so that montage can no
    // longer be downloaded here, even if its file has another name and still exists.
    job.render = std::move(render);
  }
  core::log::info("Job " + job_id + " montage started: " + std::to_string(windows.size()) + " clips to " +
                  fs::path(output_path).filename().string());
  // Started after the record is stored, because the thread returns at once when it finds no
  // render. The values are captured by copy since this function returns while the thread runs.
  core::start_named_thread("bgmi-montage-" + job_id.substr(0, 8), [job_id, windows, output_path, render_settings] {
    _run_montage(job_id, windows, output_path, render_settings);
  });
  return Response::json(Json{{"status", "processing"}});
}

// The view is built before the lock is released, so status, progress and logs belong to the same
// moment. An unknown job and a job without a render both give 404, with different messages.
Response montage_status(Request& request) {
  auto& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg._lock);
  auto it = reg._jobs.find(request.path_params["job_id"]);
  if (it == reg._jobs.end()) throw InvalidInput(404, "Highlight job not found.");
  if (!it->second.render) throw InvalidInput(404, "Montage render has not been started.");
  return Response::json(_render_view(*it->second.render));
}

Response download_montage(Request& request) {
  std::string output_path, filename;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(request.path_params["job_id"]);
    if (it == reg._jobs.end() || !it->second.render) throw InvalidInput(404, "Montage render not found.");
    const MontageRender& render = *it->second.render;
    if (render.status != "done") throw InvalidInput(409, "Montage is not ready yet.");
    output_path = render.output_path;
    filename = render.filename;
  }
  // Tested outside the lock, on copied strings. With the error code, a failed lookup counts as a
  // missing file and gives 410 rather than an exception; 409 above means the render has not
  // reached "done".
  std::error_code ec;
  if (!fs::is_regular_file(output_path, ec)) throw InvalidInput(410, "Montage file is no longer available.");
  Response response = Response::file_response(output_path, "video/mp4");
  response.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  response.ranges = true;  // a video element seeks with byte ranges; a plain GET still gets the whole file
  return response;
}

}  // namespace trovik::highlights
