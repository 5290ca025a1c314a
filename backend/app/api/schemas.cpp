/*
 * Registers the named JSON schemas that the route descriptions refer to in their answers. Small
 * helpers build the recurring shapes, add_api_schemas puts them together and hands them to the
 * router by name, and api_ref makes the references that point back to those names. Enumerations
 * and score lists are read from the tables of the job and analysis code, while the prose and the
 * remaining members are written by hand and have to be kept in step with the answers.
 * register_routes calls add_api_schemas before it adds the routes.
 */
#include "app/api/schemas.hpp"

#include <map>
#include <vector>

#include "app/jobs/job.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"
#include "app/services/bgmi_highlights/signals.hpp"

namespace trovik::api {

using core::Json;

// api_ref("SavedReview") gives {"$ref": "#/components/schemas/SavedReview"}. The name is not
// checked here: a misspelt one still yields a reference, but one that leads nowhere, so it must
// match a name passed to add_schema.
Json api_ref(const std::string& name) { return Json{{"$ref", "#/components/schemas/" + name}}; }

namespace {

// Sets no range; a value with bounds uses fraction or writes its schema out with a minimum.
Json number(const std::string& description) { return Json{{"type", "number"}, {"description", description}}; }

// For values from 0 to 1, both ends included. The helper rounds nothing: how many decimals a value
// has is told in its description only.
Json fraction(const std::string& description) {
  return Json{{"type", "number"}, {"minimum", 0}, {"maximum", 1}, {"description", description}};
}

Json text(const std::string& description) { return Json{{"type", "string"}, {"description", description}}; }

// An object with these members, all required, in this order.
Json object(const std::string& title, const std::string& description, const std::vector<std::pair<std::string, Json>>& members,
            bool closed) {
  // properties and required are filled in the same pass, so a member cannot be described and then
  // forgotten in the required list. The price is that an optional member has to be taken out of
  // required afterwards, as JobStatus does with render.
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& [name, schema] : members) {
    properties[name] = schema;
    required.push_back(name);
  }
  Json s = Json{{"title", title}, {"description", description}, {"type", "object"}, {"properties", properties},
                {"required", required}};
  // A closed object allows no keys beyond those listed, so a new key in such an answer needs its
  // entry here too. An open one leaves additionalProperties out, which in JSON Schema means extra
  // keys are accepted.
  if (closed) s["additionalProperties"] = false;
  return s;
}

// The greatest number of lines is stated in the description and not as maxItems, since it differs
// between the job's log and the render's.
Json log_lines(const std::string& description) {
  return Json{{"type", "array"}, {"items", Json{{"type", "string"}}}, {"description", description}};
}

// The anchors make it cover the whole id: exactly 32 characters, digits and lowercase a to f. An
// id with uppercase letters or dashes does not match.
const char* const JOB_ID_PATTERN = "^[0-9a-f]{32}$";

}  // namespace

// Runs once for a router, as part of register_routes. References may be made before the schema
// they name is added, as they are plain text; what matters is that every name exists in the end.
void add_api_schemas(http::Router& router) {
  // The signals in display order, each with its label as title (the page draws its bars from it).
  std::vector<std::pair<std::string, Json>> signals;
  // Read from the table of signals, so a signal added there appears in the schema without a change
  // here. The key names the member and the label becomes its title.
  for (const auto& signal : bgmi::CANDIDATE_SIGNALS) {
    signals.emplace_back(std::string(signal.key), Json{{"type", "number"}, {"title", std::string(signal.label)}});
  }
  router.add_schema("CandidateSignals",
                    object("CandidateSignals",
                           "The signal breakdown of a candidate, each rounded to 3 decimals; overall equals score. "
                           "player_name is the similarity of the player's name to the killer read in the kill feed "
                           "(see FeedLine), 0.0 when no line was read.",
                           signals, false));
  std::vector<std::pair<std::string, Json>> classes;
  // The model's classes come from their own table in the same way, but without a title, as this
  // table is used for its keys alone.
  for (const auto& score : bgmi::MODEL_CLASSES) classes.emplace_back(std::string(score.key), Json{{"type", "number"}});
  router.add_schema("ModelScores", object("ModelScores",
                                          "The detector's class maxima for the frame behind the candidate, rounded "
                                          "to 4 decimals.",
                                          classes, false));
  // By the name rule in this text, two normalised names of 8 characters with one edit between them
  // score 1 - 1/8 = 0.875 and count as the same player; two edits give 0.75 and count as different
  // ones. The confidence is a product, so a mean of 0.9 with a fit of 0.6 gives 0.54, which is
  // below 0.6 and leaves the killer untrusted. The rule is described here and not computed, so a
  // change to it must be made in this text as well.
  router.add_schema(
      "FeedLine",
      object("FeedLine",
             "The kill-feed line read at the candidate's moment (PP-OCRv4, on the few frames at and after it): "
             "\"{killer} knocked out|eliminated|finished|killed|finally killed {victim}\", optionally followed by "
             "\" by headshot\" or \" with {weapon}\"; a killer \"You\" is the player. Names are compared by the player-name rule: case folded, letters and digits only "
             "(decorations and \"xX_..._Xx\" wings dropped), the usual OCR confusions mapped to one form (0/O/o, "
             "1/l/I/i/|, 5/S/s, 8/B, 2/Z, rn/m, vv/w), then 1 - Levenshtein distance / longer length; 0.8 or more "
             "is the same player.",
             {{"text", text("The line as read.")},
              {"killer", text("The name before the action.")},
              {"action", Json{{"type", "string"}, {"enum", {"knocked out", "eliminated", "finished", "killed", "finally killed"}}}},
              {"headshot", Json{{"type", "boolean"}}},
              {"weapon", Json{{"type", {"string", "null"}}, {"description", "After \" with \", when the line names one."}}},
              {"victim", text("The name after the action.")},
              {"confidence", fraction("The recogniser's mean character confidence times how well the line fits the form, "
                                      "rounded to 3 decimals. At 0.6 or more the killer is trusted: another "
                                      "killer's candidate is then kept apart in the result's others.")}},
             false));
  // The result's own schemas come from beside its type.
  std::map<std::string, Json> result_schemas;
  // Collected by name first, so that the schemas can be added in the order wanted here, whatever
  // order they arrive in. Each is moved, not copied, into the map.
  for (auto& [name, schema] : bgmi::result_schemas()) result_schemas[name] = std::move(schema);
  // at() throws if the result's code no longer supplies this name, so a renamed schema shows up at
  // registration and not as a broken reference in the document. The move empties the map's entry,
  // so a name may be taken only once.
  router.add_schema("EventCandidate", std::move(result_schemas.at("EventCandidate")));
  // Written here and not taken from the result's schemas. It is added between them, which is why
  // EventCandidate is handled apart from the loop below.
  router.add_schema("AudioPeak", object("AudioPeak", "A strong audio impact.",
                                        {{"time", number("Seconds from the start, rounded to 2 decimals.")},
                                         {"score", fraction("Rounded to 3 decimals.")}},
                                        false));
  for (const char* name : {"AnalysisStats", "AnalysisResult", "SavedResult"}) {
    router.add_schema(name, std::move(result_schemas.at(name)));
  }

  // One list shared by the render view, the montage and the job status, so a status added to
  // ALL_STATUSES reaches all three enums.
  Json statuses = Json::array();
  for (auto status : jobs::ALL_STATUSES) statuses.push_back(std::string(jobs::status_name(status)));
  // Every member is required, so a value that is not known is sent as null (error, time_left) and
  // not left out. The plan can hold fewer clips than were chosen: 10 to 15 s and 14 to 20 s
  // overlap and become one clip from 10 to 20 s with both ids. Touching is enough, so 10 to 15 s
  // and 15 to 20 s merge as well.
  router.add_schema(
      "MontageRenderView",
      object("MontageRenderView", "The job's current or last montage render.",
             {{"status", Json{{"type", "string"},
                              {"enum", statuses},
                              {"description", "queued while it waits for a free render slot (renders across all jobs are "
                                              "limited by TROVIK_MAX_RENDERS; phase then tells its place in line), "
                                              "processing until the render ends in done, error or cancelled."}}},
              {"progress", fraction("Rounded to 4 decimals.")},
              {"phase", text("The current step: \"Preparing montage\" first, \"Montage ready\", \"Render failed\" "
                             "or \"Cancelled\" at the end.")},
              {"logs", log_lines("\"HH:MM:SS  message\" lines, oldest first, at most 80 (81 after a failure).")},
              {"error", Json{{"type", {"string", "null"}}, {"description", "The renderer's message after a failure."}}},
              {"filename", text("The output file's name, also its download name.")},
              {"montage_id", text("The montage's id, as GET /api/highlights/{job_id}/montages lists it.")},
              {"plan", Json{{"type", "array"},
                            {"description",
                             "The clips as rendered, in order: clips that overlap or touch in the source are merged "
                             "into one covering them all (ids lists every candidate it covers); empty for a "
                             "montage taken back after a restart."},
                            {"items", Json{{"type", "object"},
                                           {"properties", Json{{"start", Json{{"type", "number"}}},
                                                               {"end", Json{{"type", "number"}}},
                                                               {"ids", Json{{"type", "array"},
                                                                            {"items", Json{{"type", "string"}}}}}}},
                                           {"required", Json::array({"start", "end", "ids"})}}}}},
              {"time_left", Json{{"type", {"number", "null"}},
                                 {"description",
                                  "Whole seconds left, from the pace of the render's progress over the last 20 s "
                                  "(0 once done); null while it cannot be told."}}}},
             true));
  // The same shape serves kept montages and the latest unfinished render. Before a render is done,
  // size and length are 0 and finished_at is null, so a reader should go by status and not take a
  // size of 0 for an empty file.
  router.add_schema(
      "Montage",
      object("Montage", "One of a job's montages.",
             {{"montage_id", text("32 lowercase hexadecimal digits.")},
              {"title", text("The title it was rendered with.")},
              {"filename", text("The MP4's name, also its download name.")},
              {"settings", Json{{"type", "object"}, {"description", "The settings it was rendered with, as sent."}}},
              {"status", Json{{"type", "string"}, {"enum", statuses},
                              {"description", "done for a kept montage; queued, processing, error or cancelled for "
                                              "the latest render while it has not finished."}}},
              {"size", Json{{"type", "integer"}, {"minimum", 0}, {"description", "Bytes (0 until done)."}}},
              {"length", number("Seconds (0 until done).")},
              {"created_at", number("When its render started, seconds since the Unix epoch.")},
              {"finished_at", Json{{"type", {"number", "null"}}, {"description", "When it was done."}}}},
             true));
  // Kept in a variable and not passed straight on, because its required list is changed below. The
  // result uses anyOf and not oneOf: a saved document may fit both result schemas at once, which
  // oneOf would reject.
  Json view = object(
      "JobStatus",
      "The status view of a job. result is null until the analysis is done; render is present only once a "
      "montage was started.",
      {{"job_id", Json{{"type", "string"}, {"pattern", JOB_ID_PATTERN}}},
       {"status", Json{{"type", "string"},
                       {"enum", statuses},
                       {"description",
                        "queued, then processing, then done, error or cancelled; a restored job is done at once."}}},
       {"progress", fraction("Rounded to 4 decimals; never goes down within one analysis.")},
       {"phase", text("The current step, shown to the user (\"Source ready\", \"Starting BGMI scan\", the "
                      "analysis phases, \"Analysis complete\", \"Analysis failed\", \"Cancelled\", \"Restored from "
                      "the last review\").")},
       {"logs", log_lines("\"HH:MM:SS  message\" lines, oldest first, at most 120.")},
       {"ign", text("The player's in-game name, trimmed, at most 64 characters.")},
       {"filename", text("The video's file name, at most 255 characters.")},
       {"result", Json{{"anyOf", Json::array({api_ref("AnalysisResult"), api_ref("SavedResult"), Json{{"type", "null"}}})},
                       {"description",
                        "The analysis result document once the job is done (for a restored job, the saved document "
                        "as it was sent), null before."}}},
       {"error", Json{{"type", {"string", "null"}}, {"description", "The analysis' message after a failure."}}},
       {"created_at", number("Seconds since the Unix epoch, with fraction.")},
       {"step", text("What the analysis is doing, in a player's words: one line per phase (the phase and the log "
                     "keep the service's own words).")},
       {"time_left", Json{{"type", {"number", "null"}},
                          {"description",
                           "Whole seconds left of a processing analysis, from the pace of its recent progress "
                           "(over at most the last 20 s, counted in the analysis' share of its time: the coarse "
                           "scan is nearly all of it) (0 once done); null while it cannot be told, and for a "
                           "queued, failed or cancelled one."}}},
       {"render", api_ref("MontageRenderView")}},
      true);
  // object() made all 13 members required, in the order given, so the last entry, index 12, is
  // render. It has to stay the last member above: one added after it would become the optional
  // one, and render would be required of jobs that never started a montage.
  view["required"].erase(view["required"].size() - 1);  // render only once a montage was started
  router.add_schema("JobStatus", view);

  // The answer of all three ways to make a job. It is closed, so the id an upload also sends in a
  // header has no counterpart beyond this one key.
  router.add_schema("JobCreated",
                    object("JobCreated", "A new job.",
                           {{"job_id", Json{{"type", "string"},
                                            {"pattern", JOB_ID_PATTERN},
                                            {"description", "32 lowercase hexadecimal digits."}}}},
                           true));
  // The two values are the ones cancel_or_delete can answer. Only "deleted" is final; after
  // "cancelling" the job still exists.
  router.add_schema(
      "JobDeleted",
      object("JobDeleted",
             "deleted: the job and its directory are gone. cancelling: its analysis or render was still running "
             "and has been told to stop; delete again once it has.",
             {{"status", Json{{"type", "string"}, {"enum", {"deleted", "cancelling"}}}}}, true));
  // Used both as the answer of the review routes and as "current" in the 409 of a stale save. The
  // outer object is closed, while the review inside sets neither required nor
  // additionalProperties, so an empty review and keys the service does not know both fit. A trim
  // is an array of exactly two numbers, for instance [12.5, 18].
  router.add_schema(
      "SavedReview",
      object("SavedReview", "A job's review as the service keeps it.",
             {{"revision", Json{{"type", "integer"}, {"minimum", 0},
                                {"description", "How many saves made it; 0 before the first."}}},
              {"review",
               Json{{"type", "object"},
                    {"description",
                     "decisions (candidate id to keep or reject), trims (candidate id to [start, end]), added "
                     "(moments added by hand), montage (the settings last used), and any other key the page "
                     "keeps."},
                    {"properties",
                     Json{{"decisions", Json{{"type", "object"},
                                             {"additionalProperties", Json{{"type", "string"}, {"enum", {"keep", "reject"}}}}}},
                          {"trims", Json{{"type", "object"},
                                         {"additionalProperties", Json{{"type", "array"},
                                                                       {"items", Json{{"type", "number"}}},
                                                                       {"minItems", 2},
                                                                       {"maxItems", 2}}}}},
                          {"added", Json{{"type", "array"}}},
                          {"montage", Json{{"type", "object"}}}}}}},
              {"updated_at", number("Seconds since the Unix epoch of the last save; 0 before the first.")}},
             true));
  // Fits answers that hold just these two keys, as start_montage and start_clip_export give them.
  // The reel's answer also has clips and plan, which this closed object would not allow.
  router.add_schema("MontageStarted",
                    object("MontageStarted", "The render runs in the background.",
                           {{"status", Json{{"const", "processing"}}},
                            {"montage_id", text("The new montage's id.")}},
                           true));
}

}  // namespace trovik::api
