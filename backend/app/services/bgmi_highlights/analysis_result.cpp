/*
 * Converts the outcome of a highlights analysis to and from JSON, answers questions about its
 * candidates and describes the format as JSON schemas. A result is either filled in by an
 * analysis, with a null document, or built by read from a saved document. In the second case the
 * entries move out of the document into candidates and others, edits happen on those vectors, and
 * to_json puts the lists back. A restore goes through from_json, which tests the raw JSON before
 * it calls read. Lookups by id compare the text that id_text made of it, and additions share one
 * time-ordered insertion.
 */
#include "app/services/bgmi_highlights/analysis_result.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <unordered_set>

#include "app/core/numbers.hpp"
#include "app/core/text.hpp"

namespace trovik::bgmi {

using core::Json;

// The stored type picks the test, so the string "0" is true while the number 0 is false. A float
// of -0.0 counts as false and a NaN as true.
bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    // Reached by the JSON library's remaining types, such as binary values.
    default: return true;
  }
}

// Makes the one text under which ids are compared: read_entry stores it in id, and find,
// keep_other and the duplicate test use it from there. The mapping cannot be reversed, so code
// that needs the original type has to look at written instead.
std::string id_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Booleans are caught before the JSON dump, which would spell them in lower case.
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return core::format_real(v.get<double>());
  return core::dump_compact(v);
}

bool is_object_entry(const EventCandidate& c) { return !c.read_back || c.written.is_object(); }

// An id key that holds null still sets has_id and gets the text "null", so neither field shows
// that the id is unusable. For an entry read back the test therefore goes to the JSON value. The
// at call relies on read_entry, which sets has_id only when written is an object with that key.
bool names_candidate(const EventCandidate& c) {
  if (!c.has_id) return false;
  if (!c.read_back) return !c.id.empty();
  return json_truthy(c.written.at("id"));
}

// For a candidate made in code the id field already is the answer. An entry read back without an
// id gives an empty text.
std::string id_as_written(const EventCandidate& c) {
  if (!c.read_back || !c.has_id) return c.id;
  const Json& id = c.written.at("id");
  return id.is_string() ? id.get<std::string>() : id.dump();
}

// NaN is the mark read_entry leaves for a missing or non-numeric time. Here it becomes a number
// that can be ordered, the same one insert_in_time_order uses for a moved entry.
double time_or_zero(const EventCandidate& c) { return std::isnan(c.time) ? 0.0 : c.time; }

Json AnalysisStats::to_json() const {
  Json out = Json::object();
  out["coarse_windows"] = coarse_windows;
  out["model_candidates"] = model_candidates;
  out["verified_candidates"] = verified_candidates;
  out["strong_candidates"] = strong_candidates;
  out["others"] = others;
  return out;
}

// The exception text is the same for every problem, so a handler has to look at problem, and at id
// for a duplicate, to tell what was wrong.
ResultRejected::ResultRejected(ResultProblem p, std::string i)
    : std::runtime_error("saved result rejected"), problem(p), id(std::move(i)) {}

namespace {

// An entry of a saved list, kept as written. Its id is the routes' text of it (empty when it has
// none); its time NaN when it is not a number, so that no ordering by time counts it.
EventCandidate read_entry(Json entry) {
  EventCandidate c;
  // These three assignments describe an entry with nothing usable in it. One that is not an object
  // returns with just them and its raw value.
  c.read_back = true;
  c.has_id = false;
  c.time = std::numeric_limits<double>::quiet_NaN();
  if (!entry.is_object()) {
    c.written = std::move(entry);
    return c;
  }
  // A field of the wrong type is passed over and keeps what a new EventCandidate holds, while the
  // raw value stays in written. A time sent as the string "12" thus leaves NaN here.
  if (auto id = entry.find("id"); id != entry.end()) {
    c.id = id_text(*id);
    c.has_id = true;
  }
  if (auto time = entry.find("time"); time != entry.end() && time->is_number()) c.time = time->get<double>();
  if (auto score = entry.find("score"); score != entry.end() && score->is_number()) c.score = score->get<double>();
  if (auto group = entry.find("group"); group != entry.end() && group->is_string()) c.group = group->get<std::string>();
  if (auto reason = entry.find("reason"); reason != entry.end() && reason->is_string()) c.reason = reason->get<std::string>();
  // Has to come last: the lookups above read from entry, which no longer holds its members after
  // the move.
  c.written = std::move(entry);
  return c;
}

// Tests one entry of a restored list. The id must be truthy in the sense of json_truthy, so 0,
// false and "" fail although the key is there, while 7 passes. A missing feed or group counts the
// same as null.
bool well_formed(const Json& c) {
  if (!c.is_object()) return false;
  auto id = c.find("id");
  auto time = c.find("time");
  if (id == c.end() || !json_truthy(*id) || time == c.end() || !time->is_number()) return false;
  auto feed = c.find("feed");
  if (feed != c.end() && !feed->is_null() && !feed->is_object()) return false;
  auto group = c.find("group");
  return group == c.end() || group->is_null() || group->is_string();
}

// The entries move out of the document's list, which stays in its place as an empty one: each
// entry is held once, and to_json puts the list back there.
std::vector<EventCandidate> take_list(Json& list) {
  std::vector<EventCandidate> out;
  out.reserve(list.size());
  for (auto& entry : list) out.push_back(read_entry(std::move(entry)));
  list = Json::array();
  return out;
}

Json list_json(const std::vector<EventCandidate>& list) {
  Json out = Json::array();
  for (const auto& c : list) out.push_back(c.to_json());
  return out;
}

// Inserts before the first entry with a later time, so equal times keep the order in which they
// came: with 5, 10, 10, 20 in the list, a new 10 lands right before the 20. Entries whose time is
// NaN never compare as later and are passed over. When nothing is later, the candidate goes to the
// end. The list itself is not sorted here.
void insert_in_time_order(std::vector<EventCandidate>& list, EventCandidate candidate) {
  // A moved entry without a numeric time goes where a time of 0 would.
  const double time = std::isnan(candidate.time) ? 0.0 : candidate.time;
  auto pos = std::find_if(list.begin(), list.end(), [&](const EventCandidate& c) { return c.time > time; });
  list.insert(pos, std::move(candidate));
}

}  // namespace

// Takes what it can use and passes over missing or mistyped keys without refusing the document.
// The audio_peaks and stats members are not filled; their saved values stay in document and leave
// through to_json from there.
AnalysisResult AnalysisResult::read(Json doc) {
  AnalysisResult r;
  // Anything but an object is replaced by an empty object and not by null, since to_json and
  // keep_other take a null document as the sign of a result made by an analysis.
  r.document = doc.is_object() ? std::move(doc) : Json::object();
  if (auto d = r.document.find("duration"); d != r.document.end() && d->is_number()) r.duration = d->get<double>();
  if (auto f = r.document.find("fps"); f != r.document.end() && f->is_number()) r.fps = f->get<double>();
  // A frame size as a saved document says it, when it is one.
  const auto size = [&](const char* key) {
    // The bounds are tested on the double before the cast, because converting a value outside the
    // range of int is undefined. A width of 1080.7 gives 1080, while 0.5 or 2000000 gives 0.
    auto v = r.document.find(key);
    return v != r.document.end() && v->is_number() && v->get<double>() >= 1.0 && v->get<double>() < 1e6
               ? static_cast<int>(v->get<double>())
               : 0;
  };
  r.width = size("width");
  r.height = size("height");
  if (auto c = r.document.find("candidates"); c != r.document.end() && c->is_array()) r.candidates = take_list(*c);
  // The member starts out as an empty list. Resetting it first lets "no value" record that the
  // document had no such list, and to_json then adds none.
  r.others.reset();
  if (auto o = r.document.find("others"); o != r.document.end() && o->is_array()) r.others = take_list(*o);
  // These stretches are copied and not taken out, so document keeps the original list, odd entries
  // included, and to_json writes that one back unchanged.
  if (auto list = r.document.find("non_gameplay"); list != r.document.end() && list->is_array()) {
    for (const auto& s : *list) {
      if (!s.is_object()) continue;
      auto start = s.find("start"), end = s.find("end");
      if (start == s.end() || end == s.end() || !start->is_number() || !end->is_number()) continue;
      r.non_gameplay.push_back({start->get<double>(), end->get<double>()});
    }
  }
  return r;
}

// Tests in a fixed order, duration, shape, count and then duplicates, and reports the first
// failure. The shape is checked on the raw JSON because read would quietly accept odd entries. The
// document is const, so read works on a copy and the caller's JSON stays whole.
AnalysisResult AnalysisResult::from_json(const Json& doc, SavedIds ids) {
  auto duration = doc.find("duration");
  // On a JSON value that is not an object find gives end, so an array or a plain text is refused
  // here too. The negated comparison also refuses NaN.
  if (duration == doc.end() || !duration->is_number() || !(duration->get<double>() > 0.0)) {
    throw ResultRejected(ResultProblem::NoDuration);
  }
  const auto well_formed_list = [](const Json& list) {
    return list.is_array() && std::all_of(list.begin(), list.end(), well_formed);
  };
  auto candidates = doc.find("candidates");
  auto others = doc.find("others");
  if (candidates == doc.end() || !well_formed_list(*candidates) ||
      (others != doc.end() && !well_formed_list(*others))) {
    throw ResultRejected(ResultProblem::Malformed);
  }
  AnalysisResult r = read(doc);
  // Exactly 5000 entries pass; 3000 candidates with 2001 others make 5001 and are refused.
  if (r.listed() > MAX_RESTORED_CANDIDATES) throw ResultRejected(ResultProblem::TooMany);
  if (ids == SavedIds::AsWritten) return r;
  // Ids as the routes compare them (an id 3 and an id "3" are the same candidate).
  std::unordered_set<std::string> seen;
  // One set serves both lists, so an id shared by a candidate and another player's kill is a
  // duplicate as well. Every entry has an id by now, because well_formed demanded one.
  for (const auto* list : {&r.candidates, r.others ? &*r.others : nullptr}) {
    if (!list) continue;
    for (const auto& c : *list) {
      // Named in the message as far as a person reads it: an id may be megabytes long.
      if (!seen.insert(c.id).second) {
        throw ResultRejected(ResultProblem::DuplicateId, core::first_chars(core::utf8_sanitize(c.id), 100));
      }
    }
  }
  return r;
}

Json AnalysisResult::to_json() const {
  // For a result read back, members such as duration, width or stats are not written out. Changing
  // them after read does not reach the output; a change has to be made in document itself, as
  // keep_other does for its count.
  if (!document.is_null()) {
    Json doc = document;
    // A document that held no list of candidates gets one once it has some.
    if (auto c = doc.find("candidates"); (c != doc.end() && c->is_array()) || !candidates.empty()) {
      doc["candidates"] = list_json(candidates);
    }
    if (others) doc["others"] = list_json(*others);
    return doc;
  }
  Json doc = Json::object();
  doc["duration"] = duration;
  doc["fps"] = fps;
  doc["width"] = width;
  doc["height"] = height;
  doc["candidates"] = list_json(candidates);
  // The key is written for an analysis even when others holds no value, then with an empty list.
  doc["others"] = list_json(others ? *others : std::vector<EventCandidate>{});
  Json peaks = Json::array();
  for (const auto& p : audio_peaks) peaks.push_back(p.to_json());
  doc["audio_peaks"] = std::move(peaks);
  doc["stats"] = stats.to_json();
  Json stretches = Json::array();
  for (const auto& s : non_gameplay) {
    // Rounded only on the way out; the stretches in memory keep their full values.
    stretches.push_back(Json{{"start", core::round_half_even(s.start, 2)}, {"end", core::round_half_even(s.end, 2)}});
  }
  doc["non_gameplay"] = std::move(stretches);
  return doc;
}

// The set remembers the groups already counted, and insert reports a repeat through second.
// Candidates in fight-001, fight-001 and no group give 2. A missing or empty group stands for a
// moment of its own, and entries that are not objects are left out.
std::size_t AnalysisResult::moment_count() const {
  std::set<std::string> fights;
  std::size_t count = 0;
  for (const auto& c : candidates) {
    if (!is_object_entry(c)) continue;
    if (c.group && !c.group->empty() && !fights.insert(*c.group).second) continue;
    ++count;
  }
  return count;
}

// Goes through the whole list without relying on its order, since read keeps a saved document's
// entries in the order they were sent.
const EventCandidate* AnalysisResult::earliest() const {
  const EventCandidate* first = nullptr;
  for (const auto& c : candidates) {
    if (c.has_id && !std::isnan(c.time) && (!first || c.time < first->time)) first = &c;
  }
  return first;
}

// Candidates are searched first, so when a result read AsWritten has the same id in both lists,
// the candidate wins. The pointer leads into one of the vectors, and insert_candidate or
// keep_other can make it invalid.
const EventCandidate* AnalysisResult::find(const std::string& candidate_id) const {
  // Other players' kills are shown (and previewed) too, folded below the player's own.
  for (const auto* list : {&candidates, others ? &*others : nullptr}) {
    if (!list) continue;
    for (const auto& c : *list) {
      if (c.has_id && c.id == candidate_id) return &c;
    }
  }
  return nullptr;
}

// Takes one more than the highest number in use and does not fill gaps: manual-002 and manual-007
// give manual-008. Without any such id the first is manual-001.
std::string AnalysisResult::next_manual_id() const {
  size_t highest = 0;
  for (const auto* list : {&candidates, others ? &*others : nullptr}) {
    if (!list) continue;
    for (const auto& c : *list) {
      // Only an id written as text counts: the text of any other id never starts so.
      if (!c.has_id || c.id.rfind("manual-", 0) != 0) continue;
      try {
        // Seven is the length of the prefix. The conversion throws when no number follows it or
        // the number is too large, and such an id is then skipped.
        highest = std::max(highest, static_cast<size_t>(std::stoul(c.id.substr(7))));
      } catch (const std::exception&) {
      }
    }
  }
  char text[32];
  // Three digits are a minimum width: 12 becomes manual-012 and 1000 becomes manual-1000.
  std::snprintf(text, sizeof text, "manual-%03zu", highest + 1);
  return text;
}

void AnalysisResult::insert_candidate(EventCandidate candidate) {
  insert_in_time_order(candidates, std::move(candidate));
}

// The entry is moved out first, then its emptied place is erased. The candidates get a copy, so
// that the same entry can also be returned. The count is taken after the erase, which makes it the
// new length.
std::optional<EventCandidate> AnalysisResult::keep_other(const std::string& candidate_id) {
  if (!others) return std::nullopt;
  auto found = std::find_if(others->begin(), others->end(),
                            [&](const EventCandidate& c) { return c.has_id && c.id == candidate_id; });
  if (found == others->end()) return std::nullopt;
  EventCandidate candidate = std::move(*found);
  others->erase(found);
  insert_in_time_order(candidates, candidate);
  stats.others = others->size();
  if (!document.is_null()) {
    // The saved stats are changed only where they already have this count; a document without the
    // key does not gain one.
    if (auto s = document.find("stats"); s != document.end() && s->is_object() && s->contains("others")) {
      (*s)["others"] = others->size();
    }
  }
  return candidate;
}

namespace {

// The reference resolves only when the API description registers a schema under exactly this name.
Json ref(const std::string& name) { return Json{{"$ref", "#/components/schemas/" + name}}; }
Json number(const std::string& description) { return Json{{"type", "number"}, {"description", description}}; }
Json fraction(const std::string& description) {
  return Json{{"type", "number"}, {"minimum", 0}, {"maximum", 1}, {"description", description}};
}

// An open object with these members, all required, in this order.
Json members(const std::string& title, const std::string& description,
             const std::vector<std::pair<std::string, Json>>& list) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& [name, schema] : list) {
    properties[name] = schema;
    required.push_back(name);
  }
  return Json{{"title", title}, {"description", description}, {"type", "object"}, {"properties", properties},
              {"required", required}};
}

}  // namespace

// Schemas are built in two steps. The members helper takes the required properties, then keys that
// a saved document may lack are added to properties alone, so they are described but not demanded.
// The schemas do not drive the code: from_json has its own tests, and a change to one has to be
// carried over to the other.
std::vector<std::pair<std::string, Json>> result_schemas() {
  std::vector<std::pair<std::string, Json>> out;
  Json candidate_schema =
      members("EventCandidate", "One verified knock or elimination, or a moment added by hand (reason manual).",
              {{"time", number("The event moment in seconds, rounded to 2 decimals.")},
               {"score", fraction("Overall candidate score, rounded to 3 decimals; 0.8 or more counts as strong.")},
               {"reason", Json{{"type", "string"}, {"enum", {"knock", "elimination", "manual"}}}},
               {"evidence_count",
                Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 6}, {"description", "Evidence tests passed."}}},
               {"signals", ref("CandidateSignals")},
               {"model", ref("ModelScores")},
               {"id", Json{{"type", "string"},
                           {"pattern", "^(event|manual)-[0-9]{3,}$"},
                           {"description", "event-001 for the earliest candidate, numbered in time order; "
                                           "manual-001 and on for moments added by hand."}}}});
  // Written by every analysis (null when absent), not required: a document saved before the feed
  // was read lacks them.
  candidate_schema["properties"]["feed"] =
      Json{{"oneOf", Json::array({ref("FeedLine"), Json{{"type", "null"}}})},
           {"description", "The kill-feed line read at the moment; null when none could be read."}};
  candidate_schema["properties"]["group"] =
      Json{{"type", {"string", "null"}},
           {"pattern", "^fight-[0-9]{3,}$"},
           {"description", "fight-NNN on a knock and the later finish of the same enemy (within 30 s): one fight, "
                           "one clip of a reel. null otherwise."}};
  candidate_schema["properties"]["preview_time"] =
      Json{{"type", {"number", "null"}},
           {"description", "Seconds: where the analysis saw the player's own kill message on screen, a little after "
                           "time (the frame at time may come just before the message shows). A card's picture is the "
                           "frame route's frame at offset preview_time - time. null when the window saw none; a "
                           "document saved without it is shown at time."}};
  candidate_schema["properties"]["owner"] =
      Json{{"type", {"string", "null"}},
           {"description", "Whose kill the service decided it is: player (whatever name the kill feed was read as) or "
                           "other (another player's, kept apart in others until kept anyway). null in a document "
                           "saved without it."}};
  out.emplace_back("EventCandidate", std::move(candidate_schema));

  Json count = Json{{"type", "integer"}, {"minimum", 0}};
  Json stats_schema = members("AnalysisStats", "Counters of the analysis stages.",
                              {{"coarse_windows", count}, {"model_candidates", count}, {"verified_candidates", count},
                               {"strong_candidates", count}});
  stats_schema["properties"]["others"] = Json{
      {"type", "integer"}, {"minimum", 0}, {"description", "Other players' kills kept apart (the length of others)."}};
  out.emplace_back("AnalysisStats", std::move(stats_schema));

  Json result_schema =
      members("AnalysisResult",
              "The result document of an analysis: the video's properties, the verified candidates in time order, "
              "the strongest audio impacts (at most 12, strongest first) and the stage counters. The same document "
              "is written to the job's analysis.json and is what the restore route takes back.",
              {{"duration", number("Seconds (frame count / frame rate), rounded to 3 decimals.")},
               {"fps", number("Container frame rate, rounded to 3 decimals.")},
               {"width", Json{{"type", "integer"}}},
               {"height", Json{{"type", "integer"}}},
               {"candidates", Json{{"type", "array"}, {"items", ref("EventCandidate")}}},
               {"audio_peaks", Json{{"type", "array"}, {"items", ref("AudioPeak")}, {"maxItems", 12}}},
               {"stats", ref("AnalysisStats")}});
  // Not required: a document saved before other players' kills were kept apart lacks it.
  result_schema["properties"]["others"] =
      Json{{"type", "array"},
           {"items", ref("EventCandidate")},
           {"description",
            "Other players' kills, kept apart: candidates whose kill-feed line was read with confidence 0.6 or more "
            "and names a killer that is not the player (name similarity below 0.8), in time order, with ids from the "
            "same numbering as the candidates. A line that cannot be read, or only with less confidence, leaves its "
            "candidate among the candidates. POST /api/highlights/{job_id}/others/{candidate_id}/keep moves one "
            "back."}};
  result_schema["properties"]["non_gameplay"] =
      Json{{"type", "array"},
           {"items", Json{{"type", "object"},
                          {"required", {"start", "end"}},
                          {"properties", Json{{"start", Json{{"type", "number"}}}, {"end", Json{{"type", "number"}}}}}}},
           {"description",
            "The stretches (seconds, in time order) where the analysis saw a menu or lobby screen instead of "
            "gameplay. A default clip keeps out of them where it can. Absent in a document saved without it."}};
  out.emplace_back("AnalysisResult", std::move(result_schema));

  // Shared by both lists of SavedResult. The maxItems bounds each list by itself, while from_json
  // applies the same number to the two together.
  const Json saved_entries =
      Json{{"type", "array"},
           {"maxItems", MAX_RESTORED_CANDIDATES},
           {"items", Json{{"type", "object"}, {"required", {"id", "time"}},
                          {"properties", Json{{"time", Json{{"type", "number"}}}}}}}};
  out.emplace_back(
      "SavedResult",
      Json{{"title", "SavedResult"},
           {"description",
            "A result document as a restore accepted it: a duration above 0 and at most 5000 candidates and other "
            "players' kills (others) together, each with a non-empty id and a numeric time, its feed an object or "
            "null and its group a text or null. Every other key is kept as it was sent."},
           {"type", "object"},
           {"properties",
            {{"duration", Json{{"type", "number"}, {"exclusiveMinimum", 0}}},
             {"candidates", saved_entries},
             {"others", saved_entries}}},
           {"required", {"duration", "candidates"}}});
  return out;
}

// The result is embedded as given, without a test or a change.
Json analysis_file_document(const std::string& filename, const std::string& ign, const Json& result) {
  Json doc = Json::object();
  doc["filename"] = filename;
  doc["ign"] = ign;
  doc["result"] = result;
  return doc;
}

}  // namespace trovik::bgmi
