/*
 * Builds the HTTP route table of the job service together with its API documentation. Each block
 * in register_routes fills one local Route with its path, request schemas, documented answers and
 * the function that serves it, then moves it into the router. That function goes into one of three
 * slots: handler returns its Response directly, deferred is given a responder that it may call
 * later, and start_upload serves the body that arrives as a stream. The answer texts describe what
 * the handlers do without driving them, so a message or limit changed in a handler has to be
 * changed here too.
 */
#include "app/routes/highlights/routes.hpp"

#include <memory>

#include "app/routes/highlights/api_schemas.hpp"
#include "app/routes/highlights/handlers.hpp"
#include "app/routes/highlights/library_routes.hpp"
#include "app/routes/highlights/montage_request.hpp"

namespace trovik::highlights {

using http::Field;
using http::Route;
using http::Schema;
using core::Json;

namespace {

// The body of analyze-path and the base of the restore body. Lengths apply to the text as sent,
// before any trimming, so an ign of one letter and two spaces meets the minimum of 3 here.
Schema local_analysis_request() {
  return Schema{"LocalAnalysisRequest",
                {Field::string("source_path").require().length(3, 32767).describe("Path of a video on the local disk"),
                 Field::string("ign").require().length(3, 64).describe("The player's in-game name")}};
}

// Extends a fresh copy of the local analysis schema, so a rule changed there also applies to
// restore. The copy needs its own name because the two schemas have different fields.
Schema restore_request() {
  Schema s = local_analysis_request();
  s.name = "RestoreAnalysisRequest";
  s.fields.push_back(Field::any_object("result").require().describe("A saved analysis result"));
  return s;
}

// Sets what all the routes below have in common, including the tag. The caller still has to add
// the body kind, the schemas, a handler slot and the responses before handing the route to the
// router.
Route route(std::string method, std::string path, std::string name, std::string summary) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.name = std::move(name);
  r.summary = std::move(summary);
  r.tags = {"highlights"};
  return r;
}

using http::ResponseDoc;

// The quoted part is the detail that the status and delete handlers throw. Where a 404 has a
// second cause, this text is wrapped in a std::string so that the other cause can be appended.
const char* const JOB_NOT_FOUND = "No job has this id: \"Highlight job not found.\"";

// The refusals of a local source path, shared by the in-place analysis and the restore.
std::vector<ResponseDoc> local_source_refusals() {
  // 50 GiB is 50 * 1024^3 = 53687091200 bytes, the value of MAX_UPLOAD_BYTES; the quoted message
  // words it as 50 GB. The vector is returned by value, so each route appends its own copies.
  return {ResponseDoc::error(404, "The path cannot be resolved (missing, no permission, a loop of links): "
                                  "\"The selected gameplay file no longer exists.\""),
          ResponseDoc::error(413, "The file is larger than 50 GiB: \"The gameplay video exceeds the 50 GB local "
                                  "file limit.\""),
          ResponseDoc::error(415, "The resolved file's extension is not .mp4, .mov, .mkv, .webm, .avi or .m4v: "
                                  "\"Select an MP4, MOV, MKV, WebM, AVI, or M4V gameplay video.\""),
          ResponseDoc::error(422, "\"The gameplay path must be absolute.\", \"The selected gameplay source is not a "
                                  "file.\" or \"The selected gameplay video is empty.\"")};
}

// Documents one placeholder of a path. The name must equal the text between the braces, since
// handlers look the value up under it, as in request.path_params["job_id"].
Json path_parameter(const std::string& name, const std::string& description) {
  return Json{{"name", name}, {"in", "path"}, {"required", true}, {"description", description},
              {"schema", Json{{"type", "string"}}}};
}

const char* const JOB_ID_TEXT = "The job's id (32 lowercase hexadecimal digits).";

}  // namespace

// The order of the add calls is the matching order, so a new route with a fixed segment belongs
// before a placeholder route of the same method that would also match it.
void register_routes(http::Router& router) {
  add_api_schemas(router);
  const std::string base = "/api/highlights";
  // Shared by the two routes that start an analysis. The upload route changes a copy of it, so
  // this one has to stay free of anything specific to uploads.
  const ResponseDoc job_created = ResponseDoc::json(
      200, "The job is registered in \"queued\" and its analysis starts in the background; follow it with GET "
           "/api/highlights/{job_id}.",
      api_ref("JobCreated"));
  {
    Route r = route("POST", base + "/analyze-path", "start_local_analysis", "Analyse a local video in place");
    r.description =
        "Analyses a video file on the local disk where it lies; nothing is copied and the file is never changed. "
        "ign must have 3 to 64 characters as sent and is stored trimmed.";
    r.body = http::BodyKind::Json;
    r.body_schema = local_analysis_request();
    r.handler = start_local_analysis;
    r.responses = {job_created};
    // Appended after the assignment above, which replaces the whole list; in the other order the
    // refusals would be lost.
    for (auto& refusal : local_source_refusals()) r.responses.push_back(refusal);
    router.add(std::move(r));
  }
  {
    Route r = route("POST", base + "/restore", "restore_analysis", "Restore a saved review");
    r.description =
        "Registers a finished job from a result document saved earlier (the result of a done job's status), so "
        "that preview frames and montage export work again without a rescan. The document must have a duration "
        "above 0 and at most 5000 candidates, each an object with a non-empty id and a numeric time; every other "
        "key is kept as sent.";
    r.body = http::BodyKind::Json;
    r.body_schema = restore_request();
    r.handler = restore_analysis;
    r.responses = {ResponseDoc::json(200, "The restored job, already \"done\".", api_ref("JobCreated"))};
    for (auto& refusal : local_source_refusals()) r.responses.push_back(refusal);
    // A second 422 entry beside the one from local_source_refusals: that one covers the path, this
    // one the saved document. The handler checks the path first, so a request with both faults is
    // answered with the path's message.
    r.responses.push_back(ResponseDoc::error(422, "The saved document is refused: \"The saved analysis has no "
                                                  "duration.\", \"The saved analysis candidates are malformed.\" or "
                                                  "\"The saved analysis has too many candidates.\""));
    router.add(std::move(r));
  }
  {
    Route r = route("POST", base + "/analyze", "start_analysis", "Upload a video and analyse it");
    r.description =
        "The video's bytes are the raw request body (any content type, no form encoding), streamed to disk as "
        "they arrive and stored in the job's directory; the limit is 50 GiB.";
    // The body is the video itself, so there is no body schema, and the name and player have to
    // travel in the query.
    r.body = http::BodyKind::Stream;
    // ign is optional to the validator although the documentation below calls it required. A
    // missing name therefore arrives as an empty string and can be refused with the same message
    // as one that is too short.
    r.query_schema = Schema{"", {Field::string("ign").optional_value(""), Field::string("filename").optional_value("gameplay.mp4")}};
    // Written by hand because the documented contract is stricter than the query schema: it marks
    // ign as required and gives it a minimum length.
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
    r.start_upload = start_analysis;
    // A copy, so that the extra header is documented for uploads and does not appear under
    // analyze-path.
    ResponseDoc created = job_created;
    created.header("X-Highlight-Job-Id", "The new job's id, the same as in the body.");
    r.responses = {
        created,
        ResponseDoc::error(400, "Content-Length is not a number: \"The upload has an invalid content length.\""),
        ResponseDoc::error(413, "The body is, or says it is, larger than 50 GiB: \"The gameplay video exceeds the "
                                "50 GB local upload limit.\""),
        ResponseDoc::error(415, "The file name's extension is not an allowed one: \"Upload an MP4, MOV, MKV, "
                                "WebM, AVI, or M4V gameplay video.\""),
        ResponseDoc::error(422, "\"Enter your BGMI player name so clips can be limited to your own events.\" (ign "
                                "shorter than 3 characters after trimming) or \"The uploaded video is empty.\"")};
    router.add(std::move(r));
  }
  {
    Route r = route("GET", base + "/{job_id}", "analysis_status", "Job status");
    r.description =
        "The job's status view: status, progress, phase and log while it runs, and the analysis result document "
        "once it is done. Poll it while the job is queued or processing.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = analysis_status;
    r.responses = {ResponseDoc::json(200, "The status view.", api_ref("JobStatus")), ResponseDoc::error(404, JOB_NOT_FOUND)};
    router.add(std::move(r));
  }
  {
    Route r = route("GET", base + "/{job_id}/frame/{candidate_id}", "candidate_frame", "Candidate preview frame");
    // For example, a candidate at 12.5 s with offset -10 gives the still at 2.5 s, while one at 3
    // s with the same offset would fall at -7 s and is held at 0.
    r.description =
        "A JPEG still of the source at the candidate's time plus offset, kept within the video (0 to 0.05 s "
        "before its end); made once per millisecond and served from the job's cache after that.";
    // The offset is validated as a number within its limits before use, and leaving it out means
    // the candidate's own time.
    r.query_schema = Schema{"", {Field::number("offset").optional_value(0.0).range(-10.0, 4.0).describe(
                                    "Seconds added to the candidate's time, -10 to 4.")}};
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                    path_parameter("candidate_id", "The id of a candidate of the job's result (event-001, ...).")};
    // Deferred, so the answer can be sent after this call has returned.
    r.deferred = candidate_frame;
    r.responses = {
        ResponseDoc::file(200, "image/jpeg", "The picture.")
            .header("Cache-Control", "private, max-age=3600"),
        ResponseDoc::error(404, std::string(JOB_NOT_FOUND) +
                                    ", or the result has no candidate with this id: \"Analyzed candidate not found.\""),
        ResponseDoc::error(409, "The job is not done: \"Analysis must finish before candidate frames are "
                                "requested.\""),
        ResponseDoc::error(500, "The frame could not be extracted; the detail is the extraction's message.")};
    router.add(std::move(r));
  }
  {
    Route r = route("DELETE", base + "/{job_id}", "cancel_or_delete", "Cancel or delete a job");
    r.description =
        "Cancels the job's running analysis or render; a job with nothing running is removed with its directory "
        "(a source analysed in place is never touched).";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    // Deferred because a deletion is answered only once the last user of the job's directory has
    // left it, which may happen on another thread.
    r.deferred = cancel_or_delete;
    // Both outcomes are a 200, so a client has to read the status field. After "cancelling" the
    // job is still registered, and a further DELETE is needed to remove it.
    r.responses = {ResponseDoc::json(200, "deleted, or cancelling while work still runs.", api_ref("JobDeleted")),
                   ResponseDoc::error(404, JOB_NOT_FOUND)};
    router.add(std::move(r));
  }
  {
    Route r = route("POST", base + "/{job_id}/montage", "start_montage", "Render a montage");
    // With a candidate at 20.0 s, a clip starting at 20.1 s still counts as containing it, being
    // 0.1 s late, and one starting at 20.2 s does not. A clip of 15.04 s is accepted and one of
    // 15.1 s is refused.
    r.description =
        "Renders one MP4 from trimmed clips of a done job, in the background. Each clip names a candidate of the "
        "job's result, at most once; it must end after it starts, end no later than 0.1 s after the source's "
        "duration, last 3 to 15 s (0.05 s tolerance) and contain its candidate's time (0.15 s tolerance). The "
        "clips are tested in order and the first that fails decides the answer; a music file is tested after the "
        "clips. The output is named from title.";
    r.body = http::BodyKind::Json;
    r.body_schema = montage_request_schema();
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = start_montage;
    // The check for a running render comes last, so a bad clip is answered 422 even while another
    // montage is being made.
    r.responses = {
        ResponseDoc::json(200, "The render started; follow it with GET /api/highlights/{job_id}/montage.",
                          api_ref("MontageStarted")),
        ResponseDoc::error(404, JOB_NOT_FOUND),
        ResponseDoc::error(409, "\"Analysis must finish before montage export.\", or, after every clip and music "
                                "test passed, \"A montage render is already running.\""),
        ResponseDoc::error(
            422, "A clip breaks the clip rules: \"Clip {id} was submitted more than once.\", \"Clip {id} is not an "
                 "analyzed BGMI event.\", \"Clip {id} has an invalid time range.\", \"Clip {id} extends past the "
                 "source video.\", \"Clip {id} must be between 3 and 15 seconds.\", \"Clip {id} does not contain "
                 "its verified event.\"; or the music file is refused: \"The music file path must be absolute.\", "
                 "\"The music file no longer exists.\", \"Choose an MP3, M4A, AAC, WAV, FLAC, OGG or Opus music "
                 "file.\", \"The music file is larger than 200 MB.\"")};
    router.add(std::move(r));
  }
  {
    Route r = route("GET", base + "/{job_id}/montage", "montage_status", "Montage render status");
    r.description = "The job's current or last render: poll it while its status is processing.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = montage_status;
    // The 404 has two causes that only the message tells apart: an unknown job, and a known job
    // without a render.
    r.responses = {ResponseDoc::json(200, "The render view.", api_ref("MontageRenderView")),
                   ResponseDoc::error(404, std::string(JOB_NOT_FOUND) +
                                               ", or no montage was started for it: \"Montage render has not been "
                                               "started.\"")};
    router.add(std::move(r));
  }
  {
    Route r = route("GET", base + "/{job_id}/montage/download", "download_montage", "Download the montage");
    r.description = "The finished montage as an attachment named by the render's filename.";
    r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
    r.handler = download_montage;
    // The three refusals separate what a client can do: 404 means there is nothing to wait for,
    // 409 covers a render still in progress as well as one that failed or was cancelled, and 410
    // means a finished file has gone.
    r.responses = {
        ResponseDoc::file(200, "video/mp4", "The MP4 file.")
            .header("Content-Disposition", "attachment; filename=\"{filename}\""),
        ResponseDoc::error(404, "No job has this id, or it has no render: \"Montage render not found.\""),
        ResponseDoc::error(409, "The render is not done (processing, error or cancelled): \"Montage is not ready "
                                "yet.\""),
        ResponseDoc::error(410, "The file was removed from the job's directory: \"Montage file is no longer "
                                "available.\"")};
    // Comes after r.responses is assigned, because a later assignment would discard any entries
    // added to that list.
    add_range_docs(r, "video/mp4");
    router.add(std::move(r));
  }
}

}  // namespace trovik::highlights
