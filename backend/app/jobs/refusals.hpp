/*
 * Builds a table of compile-time constants, each pairing a stable code, a kind, the sentence a
 * user reads and the condition as the API description states it. A check that fails throws
 * core::Refusal with one of these entries plus text for each "{name}" in its message, as
 * cannot_write does for CANNOT_WRITE. Nothing here tests a rule: limits and tolerances appear only
 * as prose, so changing one in the code that checks it means changing the words here too. The
 * constants are inline, so many source files can include the header and share one definition.
 * Callers tell refusals apart by code, since many entries share a kind.
 */
#pragma once
// Every refusal of the job service, written once: raised where the rule is checked (as
// core::Refusal), described in the API description from the same entry, and shown by the
// command line in the same words. "{name}" marks a value filled in when raised.
#include <string>
#include <system_error>

#include "app/core/errors.hpp"

namespace trovik::jobs::refusals {

using core::RefusalKind;
using core::RefusalSpec;

// Jobs.
inline constexpr RefusalSpec JOB_NOT_FOUND{"job_not_found", RefusalKind::NotFound, "Highlight job not found.",
                                           "No job has this id"};
inline constexpr RefusalSpec SHUTTING_DOWN{"shutting_down", RefusalKind::Unavailable, "The service is shutting down.",
                                           "The service is stopping"};
// Needs two values when raised, what and reason; cannot_write below supplies both, so the names in
// its list must stay the same as the names in these braces.
inline constexpr RefusalSpec CANNOT_WRITE{"cannot_write", RefusalKind::Failed, "The service cannot write {what}: {reason}.",
                                          "A file of the job cannot be written (the work root is not writable, the "
                                          "disk is full); the message names the file and the system's reason"};
// CANNOT_WRITE for what the system would not write, with the system's reason.
inline core::Refusal cannot_write(const std::string& what, const std::error_code& code) {
  // The text comes from the error code, so pass the code of the call that failed, before another
  // call overwrites it; a code of zero would give the system's text for success as the reason.
  // With what "review.json" and a full disk on Linux the message reads "The service cannot write
  // review.json: No space left on device."
  return core::Refusal(CANNOT_WRITE, {{"what", what}, {"reason", code.message()}});
}

// A video named by a local path (analysis in place, restore, the command line).
inline constexpr RefusalSpec PATH_NOT_ABSOLUTE{"path_not_absolute", RefusalKind::Invalid,
                                               "The gameplay path must be absolute.", "The path is not absolute"};
// Covers any failure to resolve the path, so a file that exists but sits behind a directory
// without permission gets this answer as well.
inline constexpr RefusalSpec SOURCE_MISSING{"source_missing", RefusalKind::NotFound,
                                            "The selected gameplay file no longer exists.",
                                            "The path cannot be resolved (missing, no permission, a loop of links)"};
inline constexpr RefusalSpec SOURCE_NOT_A_FILE{"source_not_a_file", RefusalKind::Invalid,
                                               "The selected gameplay source is not a file.",
                                               "The path names a directory, a FIFO, a device or a socket"};
// The extension is that of the resolved file, not of the path as typed: a link clip.mp4 that
// points to notes.txt is refused. The list of types stands in both texts here and again in
// UPLOAD_TYPE, so a new type has to be added to all of them.
inline constexpr RefusalSpec SOURCE_TYPE{"source_type", RefusalKind::Unsupported,
                                         "Select an MP4, MOV, MKV, WebM, AVI, or M4V gameplay video.",
                                         "The resolved file's extension is not .mp4, .mov, .mkv, .webm, .avi or .m4v"};
inline constexpr RefusalSpec SOURCE_EMPTY{"source_empty", RefusalKind::Invalid, "The selected gameplay video is empty.",
                                          "The file is empty"};
// Differs from SOURCE_TYPE in looking at the content: a sound-only file named .mp4 has an allowed
// extension but no video stream, and ends here.
inline constexpr RefusalSpec SOURCE_NOT_VIDEO{"source_not_video", RefusalKind::Invalid,
                                              "The selected file holds no video that can be read.",
                                              "The file's container is not recognised or holds no video stream"};
inline constexpr RefusalSpec SOURCE_TOO_LARGE{"source_too_large", RefusalKind::TooLarge,
                                              "The gameplay video exceeds the 50 GB local file limit.",
                                              "The file is larger than 50 GiB"};

// Uploads.
inline constexpr RefusalSpec UPLOADS_BUSY{"uploads_busy", RefusalKind::Unavailable,
                                          "Too many uploads are arriving at once; try again in a moment.",
                                          "TROVIK_MAX_UPLOADS uploads are already arriving (Retry-After says when "
                                          "to try again)"};
// The length counts after trimming, so " ab " is two characters and refused, while "abc" passes.
inline constexpr RefusalSpec PLAYER_NAME_MISSING{
    "player_name_missing", RefusalKind::Invalid,
    "Enter your BGMI player name so clips can be limited to your own events.",
    "ign is shorter than 3 characters after trimming"};
// Judged by the name the upload carries, where SOURCE_TYPE goes by the resolved file on disk.
inline constexpr RefusalSpec UPLOAD_TYPE{"upload_type", RefusalKind::Unsupported,
                                         "Upload an MP4, MOV, MKV, WebM, AVI, or M4V gameplay video.",
                                         "The file name's extension is not an allowed one"};
// Applies both to a body whose declared size is over the limit and to one that turns out larger
// while it arrives.
inline constexpr RefusalSpec UPLOAD_TOO_LARGE{"upload_too_large", RefusalKind::TooLarge,
                                              "The gameplay video exceeds the 50 GB local upload limit.",
                                              "The body is, or says it is, larger than 50 GiB"};
inline constexpr RefusalSpec UPLOAD_EMPTY{"upload_empty", RefusalKind::Invalid, "The uploaded video is empty.",
                                          "The body is empty"};

// Saved documents (restore).
inline constexpr RefusalSpec SAVED_NO_DURATION{"saved_no_duration", RefusalKind::Invalid,
                                               "The saved analysis has no duration.",
                                               "The document's duration is missing or not above 0"};
// A duration of exactly 0 is refused like a missing one.
inline constexpr RefusalSpec SAVED_MALFORMED{"saved_malformed", RefusalKind::Invalid,
                                             "The saved analysis candidates are malformed.",
                                             "candidates (or others) is not a list of objects with a non-empty id and "
                                             "a numeric time, or a candidate's feed is not an object or null, or its "
                                             "group not a text or null"};
// The limit is on the sum of both lists: 4000 candidates with 1000 other kills fit, one more of
// either does not. TOO_MANY_MOMENTS counts the candidates alone.
inline constexpr RefusalSpec SAVED_TOO_MANY{"saved_too_many", RefusalKind::Invalid,
                                            "The saved analysis has too many candidates.",
                                            "More than 5000 candidates and other players' kills together"};
// Ids are unique across the two lists together, so a candidate "k1" and another player's kill "k1"
// collide.
inline constexpr RefusalSpec SAVED_DUPLICATE_ID{"saved_duplicate_id", RefusalKind::Invalid,
                                                "Candidate id {id} appears twice.",
                                                "Two candidates or other players' kills share an id"};

// Preview frames.
inline constexpr RefusalSpec FRAMES_NOT_READY{"frames_not_ready", RefusalKind::Conflict,
                                              "Analysis must finish before candidate frames are requested.",
                                              "The job is not done"};
inline constexpr RefusalSpec CANDIDATE_NOT_FOUND{"candidate_not_found", RefusalKind::NotFound,
                                                 "Analyzed candidate not found.",
                                                 "The result has no candidate with this id"};
// Equal offsets are refused too: from 1 to 1 is an empty strip.
inline constexpr RefusalSpec STRIP_RANGE{"strip_range", RefusalKind::Invalid, "from must be less than to.",
                                         "The strip's from offset is not below its to offset"};
inline constexpr RefusalSpec STRIP_SUPERSEDED{"strip_superseded", RefusalKind::Conflict, "A newer strip was asked for.",
                                              "While this strip waited for its turn, a strip of another candidate "
                                              "of the same job was asked for (the user moved on)"};
// The whole message is the filled-in value, so the reason given when raising must be a sentence
// fit for the user.
inline constexpr RefusalSpec FRAME_FAILED{"frame_failed", RefusalKind::Failed, "{reason}",
                                          "The frame could not be extracted; the message is the extraction's"};

// Sources and moments of a finished job.
inline constexpr RefusalSpec SOURCE_GONE{"source_gone", RefusalKind::Gone, "The source video is no longer available.",
                                         "The source is gone, is no longer a regular file, or is another file than the job was made from"};
// Two tabs both load revision 4 and the first one saves; the second still names revision 4, is
// refused and gets the newer review back, so it can merge instead of overwriting.
inline constexpr RefusalSpec REVIEW_CONFLICT{"review_conflict", RefusalKind::Conflict,
                                             "The review was changed elsewhere; here is the current one.",
                                             "The save was based on an older revision than the saved one (another tab "
                                             "saved first); the answer holds the current review"};
// The value for {key} is the name of the offending key. It concerns known keys, as the description
// says.
inline constexpr RefusalSpec REVIEW_INVALID{"review_invalid", RefusalKind::Invalid, "The review's {key} is not valid.",
                                            "A known key of the review has the wrong shape"};
// Failed and cancelled jobs count as not ready, not just those still at work.
inline constexpr RefusalSpec REVIEW_NOT_READY{"review_not_ready", RefusalKind::Conflict,
                                              "Analysis must finish before its review is saved.",
                                              "The job is not done (queued, processing, failed or cancelled): a "
                                              "restart would not keep its review"};
inline constexpr RefusalSpec REVIEW_TOO_LARGE{"review_too_large", RefusalKind::TooLarge, "The review is too large.",
                                              "The review takes more than 2 MiB"};
// An unfinished job gives this same answer, unlike candidate frames, which have FRAMES_NOT_READY
// for that case.
inline constexpr RefusalSpec OTHER_NOT_FOUND{"other_not_found", RefusalKind::NotFound,
                                             "No other player's kill has this id.",
                                             "The id is not among the result's others (or the job is not done)"};
inline constexpr RefusalSpec MOMENTS_NOT_READY{"moments_not_ready", RefusalKind::Conflict,
                                               "Analysis must finish before moments are added.", "The job is not done"};
// A time equal to the duration is still accepted: in a 600 s video 600 passes and 600.5 does not.
inline constexpr RefusalSpec MOMENT_PAST_END{"moment_past_end", RefusalKind::Invalid,
                                             "The moment lies past the end of the video.",
                                             "time is after the video's duration"};
// Adding to 4999 candidates works and brings the result to the limit; the next addition is
// refused.
inline constexpr RefusalSpec TOO_MANY_MOMENTS{"too_many_moments", RefusalKind::Invalid,
                                              "The analysis has too many candidates.",
                                              "The result already has 5000 candidates"};

// Montages.
inline constexpr RefusalSpec MONTAGE_NOT_READY{"montage_not_ready", RefusalKind::Conflict,
                                               "Analysis must finish before montage export.", "The job is not done"};
// Checked last, so a request with a bad clip is told about the clip even while another render
// runs.
inline constexpr RefusalSpec RENDER_RUNNING{"render_running", RefusalKind::Conflict,
                                            "A montage render is already running.",
                                            "After every clip and music test passed, a render still runs"};
inline constexpr RefusalSpec RENDER_NOT_STARTED{"render_not_started", RefusalKind::NotFound,
                                                "Montage render has not been started.",
                                                "No montage was started for the job"};
inline constexpr RefusalSpec RENDER_NOT_RUNNING{"render_not_running", RefusalKind::Conflict,
                                                "No montage render is running.", "The last render already ended"};
inline constexpr RefusalSpec MONTAGE_NOT_FOUND{"montage_not_found", RefusalKind::NotFound, "Montage render not found.",
                                               "No job has this id, or it has no render"};
// Covers error and cancelled as well as processing, so a client that retries on this code alone
// could wait for ever; it has to read the render's state.
inline constexpr RefusalSpec MONTAGE_PENDING{"montage_pending", RefusalKind::Conflict, "Montage is not ready yet.",
                                             "The render is not done (processing, error or cancelled)"};
inline constexpr RefusalSpec REEL_EMPTY{"reel_empty", RefusalKind::Conflict,
                                        "No moment is kept, and none scores high enough for a reel.",
                                        "Nothing is kept in the review and no moment that was not rejected reaches the "
                                        "threshold"};
inline constexpr RefusalSpec MONTAGE_RENDERING{"montage_rendering", RefusalKind::Conflict,
                                               "This montage is still rendering; cancel it first.",
                                               "The montage to delete is the render that still runs"};
inline constexpr RefusalSpec MONTAGE_GONE{"montage_gone", RefusalKind::Gone, "Montage file is no longer available.",
                                          "The file was removed from the job's directory"};
// Takes three values: planned, allowed and preset. The length is measured after merging, so clips
// of 10 to 16 s and 14 to 20 s add 10 s, not 12. reel_length raises it too, for an asked length
// beyond the preset's longest.
inline constexpr RefusalSpec MONTAGE_TOO_LONG{"montage_too_long", RefusalKind::Invalid,
                                              "The montage would last {planned} s, longer than the {allowed} s that "
                                              "{preset} allows.",
                                              "With a preset, the montage as planned (its clips merged, the title card "
                                              "and the blends) lasts longer than the preset's longest length; "
                                              "nothing is rendered"};
inline constexpr RefusalSpec CLIPS_NOT_FOUND{"clips_not_found", RefusalKind::NotFound,
                                             "These clips were not exported.",
                                             "The job has no clip export of this id (a montage's id is no export)"};
inline constexpr RefusalSpec CLIP_REPEATED{"clip_repeated", RefusalKind::Invalid,
                                           "Clip {id} was submitted more than once.", "A clip names a candidate twice"};
inline constexpr RefusalSpec CLIP_UNKNOWN{"clip_unknown", RefusalKind::Invalid, "Clip {id} is not an analyzed BGMI event.",
                                          "A clip names no candidate of the result"};
// A clip that starts and ends at 10 s does not end before it starts, so it falls under CLIP_LENGTH
// instead.
inline constexpr RefusalSpec CLIP_RANGE{"clip_range", RefusalKind::Invalid, "Clip {id} has an invalid time range.",
                                        "A clip ends before it starts"};
// With a 600 s source an end of 600.08 passes and 600.2 is refused.
inline constexpr RefusalSpec CLIP_PAST_END{"clip_past_end", RefusalKind::Invalid, "Clip {id} extends past the source video.",
                                           "A clip ends more than 0.1 s after the source's duration"};
// With the tolerance, 2.96 s and 15.04 s pass, 2.9 s and 15.1 s do not.
inline constexpr RefusalSpec CLIP_LENGTH{"clip_length", RefusalKind::Invalid, "Clip {id} must be between 3 and 15 seconds.",
                                         "A clip is shorter than 3 s or longer than 15 s (0.05 s tolerance)"};
// For an event at 20 s, a clip ending at 19.9 still counts as containing it, and one ending at
// 19.8 does not.
inline constexpr RefusalSpec CLIP_MISSES_EVENT{"clip_misses_event", RefusalKind::Invalid,
                                               "Clip {id} does not contain its verified event.",
                                               "A clip does not contain its candidate's time (0.15 s tolerance)"};
inline constexpr RefusalSpec MUSIC_NOT_ABSOLUTE{"music_not_absolute", RefusalKind::Invalid,
                                                "The music file path must be absolute.", "The music path is not absolute"};
// The music refusals all have the kind Invalid, even for a missing or oversized file, where the
// video's use NotFound and TooLarge; only the code tells them apart.
inline constexpr RefusalSpec MUSIC_MISSING{"music_missing", RefusalKind::Invalid, "The music file no longer exists.",
                                           "The music path cannot be resolved"};
inline constexpr RefusalSpec MUSIC_TYPE{"music_type", RefusalKind::Invalid,
                                        "Choose an MP3, M4A, AAC, WAV, FLAC, OGG or Opus music file.",
                                        "The music file's extension is not an allowed one"};
inline constexpr RefusalSpec MUSIC_TOO_LARGE{"music_too_large", RefusalKind::Invalid,
                                             "The music file is larger than 200 MB.", "The music file is too large"};
inline constexpr RefusalSpec MUSIC_EMPTY{"music_empty", RefusalKind::Invalid, "The uploaded music file is empty.",
                                         "The music upload's body is empty"};

}  // namespace trovik::jobs::refusals
