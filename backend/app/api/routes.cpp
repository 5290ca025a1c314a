// The routes under /api/highlights: one table. Each handler reads its validated input, calls the
// job service and answers; what the service refuses comes back as core::Refusal, which the HTTP
// layer answers with the status of its kind.
#include "app/api/routes.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include "app/api/schemas.hpp"
#include "app/core/files.hpp"
#include "app/core/numbers.hpp"
#include "app/http/refusals.hpp"
#include "app/http/signed_links.hpp"
#include "app/jobs/job_service.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/review.hpp"
#include "app/jobs/saved_result.hpp"

namespace trovik::api {

namespace fs = std::filesystem;
namespace refusals = jobs::refusals;
using core::Json;
using http::Field;
using http::Request;
using http::Response;
using http::ResponseDoc;
using http::Route;
using http::Schema;

namespace {

const std::string BASE = "/api/highlights";
const char* const JOB_ID_TEXT = "The job's id (32 lowercase hexadecimal digits).";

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

Json object_schema(const std::string& title, const std::string& description, Json properties, Json required) {
  return Json{{"title", title}, {"description", description}, {"type", "object"}, {"properties", std::move(properties)},
              {"required", std::move(required)}};
}

void refusals_of(Route& r, std::initializer_list<const core::RefusalSpec*> specs) {
  for (const auto* spec : specs) r.responses.push_back(ResponseDoc::refusal(*spec));
}

// The refusals of a video named by a local path.
void local_source_refusals(Route& r) {
  refusals_of(r, {&refusals::SOURCE_MISSING, &refusals::SOURCE_TOO_LARGE, &refusals::SOURCE_TYPE,
                  &refusals::PATH_NOT_ABSOLUTE, &refusals::SOURCE_NOT_A_FILE, &refusals::SOURCE_EMPTY});
}

// A byte range of a file: 206 for a satisfiable single range, 416 outside the file.
void range_answers(Route& r, const std::string& media_type) {
  r.responses.push_back(
      ResponseDoc::file(206, media_type, "The requested byte range (Range: bytes=first-last, first- or -suffix).")
          .header("Content-Range", "bytes first-last/size")
          .header("Accept-Ranges", "bytes"));
  r.responses.push_back(ResponseDoc::refusal(http::refusals::RANGE_OUTSIDE));
}

Schema local_analysis_request() {
  return Schema{"LocalAnalysisRequest",
                {Field::string("source_path").require().length(3, 32767).describe("Path of a video on the local disk"),
                 Field::string("ign").require().length(3, 64).describe("The player's in-game name")}};
}

Schema restore_request() {
  Schema s = local_analysis_request();
  s.name = "RestoreAnalysisRequest";
  s.fields.push_back(Field::any_object("result").require().describe("A saved analysis result"));
  return s;
}

std::string video_content_type(const fs::path& path) {
  std::string ext = core::video_extension(path.filename().string());
  if (ext == ".webm") return "video/webm";
  if (ext == ".mkv") return "video/x-matroska";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".avi") return "video/x-msvideo";
  return "video/mp4";  // .mp4, .m4v
}

Response job_created(const std::string& id) { return Response::json(Json{{"job_id", id}}); }

// An upload written into its job as it arrives.
class UploadSink : public http::UploadSink {
 public:
  explicit UploadSink(std::unique_ptr<jobs::Upload> upload) : upload_(std::move(upload)) {}
  void write(std::string_view chunk) override { upload_->write(chunk); }
  Response finish() override {
    std::string id = upload_->finish();
    Response r = job_created(id);
    r.set_header("X-Highlight-Job-Id", id);
    return r;
  }
  void abort() noexcept override { upload_->abort(); }

 private:
  std::unique_ptr<jobs::Upload> upload_;
};

}  // namespace

void register_routes(http::Router& router, jobs::JobService& service) {
  add_api_schemas(router);
  jobs::JobService* jobs = &service;
  const ResponseDoc created = ResponseDoc::json(
      200,
      "The job is registered in \"queued\" and its analysis starts in the background; follow it with GET "
      "/api/highlights/{job_id}.",
      api_ref("JobCreated"));

  {
    Route r = route("POST", BASE + "/analyze-path", "start_local_analysis", "Analyse a local video in place");
    r.description =
        "Analyses a video file on the local disk where it lies; nothing is copied and the file is never changed. "
        "ign must have 3 to 64 characters as sent and is stored trimmed.";
    r.body = http::BodyKind::Json;
    r.body_schema = local_analysis_request();
    r.handler = [jobs](Request& q) {
      return job_created(jobs->analyze_local(q.body["source_path"].get<std::string>(), q.body["ign"].get<std::string>()));
    };
    r.responses = {created};
    local_source_refusals(r);
    refusals_of(r, {&refusals::CANNOT_WRITE});
    router.add(std::move(r));
  }
  {
    Route r = route("POST", BASE + "/restore", "restore_analysis", "Restore a saved review");
    r.description =
        "Registers a finished job from a result document saved earlier (the result of a done job's status), so "
        "that preview frames and montage export work again without a rescan. The document must have a duration "
        "above 0 and at most 5000 candidates, each an object with a non-empty id and a numeric time; no id may "
        "appear twice among the candidates and the other players' kills (others). Every other key is kept as "
        "sent. The body may hold at most 16 MiB (a real analysis of 5000 candidates is about 4 MB); a larger one "
        "is answered 413. The source must hold a video stream (a look at its header; nothing is decoded).";
    r.body = http::BodyKind::Json;
    r.body_schema = restore_request();
    r.body_limit = jobs::MAX_SAVED_RESULT_BYTES;
    r.blocking = true;  // parses a large document and writes analysis.json
    r.handler = [jobs](Request& q) {
      return job_created(jobs->restore(q.body["source_path"].get<std::string>(), q.body["ign"].get<std::string>(),
                                       q.body["result"]));
    };
    r.responses = {ResponseDoc::json(200, "The restored job, already \"done\".", api_ref("JobCreated"))};
    local_source_refusals(r);
    refusals_of(r, {&refusals::SOURCE_NOT_VIDEO, &refusals::SAVED_NO_DURATION, &refusals::SAVED_MALFORMED,
                    &refusals::SAVED_TOO_MANY, &refusals::SAVED_DUPLICATE_ID, &refusals::CANNOT_WRITE});
    router.add(std::move(r));
  }
  {
    Route r = route("POST", BASE + "/analyze", "start_analysis", "Upload a video and analyse it");
    r.description =
        "The video's bytes are the raw request body (any content type, no form encoding), streamed to disk as "
        "they arrive and stored in the job's directory; the limit is 50 GiB.";
    r.body = http::BodyKind::Stream;
    r.query_schema =
        Schema{"", {Field::string("ign").optional_value(""), Field::string("filename").optional_value("gameplay.mp4")}};
    r.parameters = {
        Json{{"name", "ign"},
             {"in", "query"},
             {"required", true},
             {"description",
              "The player's in-game name: at least 3 characters after leading and trailing white space is trimmed "
              "(a missing or shorter name is answered 422); the job keeps the first 64."},
             {"schema", Json{{"type", "string"}, {"minLength", 3}}}},
        Json{{"name", "filename"},
             {"in", "query"},
             {"required", false},
             {"description",
              "The video's file name as the user knows it; its final component, cut to 255 characters, must end "
              "in .mp4, .mov, .mkv, .webm, .avi or .m4v (any case)."},
             {"schema", Json{{"type", "string"}, {"default", "gameplay.mp4"}}}}};
    r.start_upload = [jobs](Request& q) {
      http::UploadStart start;
      start.sink = std::make_unique<UploadSink>(jobs->begin_upload(
          q.query["ign"].get<std::string>(), q.query["filename"].get<std::string>(), q.header("content-length")));
      return start;
    };
    ResponseDoc with_header = created;
    with_header.header("X-Highlight-Job-Id", "The new job's id, the same as in the body.");
    r.responses = {with_header};
    refusals_of(r, {&refusals::UPLOADS_BUSY, &refusals::CANNOT_WRITE, &refusals::UPLOAD_TOO_LARGE, &refusals::UPLOAD_TYPE,
                    &refusals::PLAYER_NAME_MISSING, &refusals::UPLOAD_EMPTY});
    router.add(std::move(r));
  }
  {
    Route r = route("GET", BASE, "list_jobs", "The jobs this service knows, newest first");
    r.description =
        "Every job of the service (also those taken back from the work root after a restart), newest first. "
        "Reads only the registry.";
    r.handler = [jobs](Request&) { return Response::json(Json{{"jobs", jobs->list()}}); };
    Json statuses = Json::array();
    for (auto status : jobs::ALL_STATUSES) statuses.push_back(std::string(jobs::status_name(status)));
    Json entry = object_schema(
        "JobListEntry", "One job.",
        Json{{"job_id", Json{{"type", "string"}}},
             {"status", Json{{"type", "string"}, {"enum", statuses}}},
             {"filename", Json{{"type", "string"}}},
             {"created_at", Json{{"type", "number"}, {"description", "Seconds since the Unix epoch."}}},
             {"candidate_count", Json{{"type", "integer"}, {"minimum", 0}}},
             {"montage_count", Json{{"type", "integer"},
                                    {"minimum", 0},
                                    {"description", "Finished montages kept for the job."}}},
             {"duration", Json{{"type", "number"}, {"description", "The video's length in seconds; 0 before the analysis is done."}}},
             {"thumbnail_candidate",
              Json{{"type", {"string", "null"}},
                   {"description", "The earliest candidate, whose frame pictures the analysis; null when none."}}}},
        Json::array({"job_id", "status", "filename", "created_at", "candidate_count", "montage_count", "duration",
                     "thumbnail_candidate"}));
    r.responses = {ResponseDoc::json(200, "The jobs.",
                                     object_schema("JobList", "The jobs, newest first.",
                                                   Json{{"jobs", Json{{"type", "array"}, {"items", entry}}}},
                                                   Json::array({"jobs"})))};
    router.add(std::move(r));
  }
  {
    Route r = route("GET", BASE + "/{job_id}", "analysis_status", "Job status");
    r.description =
        "The job's status view: status, progress, phase and log while it runs, and the analysis result document "
        "once it is done. Poll it while the job is queued or processing.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = [jobs](Request& q) {
      Response response;
      response.body = jobs->status_text(q.path_params["job_id"]);
      return response;
    };
    r.responses = {ResponseDoc::json(200, "The status view.", api_ref("JobStatus"))};
    refusals_of(r, {&refusals::JOB_NOT_FOUND});
    router.add(std::move(r));
  }
  {
    Route r = route("GET", BASE + "/{job_id}/review", "get_review", "The job's review");
    r.description =
        "What the player decided (\"decisions\": candidate id to \"keep\" or \"reject\"), the trims "
        "(\"trims\": candidate id to [start, end] in seconds), the moments added by hand (\"added\") and the "
        "montage settings last used (\"montage\"), kept in the job's directory: every tab and every restart "
        "sees the same review. Its revision counts the saves; 0 means nothing was saved yet. Poll it to see "
        "another tab's changes.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.blocking = true;  // reads the job's file
    r.handler = [jobs](Request& q) {
      Response response = Response::json(jobs->review(q.path_params["job_id"]));
      response.set_header("Cache-Control", "no-store");
      return response;
    };
    r.responses = {ResponseDoc::json(200, "The review.", api_ref("SavedReview"))};
    refusals_of(r, {&refusals::JOB_NOT_FOUND});
    router.add(std::move(r));
  }
  {
    Route r = route("PUT", BASE + "/{job_id}/review", "save_review", "Save the job's review");
    r.description =
        "Saves the review written on top of revision `revision` (the one the page last read or saved) and "
        "answers the saved review with the next revision. A save based on an older revision (another tab saved "
        "first) changes nothing and is answered 409 with the current review in \"current\", so the page can "
        "merge it or reload instead of overwriting. Keys other than decisions, trims, added and montage are "
        "kept as sent; the review may take at most 2 MiB. Only a finished (done) job's review is saved.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.body = http::BodyKind::Json;
    r.body_schema = Schema{"SaveReviewRequest",
                           {Field::integer("revision").require().at_least(0).describe(
                                "The revision this review was based on (0 for the first save)"),
                            Field::any_object("review").require().describe("The whole review")}};
    r.body_limit = jobs::MAX_REVIEW_BYTES + 64 * 1024;
    r.blocking = true;  // writes and flushes the job's file
    r.handler = [jobs](Request& q) {
      try {
        return Response::json(jobs->save_review(q.path_params["job_id"], q.body["revision"].get<std::uint64_t>(),
                                                q.body["review"]));
      } catch (const jobs::ReviewConflict& conflict) {
        return Response::json(Json{{"detail", conflict.what()}, {"current", conflict.current().view()}}, 409);
      }
    };
    ResponseDoc stale = ResponseDoc::json(
        409, "Another save came first: nothing changed; the current review.",
        Json{{"type", "object"},
             {"properties",
              Json{{"detail", Json{{"type", "string"}, {"enum", {std::string(jobs::refusals::REVIEW_CONFLICT.message)}}}},
                   {"current", api_ref("SavedReview")}}},
             {"required", Json::array({"detail", "current"})}});
    // Listed with the 409 refusals the same status carries.
    stale.messages.emplace_back(jobs::refusals::REVIEW_CONFLICT.message);
    r.responses = {ResponseDoc::json(200, "The saved review, with its new revision.", api_ref("SavedReview")),
                   std::move(stale)};
    refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::REVIEW_NOT_READY, &refusals::REVIEW_INVALID,
                    &refusals::REVIEW_TOO_LARGE, &refusals::CANNOT_WRITE});
    router.add(std::move(r));
  }
  {
    Route r = route("GET", BASE + "/{job_id}/media", "media_link", "A signed link for the job's media");
    r.description =
        "The query that lets the job's frames, source and montage download be loaded without the token header "
        "(by an image, a video element or a download link): append it to their URLs. It is good for the job's "
        "paths only, for GET and HEAD, until expires_at (seconds since the epoch) or until the service "
        "restarts; it can never obtain another link, and no browser sends it to another server.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = [jobs](Request& q) {
      const std::string& id = q.path_params["job_id"];
      jobs->require(id);
      const std::int64_t expires = http::unix_now() + http::SIGNED_LINK_LIFETIME;
      Response response = Response::json(Json{
          {"query", std::string(http::SIGNED_LINK_PARAM) + "=" + http::sign_link(BASE + "/" + id, expires)},
          {"expires_at", expires}});
      response.set_header("Cache-Control", "no-store");
      return response;
    };
    r.responses = {ResponseDoc::json(
        200, "The link's query.",
        Json{{"type", "object"},
             {"properties", Json{{"query", Json{{"type", "string"}, {"description", "media=EXPIRES.SIGNATURE"}}},
                                 {"expires_at", Json{{"type", "integer"}}}}},
             {"required", Json::array({"query", "expires_at"})}})};
    refusals_of(r, {&refusals::JOB_NOT_FOUND});
    router.add(std::move(r));
  }
  {
    Route r = route("GET", BASE + "/{job_id}/frame/{candidate_id}", "candidate_frame", "Candidate preview frame");
    r.description =
        "A JPEG still of the source at the candidate's time plus offset, kept within the video (0 to 0.05 s "
        "before its end); made once per millisecond and served from the job's cache after that.";
    r.query_schema = Schema{"", {Field::number("offset").optional_value(0.0).range(-10.0, 4.0).describe(
                                    "Seconds added to the candidate's time, -10 to 4.")}};
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                    path_parameter("candidate_id", "The id of a candidate of the job's result (event-001, ...).")};
    // Answered from a frame worker once the picture is made; the request holds no thread meanwhile.
    r.deferred = [jobs](Request& q, http::Responder respond) {
      jobs->frame(q.path_params["job_id"], q.path_params["candidate_id"], q.query["offset"].get<double>(),
                  [respond](std::string jpeg, std::exception_ptr failure) {
                    if (failure) {
                      respond(http::error_response(failure, "candidate_frame"));
                      return;
                    }
                    Response response;
                    response.content_type = "image/jpeg";
                    response.body = std::move(jpeg);
                    response.set_header("Cache-Control", "private, max-age=3600");
                    respond(std::move(response));
                  });
    };
    r.responses = {ResponseDoc::file(200, "image/jpeg", "The picture.").header("Cache-Control", "private, max-age=3600")};
    refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::CANDIDATE_NOT_FOUND, &refusals::FRAMES_NOT_READY,
                    &refusals::SOURCE_GONE, &refusals::FRAME_FAILED, &refusals::SHUTTING_DOWN});
    r.signed_links = true;
    router.add(std::move(r));
  }
  {
    Route r = route("GET", BASE + "/{job_id}/strip/{candidate_id}", "candidate_strip", "Candidate frame strip");
    r.description =
        "One JPEG contact sheet for trimming: count stills of the source in one row, each 320 pixels wide (height "
        "even, the source's aspect kept), at the candidate's time plus from + i * (to - from) / (count - 1) "
        "seconds, kept within the video like the frame route and rounded to the millisecond; X-Strip-Times lists "
        "the tiles' times. A strip still waiting for its turn when a strip of another candidate of the same job "
        "is asked for is answered 409 strip_superseded: the user has moved to another card.";
    r.query_schema = Schema{"", {Field::number("from").optional_value(-10.0).range(-10.0, 4.0).describe(
                                     "Seconds from the candidate's time of the first tile, -10 to 4."),
                                 Field::number("to").optional_value(4.0).range(-10.0, 4.0).describe(
                                     "Seconds from the candidate's time of the last tile, -10 to 4; above from."),
                                 Field::integer("count").optional_value(8).range(2, 12).describe(
                                     "The number of tiles, 2 to 12.")}};
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                    path_parameter("candidate_id", "The id of a candidate of the job's result (event-001, ...).")};
    r.deferred = [jobs](Request& q, http::Responder respond) {
      jobs->strip(q.path_params["job_id"], q.path_params["candidate_id"], q.query["from"].get<double>(),
                  q.query["to"].get<double>(), q.query["count"].get<int>(),
                  [respond](std::string jpeg, std::vector<double> times, std::exception_ptr failure) {
                    if (failure) {
                      respond(http::error_response(failure, "candidate_strip"));
                      return;
                    }
                    std::string listed;
                    for (double t : times) listed += (listed.empty() ? "" : ",") + core::format_fixed(t, 3);
                    Response response;
                    response.content_type = "image/jpeg";
                    response.body = std::move(jpeg);
                    response.set_header("Cache-Control", "private, max-age=3600");
                    response.set_header("X-Strip-Times", listed);
                    respond(std::move(response));
                  });
    };
    r.responses = {ResponseDoc::file(200, "image/jpeg", "The strip.")
                       .header("Cache-Control", "private, max-age=3600")
                       .header("X-Strip-Times", "The tiles' times in seconds, comma-separated, 3 decimals.")};
    refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::CANDIDATE_NOT_FOUND, &refusals::FRAMES_NOT_READY,
                    &refusals::STRIP_RANGE, &refusals::STRIP_SUPERSEDED, &refusals::SOURCE_GONE,
                    &refusals::FRAME_FAILED, &refusals::SHUTTING_DOWN});
    r.signed_links = true;
    router.add(std::move(r));
  }
  {
    Route r = route("DELETE", BASE + "/{job_id}", "cancel_or_delete", "Cancel or delete a job");
    r.description =
        "Cancels the job's running analysis or render; a job with nothing running is removed with its directory "
        "(a source analysed in place is never touched).";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    // Answers once the job's directory is gone (preview frames being made finish first).
    r.deferred = [jobs](Request& q, http::Responder respond) {
      jobs->remove(q.path_params["job_id"], [respond](jobs::Removal removal) {
        respond(Response::json(Json{{"status", removal == jobs::Removal::Deleted ? "deleted" : "cancelling"}}));
      });
    };
    r.responses = {ResponseDoc::json(200, "deleted, or cancelling while work still runs.", api_ref("JobDeleted"))};
    refusals_of(r, {&refusals::JOB_NOT_FOUND});
    router.add(std::move(r));
  }
  {
    Route r = route("POST", BASE + "/{job_id}/montage", "start_montage", "Render a montage");
    r.description =
        "Renders one MP4 from trimmed clips of a done job, in the background. Each clip names a candidate of the "
        "job's result, at most once; it must end after it starts, end no later than 0.1 s after the source's "
        "duration, last 3 to 15 s (0.05 s tolerance) and contain its candidate's time (0.15 s tolerance). The "
        "clips are tested in order and the first that fails decides the answer; a music file is tested after the "
        "clips. Clips that overlap or touch in the source are then merged into one that covers them all, in "
        "place of the first of them, so no footage is shown twice; the render's plan and log say what was "
        "merged. The output is named from title.";
    r.body = http::BodyKind::Json;
    r.body_schema = jobs::montage_request_schema();
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = [jobs](Request& q) {
      std::string montage_id = jobs->start_render(q.path_params["job_id"], q.body);
      return Response::json(Json{{"status", "processing"}, {"montage_id", montage_id}});
    };
    r.responses = {ResponseDoc::json(200, "The render started; follow it with GET /api/highlights/{job_id}/montage.",
                                     api_ref("MontageStarted"))};
    refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::MONTAGE_NOT_READY, &refusals::RENDER_RUNNING,
                    &refusals::CLIP_REPEATED, &refusals::CLIP_UNKNOWN, &refusals::CLIP_RANGE, &refusals::CLIP_PAST_END,
                    &refusals::CLIP_LENGTH, &refusals::CLIP_MISSES_EVENT, &refusals::MUSIC_NOT_ABSOLUTE,
                    &refusals::MUSIC_MISSING, &refusals::MUSIC_TYPE, &refusals::MUSIC_TOO_LARGE});
    router.add(std::move(r));
  }
  {
    Route r = route("GET", BASE + "/{job_id}/montage", "montage_status", "Montage render status");
    r.description = "The job's current or last render: poll it while its status is processing.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = [jobs](Request& q) { return Response::json(jobs->render_view(q.path_params["job_id"])); };
    r.responses = {ResponseDoc::json(200, "The render view.", api_ref("MontageRenderView"))};
    refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::RENDER_NOT_STARTED});
    router.add(std::move(r));
  }
  {
    Route r = route("GET", BASE + "/{job_id}/montage/download", "download_montage", "Download the montage");
    r.description = "The finished montage as an attachment named by the render's filename.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = [jobs](Request& q) {
      jobs::FileToSend file = jobs->montage_file(q.path_params["job_id"]);
      Response response = Response::open_file_response(file.open, "video/mp4");
      response.set_header("Content-Disposition", "attachment; filename=\"" + file.name + "\"");
      response.ranges = true;  // a video element seeks with byte ranges; a plain GET still gets the whole file
      return response;
    };
    r.responses = {ResponseDoc::file(200, "video/mp4", "The MP4 file.")
                       .header("Content-Disposition", "attachment; filename=\"{filename}\"")};
    refusals_of(r, {&refusals::MONTAGE_NOT_FOUND, &refusals::MONTAGE_PENDING, &refusals::MONTAGE_GONE});
    range_answers(r, "video/mp4");
    r.signed_links = true;
    router.add(std::move(r));
  }
  {
    Route r = route("POST", BASE + "/{job_id}/reel", "start_reel", "Make the job's reel in one step");
    r.description =
        "Starts the render of a vertical reel, like any other montage (follow it with GET "
        "/api/highlights/{job_id}/montage; it appears among the job's montages). The moments: the ones kept in "
        "the job's review; when none is kept yet, every moment scoring at least threshold that was not "
        "rejected. Each gets its saved trim or the default (4 s before the moment to 2 s after, at least 3 s, "
        "inside the video), in time order, and clips that overlap are merged. The render: 9:16 with the "
        "kill-message band stacked over the action, 300 ms crossfades, loudness normalised, a 2 s title card "
        "(title, or the player's name and the match's date), and music when music_path names a file.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.body = http::BodyKind::Json;
    r.body_schema = Schema{
        "ReelRequest",
        {Field::string("title").length(1, 80).describe("The title card's text (default: the player's name and the date)"),
         Field::number("threshold").optional_value(jobs::REEL_DEFAULT_THRESHOLD).range(0.0, 1.0).describe(
             "The lowest score of a moment taken when none is kept"),
         Field::string("music_path").length(3, 32767).describe("A music file on the local disk (absolute path)")}};
    r.blocking = true;  // reads the review
    r.handler = [jobs](Request& q) {
      jobs::ReelOptions options;
      if (q.body.contains("title") && q.body["title"].is_string()) options.title = q.body["title"].get<std::string>();
      options.threshold = q.body["threshold"].get<double>();
      if (q.body.contains("music_path") && q.body["music_path"].is_string()) {
        options.music_path = q.body["music_path"].get<std::string>();
      }
      auto [montage_id, clips] = jobs->start_reel(q.path_params["job_id"], options);
      return Response::json(Json{{"status", "processing"}, {"montage_id", montage_id}, {"clips", clips}});
    };
    r.responses = {ResponseDoc::json(
        200, "The reel's render started.",
        Json{{"type", "object"},
             {"properties", Json{{"status", Json{{"const", "processing"}}},
                                 {"montage_id", Json{{"type", "string"}}},
                                 {"clips", Json{{"type", "integer"}, {"description", "Clips asked for, before merging."}}}}},
             {"required", Json::array({"status", "montage_id", "clips"})}})};
    refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::MONTAGE_NOT_READY, &refusals::REEL_EMPTY,
                    &refusals::RENDER_RUNNING, &refusals::MUSIC_NOT_ABSOLUTE, &refusals::MUSIC_MISSING,
                    &refusals::MUSIC_TYPE, &refusals::MUSIC_TOO_LARGE, &refusals::CANNOT_WRITE});
    router.add(std::move(r));
  }
  {
    Route r = route("GET", BASE + "/{job_id}/montages", "list_montages", "The job's montages");
    r.description =
        "Every montage of the job, newest first: the finished ones, kept in the job's directory (also after a "
        "restart), and a render that still runs or failed. Several can exist, e.g. a 16:9 and a 9:16; a new "
        "render never replaces an earlier one. The single-render routes (/montage, /montage/download) follow "
        "the latest.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.blocking = true;  // reads the records in the job's directory
    r.handler = [jobs](Request& q) { return Response::json(jobs->montages(q.path_params["job_id"])); };
    r.responses = {ResponseDoc::json(200, "The montages.",
                                     Json{{"type", "object"},
                                          {"properties", Json{{"montages", Json{{"type", "array"},
                                                                                {"items", api_ref("Montage")}}}}},
                                          {"required", Json::array({"montages"})}})};
    refusals_of(r, {&refusals::JOB_NOT_FOUND});
    router.add(std::move(r));
  }
  {
    Route r = route("GET", BASE + "/{job_id}/montages/{montage_id}/download", "download_montage_by_id",
                    "Download one of the job's montages");
    r.description = "A finished montage as an attachment named by its filename; a single byte range is answered 206.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                    path_parameter("montage_id", "The montage's id (32 lowercase hexadecimal digits).")};
    r.blocking = true;
    r.handler = [jobs](Request& q) {
      jobs::FileToSend file = jobs->montage_file(q.path_params["job_id"], q.path_params["montage_id"]);
      Response response = Response::open_file_response(file.open, "video/mp4");
      response.set_header("Content-Disposition", "attachment; filename=\"" + file.name + "\"");
      response.ranges = true;
      return response;
    };
    r.responses = {ResponseDoc::file(200, "video/mp4", "The MP4 file.")
                       .header("Content-Disposition", "attachment; filename=\"{filename}\"")};
    refusals_of(r, {&refusals::MONTAGE_NOT_FOUND, &refusals::MONTAGE_PENDING});
    range_answers(r, "video/mp4");
    r.signed_links = true;
    router.add(std::move(r));
  }
  {
    Route r = route("DELETE", BASE + "/{job_id}/montages/{montage_id}", "delete_montage",
                    "Delete one of the job's montages");
    r.description = "Removes a finished, failed or cancelled montage with its file; the job stays. A montage that "
                    "is still rendering is refused (cancel it with DELETE /api/highlights/{job_id}/montage first).";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                    path_parameter("montage_id", "The montage's id (32 lowercase hexadecimal digits).")};
    r.blocking = true;  // removes files
    r.handler = [jobs](Request& q) {
      jobs->delete_montage(q.path_params["job_id"], q.path_params["montage_id"]);
      return Response::json(Json{{"status", "deleted"}});
    };
    r.responses = {ResponseDoc::json(200, "The montage and its file are gone.",
                                     Json{{"type", "object"},
                                          {"properties", Json{{"status", Json{{"const", "deleted"}}}}},
                                          {"required", Json::array({"status"})}})};
    refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::MONTAGE_NOT_FOUND, &refusals::MONTAGE_RENDERING,
                    &refusals::CANNOT_WRITE});
    router.add(std::move(r));
  }
  {
    Route r = route("GET", BASE + "/{job_id}/source", "job_source",
                    "The job's source video; answers byte-range requests so a player can seek");
    r.description =
        "The video the job analysed (an upload or a file named by path), streamed from disk. A single byte range "
        "is answered 206 so that a browser's video element can seek.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = [jobs](Request& q) {
      jobs::FileToSend file = jobs->source_file(q.path_params["job_id"]);
      // The very file the job's check opened: a path swapped since is never read.
      Response response = Response::open_file_response(file.open, video_content_type(file.path));
      response.ranges = true;
      response.set_header("Cache-Control", "private, no-cache");
      return response;
    };
    r.responses = {ResponseDoc::file(200, "video/mp4",
                                     "The whole file (video/webm, video/x-matroska, video/quicktime or "
                                     "video/x-msvideo by its extension).")
                       .header("Accept-Ranges", "bytes")};
    refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::SOURCE_GONE});
    range_answers(r, "video/mp4");
    r.signed_links = true;
    router.add(std::move(r));
  }
  {
    Route r = route("POST", BASE + "/{job_id}/moments", "add_moment",
                    "Add a moment the analysis missed to a finished job's result");
    r.description =
        "Adds a candidate with reason \"manual\" at the chosen time (rounded to 2 decimals; score and signals 0) to "
        "the job's result, in time order, with the id manual-NNN, and writes analysis.json again. The frame and "
        "montage routes then take it like the others.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.body = http::BodyKind::Json;
    r.body_schema =
        Schema{"ManualMomentRequest", {Field::number("time").require().at_least(0.0).describe("Seconds in the source video")}};
    r.blocking = true;  // writes analysis.json
    r.handler = [jobs](Request& q) {
      return Response::json(jobs->add_moment(q.path_params["job_id"], q.body["time"].get<double>()));
    };
    r.responses = {ResponseDoc::json(200, "The new candidate.", api_ref("EventCandidate"))};
    refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::MOMENTS_NOT_READY, &refusals::MOMENT_PAST_END, &refusals::CANNOT_WRITE,
                    &refusals::TOO_MANY_MOMENTS});
    router.add(std::move(r));
  }
  {
    Route r = route("POST", BASE + "/{job_id}/others/{candidate_id}/keep", "keep_other",
                    "Move another player's kill back among the candidates");
    r.description =
        "The analysis keeps apart the candidates whose kill-feed line names another killer (read with confidence "
        "0.6 or more, the name not matching the player's: similarity below 0.8 on the normalised names) in the "
        "result's \"others\". This moves one of them back into \"candidates\", in time order, keeping its id, and "
        "writes analysis.json again; the frame and montage routes then take it like the others.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                    path_parameter("candidate_id", "The id of a candidate among the result's others (event-002, ...).")};
    r.blocking = true;  // writes analysis.json
    r.handler = [jobs](Request& q) {
      return Response::json(jobs->keep_other(q.path_params["job_id"], q.path_params["candidate_id"]));
    };
    r.responses = {ResponseDoc::json(200, "The candidate, now among the candidates.", api_ref("EventCandidate"))};
    refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::OTHER_NOT_FOUND, &refusals::CANNOT_WRITE});
    router.add(std::move(r));
  }
  {
    Route r = route("DELETE", BASE + "/{job_id}/montage", "cancel_montage", "Cancel the running montage render");
    r.description = "Sets the render's cancel flag; the render ends in \"cancelled\" and the job stays as it is.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = [jobs](Request& q) {
      jobs->cancel_render(q.path_params["job_id"]);
      return Response::json(Json{{"status", "cancelling"}});
    };
    r.responses = {ResponseDoc::json(
        200, "The render is stopping.",
        object_schema("MontageCancelling", "The render stops at its next check.",
                      Json{{"status", Json{{"type", "string"}, {"enum", Json::array({"cancelling"})}}}},
                      Json::array({"status"})))};
    refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::RENDER_NOT_STARTED, &refusals::RENDER_NOT_RUNNING});
    router.add(std::move(r));
  }
}

}  // namespace trovik::api
