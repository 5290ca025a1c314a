// The descriptions of the clip export routes: each kept clip as its own MP4, packed as one zip.
#include "app/api/descriptions/common.hpp"
#include "app/api/descriptions/descriptions.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::api::descriptions {

namespace refusals = jobs::refusals;

// An export takes the same body as start_montage: both routes use jobs::montage_request_schema()
// and montage_request_refusals(), so a change to either alters both routes. The differences in
// handling, such as ignoring the title card and music, are told in the text only.
void start_clip_export(Route& r) {
  named(r, "start_clip_export", "Export each clip as its own file");
  // The names in braces, such as {title} and {job_id}, are literal text for the reader; nothing is
  // substituted here. A moment 19 s into the source that comes first gives 01-event-003-0m19s.mp4.
  r.description =
      "Takes the montage route's request and, in the background, renders each clip alone as an MP4 (clips "
      "that overlap or touch are one clip, as in a montage), with the montage's framing, preset size, "
      "quality and loudness but no title card and no music, then packs them into one zip stored without "
      "compression. The files are named in order with the moment's id and its time in the source "
      "(01-event-003-0m19s.mp4); the zip after the title ({title}-clips.zip). The export runs as a render: "
      "it waits for a render slot, its progress is GET /api/highlights/{job_id}/montage, DELETE "
      "/api/highlights/{job_id}/montage cancels it, and once done it is kept among the job's montages and "
      "downloaded with GET /api/highlights/{job_id}/clips/{montage_id}/download. The clips are checked as a "
      "montage's are, the first that fails deciding the answer; with a preset, each clip alone has to fit its "
      "longest length, not all of them together.";
  r.body = http::BodyKind::Json;
  r.body_schema = jobs::montage_request_schema();
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.responses = {ResponseDoc::json(200, "The export started; follow it with GET /api/highlights/{job_id}/montage.",
                                   api_ref("MontageStarted"))};
  // This appends to r.responses, so it has to stay below the assignment above, which would
  // otherwise wipe the refusals out.
  montage_request_refusals(r);
}

// The montage_id is needed because an export is kept among the job's montages. Unlike the MP4
// downloads, this route does not call range_answers, so it promises neither 206 nor 416 for the
// zip.
void download_clips(Route& r) {
  named(r, "download_clips", "Download an export of clips");
  r.description = "A finished clip export as a zip attachment named by its filename.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                  path_parameter("montage_id", "The export's id (32 lowercase hexadecimal digits).")};
  r.blocking = true;
  r.responses = {ResponseDoc::file(200, "application/zip", "The zip of the clips' MP4 files.")
                     .header("Content-Disposition", "attachment; filename=\"{filename}\"")};
  refusals_of(r, {&refusals::MONTAGE_NOT_FOUND, &refusals::MONTAGE_PENDING, &refusals::CLIPS_NOT_FOUND});
  // Lets the query from media_link stand in for the token header, which a plain download link
  // cannot send.
  r.signed_links = true;
}

}  // namespace trovik::api::descriptions
