/*
 * Turns the body of a montage request into checked, typed input for a render. The schema is built
 * once from the defaults and the preset table, and a body must have passed it before
 * parse_montage_request reads it, since the parser takes title and clips without testing for them.
 * The schema judges each value by itself. montage_plan then compares the clips with each other and
 * with the analysis result, and checked_settings looks at the music file on disk. A rule broken in
 * those two steps ends in a Refusal at the first failure.
 */
#include "app/jobs/montage_request.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/core/paths.hpp"
#include "app/core/text.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/saved_result.hpp"
#include "app/services/montage/presets.hpp"

namespace trovik::jobs {

using core::Field;
using core::Json;
using core::Refusal;
using core::Schema;

namespace {

// Read from the PRESETS table, so a preset added there is accepted by the schema without a change
// here.
std::vector<std::string> preset_ids() {
  std::vector<std::string> ids;
  for (const auto& preset : montage::PRESETS) ids.emplace_back(preset.id);
  return ids;
}

// Settings that are off (or none) when absent, and never written as null into a record.
const char* const OFF_WHEN_ABSENT[] = {"preset", "slow_motion", "punch_in", "overlays"};

// Builds the schema from the inside out: each nested block is made first, because the field that
// holds it takes it as a shared pointer.
Schema make_montage_request_schema() {
  // These bounds test start and end separately. That end lies after start, the length, the
  // source's duration and the candidate's time need more than one value and are tested in
  // montage_plan. The numbers in the descriptions are plain text, so a changed limit has to be
  // changed there too.
  auto clip = std::make_shared<Schema>(Schema{
      "MontageClip",
      {Field::string("id").require().describe("The id of a candidate of the job's result, at most once per request."),
       Field::number("start").require().at_least(0.0).describe("Seconds in the source."),
       Field::number("end").require().above(0.0).describe(
           "Seconds in the source: after start, at most 0.1 s past the source's duration; the clip lasts 3 to 15 s "
           "(0.05 s tolerance) and contains its candidate's time (0.15 s tolerance).")},
      Json{{"x-min-seconds", MIN_CLIP_SECONDS}, {"x-max-seconds", MAX_CLIP_SECONDS}}});
  auto music = std::make_shared<Schema>(Schema{
      "MontageMusic",
      {Field::string("path").require().length(3, 32767).describe(
           "Absolute path of a music file (or one under ~/, the home of the service's user): MP3, M4A, AAC, WAV, FLAC, OGG or Opus, at most 200 MB."),
       Field::number("gain_db").optional_value(MONTAGE_DEFAULTS.music_gain_db).range(-40.0, 6.0).describe("Level change of the music in dB."),
       Field::boolean("duck").optional_value(MONTAGE_DEFAULTS.music_duck).describe("Lower the music while the game audio is loud.")}});
  auto title = std::make_shared<Schema>(Schema{
      "MontageTitle",
      {Field::string("text").require().length(1, 80).describe("Text of the title card, 1 to 80 characters."),
       Field::number("seconds").optional_value(MONTAGE_DEFAULTS.title_seconds).range(0.5, 6.0).describe("Length of the title card in seconds.")}});
  // The defaults are read from a default-made SlowMotion, so the struct stays the one place that
  // sets them. They apply inside a block that is present; an absent block means off.
  auto slow_motion = std::make_shared<Schema>(Schema{
      "MontageSlowMotion",
      {Field::number("speed").optional_value(montage::SlowMotion{}.speed).range(0.25, 0.9).describe(
           "Speed of the slowed span: 0.5 plays it at half speed, twice as long"),
       Field::number("seconds").optional_value(montage::SlowMotion{}.seconds).range(0.2, 3.0).describe(
           "Seconds of the source slowed at each moment, a quarter of them before it; the montage grows by the "
           "slowing")}});
  auto punch_in = std::make_shared<Schema>(Schema{
      "MontagePunchIn",
      {Field::number("zoom").optional_value(montage::PunchIn{}.zoom).range(1.05, 2.0).describe(
           "Zoom into the middle of the picture (the crosshair)"),
       Field::number("seconds").optional_value(montage::PunchIn{}.seconds).range(0.1, 3.0).describe(
           "Seconds of the montage zoomed from each moment")}});
  // name_tag may be null or empty. Both stand for no tag, and settings_record writes an empty one
  // back as null.
  auto overlays = std::make_shared<Schema>(Schema{
      "MontageOverlays",
      {Field::boolean("kill_counter").optional_value(false).describe("A kill counter (\"2/5\") at each kill's moment."),
       Field::boolean("streak_captions")
           .optional_value(false)
           .describe("\"DOUBLE KILL\", \"TRIPLE KILL\" or \"SQUAD WIPE\" at a streak's kills: the kills of one "
                     "fight, or kills at most 10 s apart."),
       Field::string("name_tag").allow_null().length(0, 40).describe("The player's name, shown over the clips."),
       Field::boolean("title_backdrop").optional_value(false).describe("The best kill's frame, blurred, behind the title."),
       Field::boolean("cover_frame")
           .optional_value(false)
           .describe("The file's first frame is the best kill's (what platforms show as the thumbnail).")}});
  // The order of the fields matters to settings_record, which puts preset right after draft as it
  // is here.
  auto options = std::make_shared<Schema>(Schema{
      "MontageOptions",
      {Field::string("aspect")
           .optional_value(MONTAGE_DEFAULTS.aspect)
           .one_of({"source", "9:16", "9:16-feed", "9:16-stack", "auto", "1:1"})
           .describe("Framing: the source frame; a centred 9:16 crop; a 9:16 crop centred on the kill feed; "
                     "9:16 with the kill-message band stacked over the action above it; auto: a plain 9:16 for a "
                     "portrait recording, the stack for a landscape one; a centred square. Every 9:16 framing "
                     "keeps the whole kill message, between black bars where the crop must widen for it"),
       Field::string("transition").optional_value(MONTAGE_DEFAULTS.transition).one_of({"cut", "crossfade", "dip-black"}).describe(
           "How clips meet"),
       Field::integer("transition_ms").optional_value(MONTAGE_DEFAULTS.transition_ms).range(0, 1000).describe("Blend length in milliseconds"),
       Field::string("fps").optional_value("source").one_of({"source", "30", "60"}).describe("Output frame rate"),
       Field::string("quality").optional_value(MONTAGE_DEFAULTS.quality).one_of({"high", "balanced", "small"}).describe(
           "Encoder settings"),
       Field::boolean("normalize_loudness")
           .optional_value(MONTAGE_DEFAULTS.normalize_loudness)
           .describe("Normalise the final mix to -14 LUFS integrated with a true peak of at most -1 dBTP"),
       Field::boolean("draft")
           .optional_value(MONTAGE_DEFAULTS.draft)
           .describe("A quick draft: the same clips, joins and aspect, scaled to 360 px on the shorter side, "
                     "encoded with the fastest settings and named ...-draft.mp4; loudness is not measured "
                     "(a fixed gain stands in for normalisation)"),
       Field::string("preset")
           .allow_null()
           .one_of(preset_ids())
           .describe("A platform's preset: its frame size and shape (a framing of another shape becomes the "
                     "preset's own), frame-rate cap, video bit-rate cap and loudness target (the mix is always "
                     "normalised); a montage longer than its longest length is refused. Absent or null: none; "
                     "the table is x-rules presets"),
       Field::object_of("music", music).allow_null().optional_value(nullptr).describe("A music bed under the montage"),
       Field::object_of("title", title).allow_null().optional_value(nullptr).describe("A title card before the clips"),
       Field::object_of("slow_motion", slow_motion)
           .allow_null()
           .describe("Slow motion at each moment of the clips (kills, knocks, moments marked by hand), the game "
                     "sound slowed with it. Absent or null: off"),
       Field::object_of("punch_in", punch_in)
           .allow_null()
           .describe("A zoom punch-in at each moment of the clips. Absent or null: off"),
       Field::object_of("overlays", overlays)
           .allow_null()
           .describe("Drawn in the same encode, in any script; absent or null: none")}});
  Field clips = Field::array_of("clips", Field::object_of("clip", clip));
  clips.require().length(1, MAX_CLIPS).describe("1 to 100 clips, rendered in this order.");
  Json ignored = Json::array();
  // No option is required, so validating an empty object yields a block made of the defaults
  // alone. This way the default of "settings" as a whole cannot drift from the defaults of its
  // fields.
  Json default_settings = core::validate_object(Json::object(), *options, Json::array(), ignored);
  // None: absent, as the records of montages without one have it.
  for (const char* key : OFF_WHEN_ABSENT) default_settings.erase(key);
  // x-rules: every clip, name, date and default rule of the job layer, which the page reads at start.
  return Schema{"MontageRequest",
                {Field::string("title").optional_value("bgmi-kill-montage").describe("Names the output file (not the title card)."),
                 clips,
                 Field::object_of("settings", options).optional_value(default_settings)},
                Json{{"x-rules", published_rules()}}};
}

// The last suffix of a file name, as "song.MP3" -> ".MP3"; empty for ".mp3" or "song.".
std::string last_suffix(const std::string& name) {
  // The dot stays in the result and the case is kept; the caller lowers it. The npos test is
  // needed because npos + 1 wraps to 0, so a name without a dot would otherwise reach
  // substr(npos), which throws.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return {};
  return name.substr(dot);
}

}  // namespace

const Schema& montage_request_schema() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference. Initialisation of a local static is thread-safe, so concurrent first calls still
  // build it once.
  static const Schema schema = make_montage_request_schema();
  return schema;
}

// Expects a body with its defaults filled in: title, clips and the three keys of a clip are read
// without a test. file_name stays empty, so the title names the output.
MontageRequest parse_montage_request(const Json& body) {
  MontageRequest request;
  request.title = body["title"].get<std::string>();
  for (const auto& clip : body["clips"]) {
    request.clips.push_back(ClipRequest{clip["id"].get<std::string>(), clip["start"].get<double>(), clip["end"].get<double>()});
  }
  // Missing settings, or settings that are no object, become an empty object, so the steps below
  // always have an object to work on.
  request.settings_record = body.contains("settings") && body["settings"].is_object() ? body["settings"] : Json::object();
  // No preset (or effect) is no key: a record without one is what it was before them.
  for (const char* key : OFF_WHEN_ABSENT) {
    // An explicit "preset": null is dropped here, which makes its record equal to one that never
    // had the key. music and title are not in the list and keep their null.
    if (auto it = request.settings_record.find(key); it != request.settings_record.end() && it->is_null())
      request.settings_record.erase(it);
  }
  // Read from the block after its nulls are gone, so the typed settings and the kept record
  // describe the same choices.
  request.settings = montage::MontageSettings::from_payload(&request.settings_record);
  return request;
}

// Goes the other way from parse_montage_request: typed settings back to a block. music and title
// are always written, as null when there is none, while slow_motion, punch_in, overlays and preset
// appear only when set.
Json settings_record(const montage::MontageSettings& s) {
  Json music = nullptr, title = nullptr;
  if (s.music_path) music = Json{{"path", s.music_path->string()}, {"gain_db", s.music_gain_db}, {"duck", s.music_duck}};
  // An empty text means no title card, and title_seconds is then left out with it.
  if (!s.title_text.empty()) title = Json{{"text", s.title_text}, {"seconds", s.title_seconds}};
  // fps is a number in the settings but a string in the schema: 60 is written as "60", and both no
  // value and 0 are written as "source".
  Json record{{"aspect", s.aspect},
              {"transition", s.transition},
              {"transition_ms", s.transition_ms},
              {"fps", s.fps && *s.fps != 0 ? std::to_string(*s.fps) : std::string("source")},
              {"quality", s.quality},
              {"normalize_loudness", s.normalize_loudness},
              {"draft", s.draft},
              {"music", music},
              {"title", title}};
  if (s.slow_motion) record["slow_motion"] = Json{{"speed", s.slow_motion->speed}, {"seconds", s.slow_motion->seconds}};
  if (s.punch_in) record["punch_in"] = Json{{"zoom", s.punch_in->zoom}, {"seconds", s.punch_in->seconds}};
  // One overlay in use is enough to write the whole block, with the others as false or null. With
  // none in use the key is left out, the form the record has for "off".
  if (s.kill_counter || s.streak_captions || !s.name_tag.empty() || s.title_backdrop || s.cover_frame) {
    Json tag = s.name_tag.empty() ? Json(nullptr) : Json(s.name_tag);
    record["overlays"] = Json{{"kill_counter", s.kill_counter},
                              {"streak_captions", s.streak_captions},
                              {"name_tag", tag},
                              {"title_backdrop", s.title_backdrop},
                              {"cover_frame", s.cover_frame}};
  }
  if (!s.preset) return record;
  // Where the schema has it: after draft.
  Json with_preset = Json::object();
  // A key added to the finished record would come after the others, so the record is copied key by
  // key and preset is slipped in on the way: aspect to draft, then preset, then music, title and
  // the effects.
  for (auto& [key, value] : record.items()) {
    with_preset[key] = value;
    if (key == "draft") with_preset["preset"] = *s.preset;
  }
  return with_preset;
}

// Only converts the array and hands it on, so both forms go through the same checks. The keys are
// read without a test, so the array must have passed the schema.
std::vector<montage::PlanClip> montage_plan(const bgmi::AnalysisResult& result, const Json& clips) {
  std::vector<ClipRequest> typed;
  for (const auto& clip : clips) {
    typed.push_back(ClipRequest{clip["id"].get<std::string>(), clip["start"].get<double>(), clip["end"].get<double>()});
  }
  return montage_plan(result, typed);
}

// Tests the clips in request order, and each clip in a fixed order of checks, so a clip that
// breaks several rules is always refused for the same one. Nothing is returned unless every clip
// passes.
std::vector<montage::PlanClip> montage_plan(const bgmi::AnalysisResult& result, const std::vector<ClipRequest>& clips) {
  const double duration = result.duration;
  std::map<std::string, const bgmi::EventCandidate*> index;
  for (const auto& c : result.candidates) {
    // The index points into result.candidates and is used only during this call. A candidate that
    // names_candidate turns down is not entered, so asking for its id is refused as unknown. If
    // two share an id, the later one counts.
    if (bgmi::names_candidate(c)) index[c.id] = &c;
  }

  std::vector<montage::PlanClip> windows;
  std::set<std::string> seen;
  for (const ClipRequest& clip : clips) {
    const std::string& id = clip.id;
    const double start = clip.start;
    const double end = clip.end;
    // Entered before the lookup, so a second clip with the same id is refused even when its window
    // differs.
    if (!seen.insert(id).second) throw Refusal(refusals::CLIP_REPEATED, {{"id", id}});
    auto found = index.find(id);
    if (found == index.end()) throw Refusal(refusals::CLIP_UNKNOWN, {{"id", id}});
    if (end <= start) throw Refusal(refusals::CLIP_RANGE, {{"id", id}});
    // A duration of 0 switches this check off, as there is no end to compare with. For a source of
    // 60 s, an end of 60.05 passes and 60.2 is refused.
    if (duration != 0.0 && end > duration + 0.1) throw Refusal(refusals::CLIP_PAST_END, {{"id", id}});
    double length = end - start;
    // The slack widens both limits: with 3 to 15 s and a slack of 0.05 s, clips of 2.96 s and
    // 15.04 s pass, while 2.9 s is refused.
    if (length < MIN_CLIP_SECONDS - CLIP_LENGTH_SLACK || length > MAX_CLIP_SECONDS + CLIP_LENGTH_SLACK) {
      throw Refusal(refusals::CLIP_LENGTH, {{"id", id}});
    }
    double event_time = bgmi::time_or_zero(*found->second);
    // The moment may lie up to 0.15 s outside the window. For a clip from 10.0 to 16.0, a moment
    // at 9.9 passes and one at 9.8 is refused.
    if (!(start - 0.15 <= event_time && event_time <= end + 0.15)) {
      throw Refusal(refusals::CLIP_MISSES_EVENT, {{"id", id}});
    }
    const bgmi::EventCandidate& c = *found->second;
    // Rounding comes after the checks, so they judge the numbers as sent: a start of 12.34567 is
    // tested as such and planned as 12.346. The moment's time is not rounded. Each window starts
    // with one id and one moment, which the merge below works from.
    windows.push_back(montage::PlanClip{core::round_half_even(start, 3), core::round_half_even(end, 3), {id},
                                        {montage::ClipMoment{event_time, c.reason, c.group}}});
  }
  // The plan can hold fewer clips than the request, so its size must not be taken for the number
  // of clips asked for.
  return montage::merge_overlapping(std::move(windows));
}

// Checks in the order absolute, present, type, size. The disk is first touched once the path is
// known to be absolute, so the service's working directory never decides which file is meant.
std::filesystem::path check_music_path(const std::string& typed) {
  namespace fs = std::filesystem;
  // "~/Music/x.mp3" as a shell reads it: the service's user's home.
  const std::string raw = core::expand_home(typed);
  fs::path path(raw);
  if (raw.empty() || !path.is_absolute()) throw Refusal(refusals::MUSIC_NOT_ABSOLUTE);
  std::error_code ec;
  // canonical follows links, removes ".." and fails when a part of the path is missing. The type
  // and size checks below therefore look at the target: a link song.mp3 to notes.txt is refused
  // for its type.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) throw Refusal(refusals::MUSIC_MISSING);
  // A directory is no error here, just not a regular file, so it is refused as MUSIC_TYPE. An
  // error, as when the file vanished after canonical, counts as missing.
  bool regular = fs::is_regular_file(resolved, ec);
  if (ec) throw Refusal(refusals::MUSIC_MISSING);
  std::string suffix = core::to_lower_ascii(last_suffix(resolved.filename().string()));
  if (!regular || montage::MUSIC_EXTENSIONS.count(suffix) == 0) throw Refusal(refusals::MUSIC_TYPE);
  std::uintmax_t size = fs::file_size(resolved, ec);
  if (ec) throw Refusal(refusals::MUSIC_MISSING);
  // A file of exactly the maximum size still passes.
  if (size > montage::MAX_MUSIC_BYTES) throw Refusal(refusals::MUSIC_TOO_LARGE);
  return resolved;
}

// Works on a copy: the request, and its settings_record, keep the path as it was typed, while the
// render gets the resolved one. Without music no file is looked at.
montage::MontageSettings checked_settings(const MontageRequest& request) {
  montage::MontageSettings settings = request.settings;
  if (settings.music_path) settings.music_path = check_music_path(settings.music_path->string());
  return settings;
}

}  // namespace trovik::jobs
