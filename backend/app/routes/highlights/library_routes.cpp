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
#include "app/routes/highlights/job_common.hpp"
#include "app/routes/highlights/job_file.hpp"
#include "app/routes/highlights/registry.hpp"

namespace trovik::highlights {

namespace fs = std::filesystem;
using core::InvalidInput;
using http::Field;
using http::Request;
using http::Response;
using http::Route;
using http::Schema;

namespace {

constexpr const char* MANUAL_REASON = "manual";

const char* const SIGNAL_KEYS[] = {"overall", "kill_feed", "own_feed",    "event_icon", "knock",
                                   "elimination", "damage", "audio", "feed_motion", "temporal",
                                   "scope",   "non_gameplay", "player_name"};
const char* const MODEL_KEYS[] = {"killfeed_row", "headshot_banner", "knock_icon", "mvp_screen", "damage_number"};

HighlightJob& find_job(const std::string& job_id) {
  auto& reg = registry();
  auto it = reg._jobs.find(job_id);
  if (it == reg._jobs.end()) throw InvalidInput(404, "Highlight job not found.");
  return it->second;
}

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
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.created_at > b.created_at; });
  Json jobs = Json::array();
  for (auto& row : rows) jobs.push_back(std::move(row.entry));
  return Response::json(Json{{"jobs", std::move(jobs)}});
}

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
    source = find_job(request.path_params["job_id"]).source_path;
  }
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) throw InvalidInput(410, "The source video is no longer available.");
  Response response = Response::file_response(source, video_content_type(source));
  response.ranges = true;
  response.set_header("Cache-Control", "private, no-cache");
  return response;
}

// The next free "manual-NNN" id of a result.
std::string next_manual_id(const Json& candidates) {
  size_t highest = 0;
  for (const auto& c : candidates) {
    if (!c.is_object() || !c.contains("id") || !c["id"].is_string()) continue;
    const std::string& id = c["id"].get_ref<const std::string&>();
    if (id.rfind("manual-", 0) != 0) continue;
    try {
      highest = std::max(highest, static_cast<size_t>(std::stoul(id.substr(7))));
    } catch (const std::exception&) {
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "manual-%03zu", highest + 1);
  return text;
}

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

Response add_moment(Request& request) {
  const std::string job_id = request.path_params["job_id"];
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
    result = job.result.is_object() ? job.result : Json::object();
    double duration = number_or_zero(result, "duration");
    if (duration > 0.0 && time > duration) throw InvalidInput(422, "The moment lies past the end of the video.");
    if (!result.contains("candidates") || !result["candidates"].is_array()) result["candidates"] = Json::array();
    Json& candidates = result["candidates"];
    if (candidates.size() >= MAX_RESTORED_CANDIDATES) throw InvalidInput(422, "The analysis has too many candidates.");
    candidate = manual_candidate(next_manual_id(candidates), time);
    // Keep the list in time order: the new moment goes after every candidate at or before it.
    auto pos = std::find_if(candidates.begin(), candidates.end(), [&](const Json& c) {
      return c.is_object() && c.contains("time") && c["time"].is_number() && c["time"].get<double>() > time;
    });
    candidates.insert(pos, candidate);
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
    auto it = reg._jobs.find(job_id);
    if (it != reg._jobs.end()) {
      it->second.set_result(std::move(result));
      it->second.logs.push_back(_stamp("Added a moment by hand at " + core::format_real(time) + " s."));
      while (it->second.logs.size() > JOB_LOG_LINES) it->second.logs.pop_front();
    }
  }
  return Response::json(candidate);
}

Response cancel_montage(Request& request) {
  auto& reg = registry();
  std::lock_guard<std::recursive_mutex> lock(reg._lock);
  HighlightJob& job = find_job(request.path_params["job_id"]);
  if (!job.render) throw InvalidInput(404, "Montage render has not been started.");
  if (!_is_running(job.render->status)) throw InvalidInput(409, "No montage render is running.");
  job.render->cancel_event->set();
  return Response::json(Json{{"status", "cancelling"}});
}

Route route(std::string method, std::string path, std::string name, std::string summary) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.name = std::move(name);
  r.summary = std::move(summary);
  r.tags = {"highlights"};
  return r;
}

}  // namespace

void register_library_routes(http::Router& router) {
  const std::string base = "/api/highlights";
  {
    Route r = route("GET", base, "list_jobs", "The jobs this service knows, newest first");
    r.handler = list_jobs;
    router.add(std::move(r));
  }
  {
    Route r = route("GET", base + "/{job_id}/source", "job_source",
                    "The job's source video; answers byte-range requests so a player can seek");
    r.handler = job_source;
    router.add(std::move(r));
  }
  {
    Route r = route("POST", base + "/{job_id}/moments", "add_moment",
                    "Add a moment the analysis missed to a finished job's result");
    r.body = http::BodyKind::Json;
    r.body_schema = Schema{"ManualMomentRequest",
                           {Field::number("time").require().at_least(0.0).describe("Seconds in the source video")}};
    r.handler = add_moment;
    router.add(std::move(r));
  }
  {
    Route r = route("DELETE", base + "/{job_id}/montage", "cancel_montage", "Cancel the running montage render");
    r.handler = cancel_montage;
    router.add(std::move(r));
  }
}

}  // namespace trovik::highlights
