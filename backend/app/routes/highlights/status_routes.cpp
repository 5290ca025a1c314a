// Status, restore and delete: the routes that start no analysis.
#include <filesystem>
#include <mutex>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/ids.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/routes/highlights/analysis_queue.hpp"
#include "app/routes/highlights/handlers.hpp"
#include "app/routes/highlights/job_common.hpp"
#include "app/routes/highlights/job_file.hpp"
#include "app/routes/highlights/local_source.hpp"
#include "app/routes/highlights/registry.hpp"
#include "app/routes/highlights/settings.hpp"

namespace trovik::highlights {

namespace fs = std::filesystem;
using core::InvalidInput;
using http::Request;
using http::Response;

// Makes a job that is "done" from the start, without queueing an analysis. Every check and disk
// write comes before the job is registered, so a restore that throws never shows up in the
// registry.
Response restore_analysis(Request& request) {
  const Json& body = request.body;
  auto [source, size] = _validated_local_source(body["source_path"].get<std::string>());
  (void)size;
  const Json& result = body["result"];
  // Checked before the directory is created, so a refused document leaves nothing on disk.
  check_saved_result(result);

  std::string job_id = core::new_job_id();
  fs::path work_dir = settings().WORK_ROOT / job_id;
  fs::create_directories(work_dir);

  std::string name = source.filename().string();
  HighlightJob job;
  job.job_id = job_id;
  job.status = "done";
  job.progress = 1.0;
  job.phase = "Restored from the last review";
  job.logs.push_back(_stamp("Restored the saved review of " + name + "; no rescan was needed."));
  // Trimmed before it is cut, so surrounding spaces do not use up the 64 characters.
  job.ign = core::first_chars(core::trim(body["ign"].get<std::string>()), 64);
  job.filename = core::first_chars(name, 255);
  job.source_path = source.string();
  job.work_dir = work_dir.string();
  // Goes through set_result rather than the field, because the serialised text used by the status
  // view is made there.
  job.set_result(result);
  job.created_at = _now();

  write_job_file(work_dir, job.filename, job.ign, job.result, job.source_path, job.created_at);

  // Built now because job is moved into the registry below and its filename cannot be relied on
  // afterwards.
  std::string log_line = "Job " + job_id + " restored: " + job.filename;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    reg._jobs.emplace(job_id, std::move(job));
  }
  core::log::info(log_line);
  return Response::json(Json{{"job_id", job_id}});
}

Response analysis_status(Request& request) {
  auto& reg = registry();
  Response response;
  {
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(request.path_params["job_id"]);
    if (it == reg._jobs.end()) throw InvalidInput(404, "Highlight job not found.");
    // The text is made under the lock, as the view requires, and the response then owns it, so
    // sending needs no lock.
    response.body = _public_job_text(it->second);
  }
  return response;
}

void cancel_or_delete(Request& request, http::Responder respond) {
  auto& reg = registry();
  const std::string job_id = request.path_params["job_id"];
  bool active;
  std::string work_dir;
  std::shared_ptr<DirectoryUsers> users;
  {
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    auto it = reg._jobs.find(job_id);
    if (it == reg._jobs.end()) throw InvalidInput(404, "Highlight job not found.");
    HighlightJob& job = it->second;
    // Set even for a finished job, because preview frames may still be in the making.
    job.cancel_event->set();
    if (job.render) job.render->cancel_event->set();
    // Read before a waiting job is ended, so a queued job still counts as active: it is answered
    // "cancelling" and stays registered.
    active = _job_active(job);
    // A job still waiting for its turn ends at once; nothing ever runs for it.
    if (job.status == "queued") _cancel_waiting(job);
    // Copied out because the erase below destroys the job; the shared pointer keeps the
    // directory's user count alive.
    work_dir = job.work_dir;
    users = job.directory_users;
    if (!active) reg._jobs.erase(it);
  }
  if (active) {
    core::log::info("Job " + job_id + " cancelling");
    respond(Response::json(Json{{"status", "cancelling"}}));
    return;
  }
  // Out of the registry, nothing new can enter the directory; frames being made are stopped
  // by the cancel event, and the directory goes once the last of them has left it.
  users->when_idle([job_id, work_dir, respond] {
    // May run after the request function has returned, hence the captures by value. The answer
    // follows the removal.
    if (!work_dir.empty()) core::remove_quietly(work_dir);
    core::log::info("Job " + job_id + " deleted");
    respond(Response::json(Json{{"status", "deleted"}}));
  });
}

}  // namespace trovik::highlights
