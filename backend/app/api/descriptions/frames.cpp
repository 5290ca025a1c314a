// The descriptions of the preview routes: a candidate's frame and its strip for trimming.
#include "app/api/descriptions/descriptions.hpp"

#include "app/api/descriptions/common.hpp"
#include "app/jobs/clip_rules.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::api::descriptions {

namespace refusals = jobs::refusals;

// The offset is added to the candidate's time and the sum is then held inside the video: a
// candidate at 3 s with offset -10 asks for -7 s and gets the frame at 0. Rounding to the
// millisecond is what lets nearly equal offsets share one cached picture.
void candidate_frame(Route& r) {
  named(r, "candidate_frame", "Candidate preview frame");
  r.description =
      "A JPEG still of the source at the candidate's time plus offset, kept within the video (0 to 0.05 s "
      "before its end); made once per millisecond and served from the job's cache after that.";
  // STRIP_SECONDS_BEFORE is a positive distance, hence the minus sign for the lower bound. The
  // description repeats the bounds as plain text, so it has to be edited along with the constants.
  r.query_schema = Schema{"", {Field::number("offset").optional_value(0.0).range(-jobs::STRIP_SECONDS_BEFORE, jobs::STRIP_SECONDS_AFTER).describe(
                                  "Seconds added to the candidate's time, -10 to 4.")}};
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                  path_parameter("candidate_id", "The id of a candidate of the job's result (event-001, ...).")};
  // The browser may reuse the picture for an hour, but private keeps it out of shared caches.
  r.responses = {ResponseDoc::file(200, "image/jpeg", "The picture.").header("Cache-Control", "private, max-age=3600")};
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::CANDIDATE_NOT_FOUND, &refusals::FRAMES_NOT_READY,
                  &refusals::SOURCE_GONE, &refusals::FRAME_FAILED, &refusals::SHUTTING_DOWN});
  // An image element cannot send the token header, so the picture has to be loadable with the
  // query from media_link.
  r.signed_links = true;
}

// The tiles include both ends of the span. With the defaults, from -10, to 4 and count 8, the step
// is 14 / 7 = 2 s, giving offsets -10, -8 and so on up to 4.
void candidate_strip(Route& r) {
  named(r, "candidate_strip", "Candidate frame strip");
  r.description =
      "One JPEG contact sheet for trimming: count stills of the source in one row, each 320 pixels wide (height "
      "even, the source's aspect kept), at the candidate's time plus from + i * (to - from) / (count - 1) "
      "seconds, kept within the video like the frame route and rounded to the millisecond; X-Strip-Times lists "
      "the tiles' times. A strip still waiting for its turn when a strip of another candidate of the same job "
      "is asked for is answered 409 strip_superseded: the user has moved to another card.";
  // Each range tests one value alone, so from=4 with to=-10 passes all of them; the rule that to
  // lies above from needs a check across both fields. The lower bound of 2 for count also keeps
  // the divisor count - 1 above zero.
  r.query_schema = Schema{"", {Field::number("from").optional_value(-jobs::STRIP_SECONDS_BEFORE).range(-jobs::STRIP_SECONDS_BEFORE, jobs::STRIP_SECONDS_AFTER).describe(
                                   "Seconds from the candidate's time of the first tile, -10 to 4."),
                               Field::number("to").optional_value(jobs::STRIP_SECONDS_AFTER).range(-jobs::STRIP_SECONDS_BEFORE, jobs::STRIP_SECONDS_AFTER).describe(
                                   "Seconds from the candidate's time of the last tile, -10 to 4; above from."),
                               Field::integer("count").optional_value(8).range(2, 12).describe(
                                   "The number of tiles, 2 to 12.")}};
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                  path_parameter("candidate_id", "The id of a candidate of the job's result (event-001, ...).")};
  // The header is needed because the times cannot be worked out from the query alone. For a
  // candidate at 5 s, the default offsets ask for -5, -3 and -1 s first, and all three tiles are
  // held at 0.
  r.responses = {ResponseDoc::file(200, "image/jpeg", "The strip.")
                     .header("Cache-Control", "private, max-age=3600")
                     .header("X-Strip-Times", "The tiles' times in seconds, comma-separated, 3 decimals.")};
  // The frame route's refusals plus two that only a strip can meet: a bad span, and being
  // overtaken by a strip of another candidate.
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::CANDIDATE_NOT_FOUND, &refusals::FRAMES_NOT_READY,
                  &refusals::STRIP_RANGE, &refusals::STRIP_SUPERSEDED, &refusals::SOURCE_GONE,
                  &refusals::FRAME_FAILED, &refusals::SHUTTING_DOWN});
  r.signed_links = true;
}

}  // namespace trovik::api::descriptions
