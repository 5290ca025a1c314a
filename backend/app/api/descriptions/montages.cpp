// The descriptions of the montage routes: renders, reels, their files and their records.
#include "app/api/descriptions/descriptions.hpp"

#include "app/api/descriptions/common.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/reel.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::api::descriptions {

namespace refusals = jobs::refusals;

// Clips are tested as sent and merged afterwards, so the limit of 15 s holds for each clip but not
// for a merged one: 10 to 24 s and 22 to 36 s both pass with 14 s and become one clip of 26 s. The
// preset's longest length is compared with the merged result.
void start_montage(Route& r) {
  named(r, "start_montage", "Render a montage");
  // The tolerances work like this: for a moment at 20 s a clip may start at 20.1 s but not at 20.2
  // s, a length of 2.96 s still counts as 3 s, and in a source of 60 s a clip may end at 60.1 s.
  r.description =
      "Renders one MP4 from trimmed clips of a done job, in the background. Each clip names a candidate of the "
      "job's result, at most once; it must end after it starts, end no later than 0.1 s after the source's "
      "duration, last 3 to 15 s (0.05 s tolerance) and contain its candidate's time (0.15 s tolerance). The "
      "clips are tested in order and the first that fails decides the answer; a music file is tested after the "
      "clips. Clips that overlap or touch in the source are then merged into one that covers them all, in "
      "place of the first of them, so no footage is shown twice; the render's plan and log say what was "
      "merged. The output is named from title. With a preset, a montage that would last longer than the "
      "preset allows (its clips as merged, the title card and the blends) is refused before anything is "
      "rendered.";
  r.body = http::BodyKind::Json;
  r.body_schema = jobs::montage_request_schema();
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.responses = {ResponseDoc::json(200, "The render started; follow it with GET /api/highlights/{job_id}/montage.",
                                   api_ref("MontageStarted"))};
  // Appends the refusals shared with start_clip_export, and so has to follow the assignment of
  // r.responses.
  montage_request_refusals(r);
}

// Reels and clip exports run as renders too, so this is also the route to poll for them. Only the
// current or last render is shown; list_montages has the earlier ones.
void montage_status(Route& r) {
  named(r, "montage_status", "Montage render status");
  r.description = "The job's current or last render: poll it while its status is processing.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.responses = {ResponseDoc::json(200, "The render view.", api_ref("MontageRenderView"))};
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::RENDER_NOT_STARTED});
}

// Takes no montage id and follows the job's latest render. An earlier montage is reached through
// download_montage_by_id, which a client should prefer when it means one particular file, since a
// new render changes what this route serves.
void download_montage(Route& r) {
  named(r, "download_montage", "Download the montage");
  r.description = "The finished montage as an attachment named by the render's filename.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.responses = {ResponseDoc::file(200, "video/mp4", "The MP4 file.")
                     .header("Content-Disposition", "attachment; filename=\"{filename}\"")};
  refusals_of(r, {&refusals::MONTAGE_NOT_FOUND, &refusals::MONTAGE_PENDING, &refusals::MONTAGE_GONE});
  // Has to come after the assignment above, and repeats its media type for the partial answer.
  range_answers(r, "video/mp4");
  r.signed_links = true;
}

// Describes the plan within the answer of start_reel, so that a client can show what was chosen
// while the render is still running. Each pick is a whole fight or streak, which is why it carries
// a list of ids rather than one.
Json reel_plan_schema() {
  // One small schema copied into each plain numeric property below; a property that needs its own
  // description is written out instead.
  const Json number{{"type", "number"}};
  // All seven properties are required. The highlight value has no upper bound declared because it
  // is a sum that grows with each kill: it ranks picks against each other and is not a score from
  // 0 to 1.
  Json pick{{"type", "object"},
            {"properties",
             Json{{"ids", Json{{"type", "array"}, {"items", Json{{"type", "string"}}}}},
                  {"start", number},
                  {"end", number},
                  {"kills", Json{{"type", "integer"}}},
                  {"highlight", Json{{"type", "number"}, {"description", "The fight's or streak's highlight value."}}},
                  {"kept", Json{{"type", "boolean"}}},
                  {"reason", Json{{"type", "string"}, {"description", "Why it was taken: \"kept · triple kill · headshot\"."}}}}},
            {"required", Json::array({"ids", "start", "end", "kills", "highlight", "kept", "reason"})}};
  // planned_seconds can be larger than length_seconds: fights holding a kept moment are taken
  // whatever they add up to, and only the others have to fit in the remaining time.
  return Json{{"type", "object"},
              {"description", "What the reel takes, in time order: each fight or streak with its value and reason."},
              {"properties", Json{{"length_seconds", number}, {"planned_seconds", number},
                                  {"picks", Json{{"type", "array"}, {"items", pick}}}}},
              {"required", Json::array({"length_seconds", "planned_seconds", "picks"})}};
}

// The body names no clips, unlike that of start_montage; they are chosen from the job's review.
// The choice runs in a fixed order: pick the moments, give each its trim, merge overlaps, group
// them into fights or streaks, then fill the length. Every property of the body is optional, so a
// request without any settings is enough.
void start_reel(Route& r) {
  named(r, "start_reel", "Make the job's reel in one step");
  // With the default trim a moment at 20 s gives 16 to 22 s, and one at 25 s gives 21 to 27 s; the
  // two overlap and become 16 to 27 s. A moment at 0.5 s would give only 0 to 2.5 s, which is
  // below the least length of 3 s and has to be extended. The threshold matters only while no
  // moment is kept: a single kept moment switches the choice to kept moments alone.
  r.description =
      "Starts the render of a vertical reel, like any other montage (follow it with GET "
      "/api/highlights/{job_id}/montage; it appears among the job's montages). The moments: the ones kept in "
      "the job's review; when none is kept yet, every moment scoring at least threshold that was not "
      "rejected. Each gets its saved trim or the default (4 s before the moment to 2 s after, at least 3 s, "
      "inside the video), in time order, and clips that overlap are merged. Of those, the reel takes what fills "
      "length_seconds (default x-rules reel_default_seconds, never beyond the preset's longest): every fight "
      "or streak (kills at most x-rules streak_seconds apart, moments whose clips overlap or share a group) "
      "whole or not at all, the ones holding a kept moment always, then the others by highlight value while "
      "the planned reel (title card and blends counted) stays within the length; they play in time order. "
      "The highlight value of a fight or streak is a sum that never saturates (weights in x-rules "
      "highlight_weights): kill for each kill (an enemy knocked and finished is one), finish for each knock "
      "shown with its finish, headshot for each headshot, loudness times its loudest audio signal (0..1) and "
      "its best detection score (0..1). The answer's plan lists what was taken and why (\"triple kill · "
      "headshot\"). With a preset, its size, frame-rate cap, bit-rate cap and loudness. The render: 9:16 fitted to the "
      "recording (auto: a portrait recording fills it, a landscape one gets the kill-message band stacked over "
      "the action), 300 ms crossfades, loudness normalised, a 2 s title card "
      "(title, or the player's name and the match's date), and music when music_path names a file, at "
      "music_gain_db and ducked under loud game audio unless music_duck is false (the montage's music "
      "settings). The file is named after the title card, in every script: reel-{card}.mp4.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.body = http::BodyKind::Json;
  // title, music_path, preset and length_seconds have no default here, so leaving them out stays
  // distinct from any value sent, and what replaces them depends on the job, the rules or the
  // preset. The music defaults come from MONTAGE_DEFAULTS, which keeps a reel and a montage in
  // step. The preset ids are read from reel_preset_ids() when this function runs. The range of
  // length_seconds is only the outer limit: a value inside it can still be beyond the chosen
  // preset's longest length.
  r.body_schema = Schema{
      "ReelRequest",
      {Field::string("title").length(1, 80).describe("The title card's text (default: the player's name and the date)"),
       Field::number("threshold").optional_value(jobs::REEL_DEFAULT_THRESHOLD).range(0.0, 1.0).describe(
           "The lowest score of a moment taken when none is kept"),
       Field::string("music_path").length(3, 32767).describe(
           "A music file on the local disk: an absolute path, one starting with ~/ (the service's user's home), "
           "or the path POST /api/highlights/{job_id}/music answered"),
       Field::number("music_gain_db").optional_value(jobs::MONTAGE_DEFAULTS.music_gain_db).range(-40.0, 6.0).describe(
           "Level change of the music in dB"),
       Field::boolean("music_duck").optional_value(jobs::MONTAGE_DEFAULTS.music_duck).describe(
           "Lower the music while the game audio is loud"),
       Field::string("preset").one_of(jobs::reel_preset_ids()).describe(
           "A platform's preset (x-rules presets): its frame size, frame-rate cap, bit-rate cap, loudness "
           "target and longest length"),
       Field::number("length_seconds").range(jobs::MIN_CLIP_SECONDS, 900.0).describe(
           "The reel's target length in seconds (default x-rules reel_default_seconds); beyond the preset's "
           "longest length it is refused")}};
  r.blocking = true;  // reads the review
  // The clips count is taken before merging, so it can be higher than the number of stretches the
  // reel plays: two overlapping clips count as 2 though they play as one. The montage_id is the
  // one to use with the routes that take a montage's id.
  r.responses = {ResponseDoc::json(
      200, "The reel's render started.",
      Json{{"type", "object"},
           {"properties", Json{{"status", Json{{"const", "processing"}}},
                               {"montage_id", Json{{"type", "string"}}},
                               {"clips", Json{{"type", "integer"}, {"description", "Clips asked for, before merging."}}},
                               {"plan", reel_plan_schema()}}},
           {"required", Json::array({"status", "montage_id", "clips", "plan"})}})};
  // The refusals are listed here rather than taken from montage_request_refusals() because the
  // caller sends no clips, so the refusals about single clips cannot apply. REEL_EMPTY takes their
  // place for a job in which no moment qualifies.
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::MONTAGE_NOT_READY, &refusals::REEL_EMPTY,
                  &refusals::MONTAGE_TOO_LONG,
                  &refusals::RENDER_RUNNING, &refusals::MUSIC_NOT_ABSOLUTE, &refusals::MUSIC_MISSING,
                  &refusals::MUSIC_TYPE, &refusals::MUSIC_TOO_LARGE, &refusals::CANNOT_WRITE});
}

// This is where a client learns the ids for the download and delete routes. Finished clip exports
// are kept among the montages as well, so an entry is not necessarily a single MP4.
void list_montages(Route& r) {
  named(r, "list_montages", "The job's montages");
  r.description =
      "Every montage of the job, newest first: the finished ones, kept in the job's directory (also after a "
      "restart), and a render that still runs or failed. Several can exist, e.g. a 16:9 and a 9:16; a new "
      "render never replaces an earlier one. The single-render routes (/montage, /montage/download) follow "
      "the latest.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.blocking = true;  // reads the records in the job's directory
  // The array is wrapped in an object, as in list_jobs, which leaves room for further keys beside
  // it.
  r.responses = {ResponseDoc::json(200, "The montages.",
                                   Json{{"type", "object"},
                                        {"properties", Json{{"montages", Json{{"type", "array"},
                                                                              {"items", api_ref("Montage")}}}}},
                                        {"required", Json::array({"montages"})}})};
  refusals_of(r, {&refusals::JOB_NOT_FOUND});
}

// The id keeps the link on the same file when later renders finish, whereas download_montage moves
// on to the newest one.
void download_montage_by_id(Route& r) {
  named(r, "download_montage_by_id", "Download one of the job's montages");
  r.description = "A finished montage as an attachment named by its filename; a single byte range is answered 206.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                  path_parameter("montage_id", "The montage's id (32 lowercase hexadecimal digits).")};
  r.blocking = true;
  r.responses = {ResponseDoc::file(200, "video/mp4", "The MP4 file.")
                     .header("Content-Disposition", "attachment; filename=\"{filename}\"")};
  refusals_of(r, {&refusals::MONTAGE_NOT_FOUND, &refusals::MONTAGE_PENDING});
  // Adds to the list assigned above, so the order of these statements matters.
  range_answers(r, "video/mp4");
  r.signed_links = true;
}

// A montage that is still rendering has to be cancelled first and deleted once it has stopped. Its
// file is removed within the request, so the answer says deleted, where cancel_montage can only
// say cancelling.
void delete_montage(Route& r) {
  named(r, "delete_montage", "Delete one of the job's montages");
  r.description = "Removes a finished, failed or cancelled montage with its file; the job stays. A montage that "
                  "is still rendering is refused (cancel it with DELETE /api/highlights/{job_id}/montage first).";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                  path_parameter("montage_id", "The montage's id (32 lowercase hexadecimal digits).")};
  r.blocking = true;  // removes files
  r.responses = {ResponseDoc::json(200, "The montage and its file are gone.",
                                   Json{{"type", "object"},
                                        {"properties", Json{{"status", Json{{"const", "deleted"}}}}},
                                        {"required", Json::array({"status"})}})};
  // MONTAGE_RENDERING answers the attempt to delete a running render, and CANNOT_WRITE is declared
  // because the route changes the job's directory.
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::MONTAGE_NOT_FOUND, &refusals::MONTAGE_RENDERING,
                  &refusals::CANNOT_WRITE});
}

// Cancelling is a request and not a wait: the answer can arrive while the render is still working
// towards its next check. Poll montage_status until it shows cancelled before relying on the
// render being over. Reels and clip exports are stopped here too.
void cancel_montage(Route& r) {
  named(r, "cancel_montage", "Cancel the running montage render");
  r.description = "Sets the render's cancel flag; the render ends in \"cancelled\" and the job stays as it is.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.responses = {ResponseDoc::json(
      200, "The render is stopping.",
      object_schema("MontageCancelling", "The render stops at its next check.",
                    Json{{"status", Json{{"type", "string"}, {"enum", Json::array({"cancelling"})}}}},
                    Json::array({"status"})))};
  // montage_status does not declare RENDER_NOT_RUNNING: a render that has ended still has a status
  // to read, but nothing left to cancel.
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::RENDER_NOT_STARTED, &refusals::RENDER_NOT_RUNNING});
}

}  // namespace trovik::api::descriptions
