// The descriptions of the routes that keep what the player decided: the review, added moments
// and other players' kills taken back.
#include "app/api/descriptions/descriptions.hpp"

#include "app/api/descriptions/common.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/review.hpp"

namespace trovik::api::descriptions {

namespace refusals = jobs::refusals;

// The answer is the whole SavedReview document, revision included. That revision is what the page
// sends back with its next save, so a page reads here before it writes with save_review.
void get_review(Route& r) {
  named(r, "get_review", "The job's review");
  r.description =
      "What the player decided (\"decisions\": candidate id to \"keep\" or \"reject\"), the trims "
      "(\"trims\": candidate id to [start, end] in seconds), the moments added by hand (\"added\") and the "
      "montage settings last used (\"montage\"), kept in the job's directory: every tab and every restart "
      "sees the same review. Its revision counts the saves; 0 means nothing was saved yet. Poll it to see "
      "another tab's changes.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.blocking = true;  // reads the job's file
  r.responses = {ResponseDoc::json(200, "The review.", api_ref("SavedReview"))};
  // A job without a saved review is no refusal: it is answered with revision 0. Only an unknown
  // job is refused.
  refusals_of(r, {&refusals::JOB_NOT_FOUND});
}

// Saves are guarded by the revision instead of a lock. If two tabs both read revision 4 and the
// first save makes it 5, the second save still names 4, changes nothing and gets the review of
// revision 5 back in "current".
void save_review(Route& r) {
  named(r, "save_review", "Save the job's review");
  r.description =
      "Saves the review written on top of revision `revision` (the one the page last read or saved) and "
      "answers the saved review with the next revision. A save based on an older revision (another tab saved "
      "first) changes nothing and is answered 409 with the current review in \"current\", so the page can "
      "merge it or reload instead of overwriting. Keys other than decisions, trims, added and montage are "
      "kept as sent; the review may take at most 2 MiB. Only a finished (done) job's review is saved.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.body = http::BodyKind::Json;
  // The lower bound keeps negative numbers away from the handler, which reads the revision as an
  // unsigned 64-bit integer. The review is any object here, because its content is judged by the
  // service, which answers REVIEW_INVALID.
  r.body_schema = Schema{"SaveReviewRequest",
                         {Field::integer("revision").require().at_least(0).describe(
                              "The revision this review was based on (0 for the first save)"),
                          Field::any_object("review").require().describe("The whole review")}};
  // The limit covers the whole request body, not just the review, so 64 KiB is added for the
  // wrapping object and the revision. With the 2 MiB named above that makes 2,097,152 + 65,536 =
  // 2,162,688 bytes, and a review slightly over its own limit can still reach the service and be
  // refused as REVIEW_TOO_LARGE.
  r.body_limit = jobs::MAX_REVIEW_BYTES + 64 * 1024;
  r.blocking = true;  // writes and flushes the job's file
  // The conflict is written out by hand because its body has a second key, "current", beside the
  // "detail" message. The enum takes the message from the refusal itself, so document and answer
  // share one text.
  ResponseDoc stale = ResponseDoc::json(
      409, "Another save came first: nothing changed; the current review.",
      Json{{"type", "object"},
           {"properties",
            Json{{"detail", Json{{"type", "string"}, {"enum", {std::string(jobs::refusals::REVIEW_CONFLICT.message)}}}},
                 {"current", api_ref("SavedReview")}}},
           {"required", Json::array({"detail", "current"})}});
  // Listed with the 409 refusals the same status carries.
  stale.messages.emplace_back(jobs::refusals::REVIEW_CONFLICT.message);
  // stale is moved from here, so its message has to be added before this statement.
  r.responses = {ResponseDoc::json(200, "The saved review, with its new revision.", api_ref("SavedReview")),
                 std::move(stale)};
  // REVIEW_CONFLICT is left out of this list since the stale answer above already documents it;
  // REVIEW_NOT_READY stands for a job that is not done.
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::REVIEW_NOT_READY, &refusals::REVIEW_INVALID,
                  &refusals::REVIEW_TOO_LARGE, &refusals::CANNOT_WRITE});
}

// The time asked for and the time stored can differ by the rounding: 12.346 becomes 12.35. A page
// should therefore go by the candidate in the answer, not by the number it sent.
void add_moment(Route& r) {
  named(r, "add_moment", "Add a moment the analysis missed to a finished job's result");
  r.description =
      "Adds a candidate with reason \"manual\" at the chosen time (rounded to 2 decimals; score and signals 0) to "
      "the job's result, in time order, with the id manual-NNN, and writes analysis.json again. The frame and "
      "montage routes then take it like the others.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT)};
  r.body = http::BodyKind::Json;
  // Only the lower end can be checked from the request alone. The upper end depends on the job's
  // video, so the service checks it and answers MOMENT_PAST_END.
  r.body_schema =
      Schema{"ManualMomentRequest", {Field::number("time").require().at_least(0.0).describe("Seconds in the source video")}};
  r.blocking = true;  // writes analysis.json
  r.responses = {ResponseDoc::json(200, "The new candidate.", api_ref("EventCandidate"))};
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::MOMENTS_NOT_READY, &refusals::MOMENT_PAST_END, &refusals::CANNOT_WRITE,
                  &refusals::TOO_MANY_MOMENTS});
}

// The move needs no body: the two path parameters name the job and the kill. Since the id is kept,
// decisions and trims stored under that id in the review still point at the same candidate.
void keep_other(Route& r) {
  named(r, "keep_other", "Move another player's kill back among the candidates");
  r.description =
      "The analysis keeps apart the candidates whose kill-feed line names another killer (read with confidence "
      "0.6 or more, the name not matching the player's: similarity below 0.8 on the normalised names) in the "
      "result's \"others\". This moves one of them back into \"candidates\", in time order, keeping its id, and "
      "writes analysis.json again; the frame and montage routes then take it like the others.";
  r.parameters = {path_parameter("job_id", JOB_ID_TEXT),
                  path_parameter("candidate_id", "The id of a candidate among the result's others (event-002, ...).")};
  r.blocking = true;  // writes analysis.json
  r.responses = {ResponseDoc::json(200, "The candidate, now among the candidates.", api_ref("EventCandidate"))};
  // The candidate is looked up among the result's others alone, so an id that is not there is
  // answered with OTHER_NOT_FOUND.
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::OTHER_NOT_FOUND, &refusals::CANNOT_WRITE});
}

}  // namespace trovik::api::descriptions
