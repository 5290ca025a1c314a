/*
 * Serves the list of jobs, their source videos, moments added by hand and the cancelling of a
 * render, and registers these routes with their API descriptions. Handlers look a job up under the
 * registry lock, copy what they need and do file work after releasing it. Adding a moment edits a
 * copy of the result, saves it to disk and only then puts it into the registry. Each route's
 * documented answers stand beside its handler and repeat the messages the handlers throw, so both
 * must change together.
 */
#include "app/routes/highlights/library_routes.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/numbers.hpp"
#include "app/routes/highlights/api_schemas.hpp"
#include "app/routes/highlights/job_common.hpp"
#include "app/routes/highlights/job_file.hpp"
#include "app/routes/highlights/registry.hpp"

namespace trovik::highlights {

namespace fs = std::filesystem;
using core::InvalidInput;
using http::Field;
using http::ResponseDoc;
using http::Request;
using http::Response;
using http::Route;
using http::Schema;

namespace {

constexpr const char* MANUAL_REASON = "manual";

// The keys a candidate made by hand gets under "signals", each with 0.0.
const char* const SIGNAL_KEYS[] = {"overall", "kill_feed", "own_feed",    "event_icon", "knock",
                                   "elimination", "damage", "audio", "feed_motion", "temporal",
                                   "scope",   "non_gameplay", "player_name"};
const char* const MODEL_KEYS[] = {"killfeed_row", "headshot_banner", "knock_icon", "mvp_screen", "damage_number"};

// Returns a reference into the registry without locking. The caller must hold the registry lock
// for as long as it uses the job, or a delete could remove the entry underneath it.
HighlightJob& find_job(const std::string& job_id) {
  auto& reg = registry();
  auto it = reg._jobs.find(job_id);
  if (it == reg._jobs.end()) throw InvalidInput(404, "Highlight job not found.");
  return it->second;
}

// Copies a small entry per job under the lock and sorts after releasing it. The results themselves
// are not copied, only the number of their candidates.
Response list_jobs(Request&) {
  struct Row {
    double created_at;
    Json entry;
  };
  std::vector<Row> rows;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    rows.reserve(reg._jobs.size());
    for (const auto& [id, job] : reg._jobs) {
      // Stays 0 for a job that has no result yet.
      size_t count = 0;
      if (job.result.is_object()) {
        auto c = job.result.find("candidates");
        if (c != job.result.end() && c->is_array()) count = c->size();
      }
      Json entry = Json::object();
      entry["job_id"] = id;
      entry["status"] = job.status;
      entry["filename"] = job.filename;
      entry["created_at"] = job.created_at;
      entry["candidate_count"] = count;
      rows.push_back({job.created_at, std::move(entry)});
    }
  }
  // Newest first; jobs with equal times keep the order in which the registry listed them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.created_at > b.created_at; });
  Json jobs = Json::array();
  for (auto& row : rows) jobs.push_back(std::move(row.entry));
  return Response::json(Json{{"jobs", std::move(jobs)}});
}

// Goes by the extension alone and does not look into the file; what is not listed is served as
// MP4.
std::string video_content_type(const std::string& path) {
  std::string ext = core::video_extension(fs::path(path).filename().string());
  if (ext == ".webm") return "video/webm";
  if (ext == ".mkv") return "video/x-matroska";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".avi") return "video/x-msvideo";
  return "video/mp4";  // .mp4, .m4v
}

Response job_source(Request& request) {
  std::string source;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    // Copies the path, so the lock is not held while the disk is touched.
    source = find_job(request.path_params["job_id"]).source_path;
  }
  std::error_code ec;
  // With an error code passed, a missing or unreadable path gives false instead of an exception
  // and ends in the same 410 answer. A source used in place can vanish at any time, since the
  // service holds no copy of it.
  if (!fs::is_regular_file(source, ec)) throw InvalidInput(410, "The source video is no longer available.");
  Response response = Response::file_response(source, video_content_type(source));
  response.ranges = true;
  response.set_header("Cache-Control", "private, no-cache");
  return response;
}

// The next free "manual-NNN" id of a result.
std::string next_manual_id(const Json& candidates) {
  // Goes one past the highest number and does not fill gaps: with manual-001 and manual-003
  // present, the next id is manual-004.
  size_t highest = 0;
  for (const auto& c : candidates) {
    if (!c.is_object() || !c.contains("id") || !c["id"].is_string()) continue;
    const std::string& id = c["id"].get_ref<const std::string&>();
    if (id.rfind("manual-", 0) != 0) continue;
    try {
      // The digits start after the 7 characters of "manual-". An id without a number there, such
      // as "manual-x", makes stoul throw and is passed over.
      highest = std::max(highest, static_cast<size_t>(std::stoul(id.substr(7))));
    } catch (const std::exception&) {
    }
  }
  char text[32];
  // Three digits are a minimum width: 7 gives manual-007, 1000 gives manual-1000.
  std::snprintf(text, sizeof text, "manual-%03zu", highest + 1);
  return text;
}

// Fills in each signal and model key with 0.0, so readers find the same fields as in the lists
// above, and the reason marks the entry as made by hand.
Json manual_candidate(const std::string& id, double time) {
  Json c = Json::object();
  c["time"] = time;
  c["score"] = 0.0;
  c["reason"] = MANUAL_REASON;
  c["evidence_count"] = 0;
  Json signals = Json::object();
  for (const char* key : SIGNAL_KEYS) signals[key] = 0.0;
  c["signals"] = signals;
  Json model = Json::object();
  for (const char* key : MODEL_KEYS) model[key] = 0.0;
  c["model"] = model;
  c["id"] = id;
  return c;
}

// Works in three steps: edit a copy under the lock, write the file without it, then take the lock
// again and publish the copy. An error in the first two leaves the registry as it was.
Response add_moment(Request& request) {
  const std::string job_id = request.path_params["job_id"];
  // Rounded before all checks, so the limit, the position and the stored time use the same value:
  // 12.346 becomes 12.35.
  double time = core::round_half_even(request.body["time"].get<double>(), 2);
  Json result;
  Json candidate;
  std::string work_dir, filename, ign, source_path;
  double created_at = 0.0;
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    HighlightJob& job = find_job(job_id);
    if (job.status != "done") throw InvalidInput(409, "Analysis must finish before moments are added.");
    // A copy, so the registry keeps showing the old result until the file is written.
    result = job.result.is_object() ? job.result : Json::object();
    double duration = number_or_zero(result, "duration");
    // Without a known duration the check is skipped; a moment exactly at the end is accepted.
    if (duration > 0.0 && time > duration) throw InvalidInput(422, "The moment lies past the end of the video.");
    if (!result.contains("candidates") || !result["candidates"].is_array()) result["candidates"] = Json::array();
    Json& candidates = result["candidates"];
    // The same limit that check_saved_result() sets, so an added moment cannot push the result
    // beyond it: with 4999 candidates one more fits, with 5000 none does.
    if (candidates.size() >= MAX_RESTORED_CANDIDATES) throw InvalidInput(422, "The analysis has too many candidates.");
    candidate = manual_candidate(next_manual_id(candidates), time);
    // Keep the list in time order: the new moment goes after every candidate at or before it.
    auto pos = std::find_if(candidates.begin(), candidates.end(), [&](const Json& c) {
      // Looks for the first strictly later candidate: adding 20 to 10, 20, 30 puts it before the
      // 30. Entries without a numeric time are passed over, and when none is later the moment goes
      // to the end.
      return c.is_object() && c.contains("time") && c["time"].is_number() && c["time"].get<double>() > time;
    });
    candidates.insert(pos, candidate);
    // Taken along for write_job_file(), which writes the whole document anew and needs these
    // fields again.
    work_dir = job.work_dir;
    filename = job.filename;
    ign = job.ign;
    source_path = job.source_path;
    created_at = job.created_at;
  }
  // The file first: when it cannot be written, nothing has changed. Routes run one at a time on
  // the event loop, so no other change of this job interleaves.
  write_job_file(work_dir, filename, ign, result, source_path, created_at);
  {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    // Looked up again because the lock was released during the write and the earlier reference may
    // no longer hold. If the job is gone, the update is dropped.
    auto it = reg._jobs.find(job_id);
    if (it != reg._jobs.end()) {
      it->second.set_result(std::move(result));
      it->second.logs.push_back(_stamp("Added a moment by hand at " + core::format_real(time) + " s."));
      while (it->second.logs.size() > JOB_LOG_LINES) it->second.logs.pop_front();
    }
  }
  return Response::json(candidate);
}

// Only asks the render to stop. The answer "cancelling" goes out before the render has ended, and
// its final status is set elsewhere; the lock keeps the render's entry in place between the check
// and the flag.
Response cancel_montage(Request& request) {
  auto& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg._lock);
  HighlightJob& job = find_job(request.path_params["job_id"]);
  if (!job.render) throw InvalidInput(404, "Montage render has not been started.");
  // A render that has already ended is refused, so its flag is not set after the fact.
  if (!_is_running(job.render->status)) throw InvalidInput(409, "No montage render is running.");
  job.render->cancel_event->set();
  return Response::json(Json{{"status", "cancelling"}});
}

// Fills in what the routes here have in common; handler, parameters and answers are left to the
// caller.
Route route(std::string method, std::string path, std::string name, std::string summary) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.name = std::move(name);
  r.summary = std::move(summary);
  r.tags = {"highlights"};
  return r;
}

Json path_parameter(const std::string& name, const std::string& description) {
  return Json{{"name", name}, {"in", "path"}, {"required", true}, {"description", description},
              {"schema", Json{{"type", "string"}}}};
}

// The required argument is a JSON array of property names, each of which should also appear in
// properties.
Json object_schema(const std::string& title, const std::string& description, Json properties, Json required) {
  return Json{{"title", title}, {"description", description}, {"type", "object"}, {"properties", std::move(properties)},
              {"required", std::move(required)}};
}

const char* const JOB_ID_TEXT = "The job's id (32 lowercase hexadecimal digits).";
// Text for the API description, quoting the message; the error itself is thrown by find_job().
const char* const JOB_NOT_FOUND = "No job has this id: \"Highlight job not found.\"";

// A byte range of a file: 206 for a satisfiable single range, 416 outside the file.
void add_range_answers(std::vector<ResponseDoc>& responses, const std::string& media_type) {
  responses.push_back(ResponseDoc::file(206, media_type, "The requested byte range (Range: bytes=first-last, first- or -suffix).")
                          .header("Content-Range", "bytes first-last/size")
                          .header("Accept-Ranges", "bytes"));
  responses.push_back(ResponseDoc::error(416, "The range starts past the end of the file: \"The requested range lies "
                                              "outside the file.\" (Content-Range: bytes */size)"));
}

}  // namespace

// Lets other route files document byte ranges in the same words; it appends to the answers the
// route already has.
void add_range_docs(http::Route& route, const std::string& media_type) { add_range_answers(route.responses, media_type); }

// Each block builds one route and moves it into the router, so a route cannot be changed here
// after its add() call.
void register_library_routes(http::Router& router) {
  const std::string base = "/api/highlights";
  {
    Route r = route("GET", base, "list_jobs", "The jobs this service knows, newest first");
    r.description = "Every job of the service (also those taken back from the work root after a restart), newest "
                    "first. Reads only the registry.";
    r.handler = list_jobs;
    Json entry = object_schema(
        "JobListEntry", "One job.",
        Json{{"job_id", Json{{"type", "string"}}},
             {"status", Json{{"type", "string"}, {"enum", Json::array({"queued", "processing", "done", "error", "cancelled"})}}},
             {"filename", Json{{"type", "string"}}},
             {"created_at", Json{{"type", "number"}, {"description", "Seconds since the Unix epoch."}}},
             {"candidate_count", Json{{"type", "integer"}, {"minimum", 0}}}},
        Json::array({"job_id", "status", "filename", "created_at", "candidate_count"}));
    r.responses = {ResponseDoc::json(
        200, "The jobs.",
        object_schema("JobList", "The jobs, newest first.",
                      Json{{"jobs", Json{{"type", "array"}, {"items", entry}}}}, Json::array({"jobs"})))};
    router.add(std::move(r));
  }
  {
    Route r = route("GET", base + "/{job_id}/source", "job_source",
                    "The job's source video; answers byte-range requests so a player can seek");
    r.description = "The video the job analysed (an upload or a file named by path), streamed from disk. A single "
                    "byte range is answered 206 so that a browser's video element can seek.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = job_source;
    r.responses = {ResponseDoc::file(200, "video/mp4", "The whole file (video/webm, video/x-matroska, "
                                                        "video/quicktime or video/x-msvideo by its extension).")
                       .header("Accept-Ranges", "bytes"),
                   ResponseDoc::error(404, JOB_NOT_FOUND),
                   ResponseDoc::error(410, "The source is gone or is no longer a regular file: \"The source video is "
                                           "no longer available.\"")};
    // Has to follow the assignment to r.responses, which would otherwise replace the two range
    // answers.
    add_range_answers(r.responses, "video/mp4");
    router.add(std::move(r));
  }
  {
    Route r = route("POST", base + "/{job_id}/moments", "add_moment",
                    "Add a moment the analysis missed to a finished job's result");
    r.description = "Adds a candidate with reason \"manual\" at the chosen time (rounded to 2 decimals; score and "
                    "signals 0) to the job's result, in time order, with the id manual-NNN, and writes analysis.json "
                    "again. The frame and montage routes then take it like the others.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.body = http::BodyKind::Json;
    // The handler reads "time" without testing for it and relies on this schema to refuse a body
    // where it is missing, not a number or negative.
    r.body_schema = Schema{"ManualMomentRequest",
                           {Field::number("time").require().at_least(0.0).describe("Seconds in the source video")}};
    r.handler = add_moment;
    r.responses = {ResponseDoc::json(200, "The new candidate.", api_ref("EventCandidate")),
                   ResponseDoc::error(404, JOB_NOT_FOUND),
                   ResponseDoc::error(409, "The job is not done: \"Analysis must finish before moments are added.\""),
                   ResponseDoc::error(422, "\"The moment lies past the end of the video.\" or \"The analysis has too "
                                           "many candidates.\" (5000)")};
    router.add(std::move(r));
  }
  {
    Route r = route("DELETE", base + "/{job_id}/montage", "cancel_montage", "Cancel the running montage render");
    r.description = "Sets the render's cancel flag; the render ends in \"cancelled\" and the job stays as it is.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = cancel_montage;
    // Two different causes share the 404, an unknown job and a job without any render; a render
    // that has ended gives 409 instead.
    r.responses = {
        ResponseDoc::json(200, "The render is stopping.",
                          object_schema("MontageCancelling", "The render stops at its next check.",
                                        Json{{"status", Json{{"type", "string"}, {"enum", Json::array({"cancelling"})}}}},
                                        Json::array({"status"}))),
        ResponseDoc::error(404, std::string(JOB_NOT_FOUND) + ", or \"Montage render has not been started.\""),
        ResponseDoc::error(409, "The last render already ended: \"No montage render is running.\"")};
    router.add(std::move(r));
  }
}

}  // namespace trovik::highlights
