// The descriptions of the routes that make, list, follow and remove jobs and serve their media.
#include "app/api/descriptions/descriptions.hpp"

#include "app/api/descriptions/common.hpp"
#include "app/jobs/clip_rules.hpp"
#include "app/jobs/job.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/saved_result.hpp"

namespace trovik::api::descriptions {

namespace refusals = jobs::refusals;

namespace {

// Returned by value and built anew on each call, so restore_request can extend its own copy
// without changing what start_local_analysis accepts.
Schema local_analysis_request() {
  // The length limits apply to the name as sent, before it is trimmed, so surrounding spaces count
  // towards both the minimum and the maximum.
  return Schema{"LocalAnalysisRequest",
                {Field::string("source_path").require().length(3, 32767).describe(
                     "Path of a video on the local disk: absolute, or starting with ~/ (the home of the user the "
                     "service runs as)"),
                 Field::string("ign").require().length(jobs::MIN_NAME_CHARS, 64).describe("The player's in-game name")}};
}

// Restoring needs the same path and name as a fresh analysis, with the saved result added.
// Building on local_analysis_request() keeps the shared fields and their limits equal in both
// bodies.
Schema restore_request() {
  Schema s = local_analysis_request();
  // The copy still carries the first schema's name; without a new one, two different bodies would
  // be described under the same name.
  s.name = "RestoreAnalysisRequest";
  // Nothing is declared about the object's keys. The rules for its duration, candidates and ids
  // stand in the route's description, and breaking them is answered by the SAVED_ refusals.
  s.fields.push_back(Field::any_object("result").require().describe("A saved analysis result"));
  return s;
}

// Shared by the two routes that start a scan, from a path or from an upload. restore_analysis
// declares its own answer because its job is already done when the reply is sent, so there is
// nothing to follow.
ResponseDoc created() {
  return ResponseDoc::json(
      200,
      "The job is registered in \"queued\" and its analysis starts in the background; follow it with GET "
      "/api/highlights/{job_id}.",
      api_ref("JobCreated"));
}

}  // namespace

void start_local_analysis(Route& r) {
  named(r, "start_local_analysis", "Analyse a local video in place");
  r.description =
      "Analyses a video file on the local disk where it lies; nothing is copied and the file is never changed. "
      "ign must have 3 to 64 characters as sent and is stored trimmed.";
  r.body = http::BodyKind::Json;
  r.body_schema = local_analysis_request();
  r.responses = {created()};
  // These append to the list, so the successful answer has to be assigned before them.
  local_source_refusals(r);
  refusals_of(r, {&refusals::CANNOT_WRITE});
}

// No scan is run, so the document has to supply what a scan would have found. The source is still
// needed, since preview frames and montages are made from it.
void restore_analysis(Route& r) {
  named(r, "restore_analysis", "Restore a saved review");
  r.description =
      "Registers a finished job from a result document saved earlier (the result of a done job's status), so "
      "that preview frames and montage export work again without a rescan. The document must have a duration "
      "above 0 and at most 5000 candidates, each an object with a non-empty id and a numeric time; no id may "
      "appear twice among the candidates and the other players' kills (others). Every other key is kept as "
      "sent. The body may hold at most 16 MiB (a real analysis of 5000 candidates is about 4 MB); a larger one "
      "is answered 413. The source must hold a video stream (a look at its header; nothing is decoded).";
  r.body = http::BodyKind::Json;
  r.body_schema = restore_request();
  // The text above gives this limit as 16 MiB by hand, so both have to change together. At about 4
  // MB for 5000 candidates, the largest result allowed takes roughly a quarter of it.
  r.body_limit = jobs::MAX_SAVED_RESULT_BYTES;
  r.blocking = true;  // parses a large document and writes analysis.json
  r.responses = {ResponseDoc::json(200, "The restored job, already \"done\".", api_ref("JobCreated"))};
  local_source_refusals(r);
  // SOURCE_NOT_VIDEO comes from the look at the file's header, which this route makes before it
  // registers the job as done.
  refusals_of(r, {&refusals::SOURCE_NOT_VIDEO, &refusals::SAVED_NO_DURATION, &refusals::SAVED_MALFORMED,
                  &refusals::SAVED_TOO_MANY, &refusals::SAVED_DUPLICATE_ID, &refusals::CANNOT_WRITE});
}

// The body is nothing but the video's bytes, so the player's name and the file name have to travel
// in the query.
void start_analysis(Route& r) {
  named(r, "start_analysis", "Upload a video and analyse it");
  r.description =
      "The video's bytes are the raw request body (any content type, no form encoding), streamed to disk as "
      "they arrive and stored in the job's directory; the limit is 50 GiB.";
  // A stream has no schema to be checked against; what can be wrong with the bytes, such as too
  // many or none, is covered by the upload refusals below.
  r.body = http::BodyKind::Stream;
  // Both fields are optional for the validator, although the parameters below call ign required. A
  // request without ign therefore passes this schema, and the missing name is left to the refusal
  // the route declares for it.
  r.query_schema =
      Schema{"", {Field::string("ign").optional_value(""), Field::string("filename").optional_value("gameplay.mp4")}};
  // Written out by hand because path_parameter() only makes path entries, and because the
  // documented rule for ign is stricter than the query schema. The minimum of 3 counts the trimmed
  // name: two spaces, ab and one more space make 5 characters but leave 2, which is refused. The
  // default file name appears here and in the schema above, and the two have to stay equal.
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
  // created() hands back a fresh object, so the header is added for this route alone and the
  // answer of start_local_analysis stays without it.
  ResponseDoc with_header = created();
  with_header.header("X-Highlight-Job-Id", "The new job's id, the same as in the body.");
  r.responses = {with_header};
  refusals_of(r, {&refusals::UPLOADS_BUSY, &refusals::CANNOT_WRITE, &refusals::UPLOAD_TOO_LARGE, &refusals::UPLOAD_TYPE,
                  &refusals::PLAYER_NAME_MISSING, &refusals::UPLOAD_EMPTY});
}

// It takes no job id and declares no refusals. The answer is described in place, with the entry's
// schema built first and then nested in the list.
void list_jobs(Route& r) {
  named(r, "list_jobs", "The jobs this service knows, newest first");
  r.description =
      "Every job of the service (also those taken back from the work root after a restart), newest first. "
      "Reads only the registry.";
  // The allowed values are gathered from ALL_STATUSES, so a status added there appears in the
  // description without an edit here.
  Json statuses = Json::array();
  for (auto status : jobs::ALL_STATUSES) statuses.push_back(std::string(jobs::status_name(status)));
  // Every property is also listed as required, so a client can count on each key being present.
  // For thumbnail_candidate that means null rather than a missing key when there is no candidate.
  // The two counts differ once candidates share a group: five candidates of which three form one
  // fight give a candidate_count of 5 and a moment_count of 3.
  Json entry = object_schema(
      "JobListEntry", "One job.",
      Json{{"job_id", Json{{"type", "string"}}},
           {"status", Json{{"type", "string"}, {"enum", statuses}}},
           {"filename", Json{{"type", "string"}}},
           {"created_at", Json{{"type", "number"}, {"description", "Seconds since the Unix epoch."}}},
           {"candidate_count", Json{{"type", "integer"}, {"minimum", 0}}},
           {"moment_count", Json{{"type", "integer"},
                                 {"minimum", 0},
                                 {"description", "The moments to review, as the review shows them: the candidates, "
                                                 "a fight (candidates sharing a group) counted once."}}},
           {"montage_count", Json{{"type", "integer"},
                                  {"minimum", 0},
                                  {"description", "Finished montages kept for the job."}}},
           {"duration", Json{{"type", "number"}, {"description", "The video's length in seconds; 0 before the analysis is done."}}},
           {"thumbnail_candidate",
            Json{{"type", {"string", "null"}},
                 {"description", "The earliest candidate, whose frame pictures the analysis; null when none."}}}},
      Json::array({"job_id", "status", "filename", "created_at", "candidate_count", "moment_count", "montage_count",
                   "duration", "thumbnail_candidate"}));
  r.responses = {ResponseDoc::json(200, "The jobs.",
                                   object_schema("JobList", "The jobs, newest first.",
                                                 Json{{"jobs", Json{{"type", "array"}, {"items", entry}}}},
                                                 Json::array({"jobs"})))};
}

// One view serves the whole life of a job, so a client can poll this single route and finds the
// result in the same answer once the job is done.
void analysis_status(Route& r) {
  named(r, "analysis_status", "Job status");
  r.description =
      "The job's status view: status, progress, phase and log while it runs, and the analysis result document "
      "once it is done. Poll it while the job is queued or processing.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.responses = {ResponseDoc::json(200, "The status view.", api_ref("JobStatus"))};
  refusals_of(r, {&refusals::JOB_NOT_FOUND});
}

// What the call does depends on whether work is running, so removing a busy job takes two calls:
// the first answers cancelling and leaves the job in place, and another, once the work has
// stopped, deletes it.
void cancel_or_delete(Route& r) {
  named(r, "cancel_or_delete", "Cancel or delete a job");
  r.description =
      "Cancels the job's running analysis or render; a job with nothing running is removed with its directory "
      "(a source analysed in place is never touched).";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.responses = {ResponseDoc::json(200, "deleted, or cancelling while work still runs.", api_ref("JobDeleted"))};
  refusals_of(r, {&refusals::JOB_NOT_FOUND});
}

void job_source(Route& r) {
  named(r, "job_source", "The job's source video; answers byte-range requests so a player can seek");
  r.description =
      "The video the job analysed (an upload or a file named by path), streamed from disk. A single byte range "
      "is answered 206 so that a browser's video element can seek.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  // The declared type is video/mp4 whatever the file is; the real type follows the extension and
  // is told in the description. The partial answer added below is declared the same way.
  r.responses = {ResponseDoc::file(200, "video/mp4",
                                   "The whole file (video/webm, video/x-matroska, video/quicktime or "
                                   "video/x-msvideo by its extension).")
                     .header("Accept-Ranges", "bytes")};
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::SOURCE_GONE});
  // Adds the 206 and 416 answers behind the 200 above. A video element needs them to jump to a
  // later point without loading everything before it.
  range_answers(r, "video/mp4");
  r.signed_links = true;
}

// The query works on routes that set signed_links, such as job_source and candidate_frame. This
// route does not set it, in keeping with the rule that a link can never obtain another link.
void media_link(Route& r) {
  named(r, "media_link", "A signed link for the job's media");
  r.description =
      "The query that lets the job's frames, source and montage download be loaded without the token header "
      "(by an image, a video element or a download link): append it to their URLs. It is good for the job's "
      "paths only, for GET and HEAD, until expires_at (seconds since the epoch) or until the service "
      "restarts; it can never obtain another link, and no browser sends it to another server.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  // The query is one ready-made string to append to a URL, and expires_at lets a client ask for a
  // new link in time without taking that string apart.
  r.responses = {ResponseDoc::json(
      200, "The link's query.",
      Json{{"type", "object"},
           {"properties", Json{{"query", Json{{"type", "string"}, {"description", "media=EXPIRES.SIGNATURE"}}},
                               {"expires_at", Json{{"type", "integer"}}}}},
           {"required", Json::array({"query", "expires_at"})}})};
  refusals_of(r, {&refusals::JOB_NOT_FOUND});
}

}  // namespace trovik::api::descriptions
