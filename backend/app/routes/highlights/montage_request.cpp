/*
 * Takes a montage request from JSON to what the renderer needs, in three separate steps with no
 * shared state. The schema sets types, bounds and defaults; the clips are then held against an
 * analysis result and become rounded start and end pairs; the settings block becomes the
 * renderer's own settings. The last two steps read fields with get and don't test their types, so
 * the body must have passed the schema first.
 */
#include "app/routes/highlights/montage_request.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/routes/highlights/job_common.hpp"

namespace trovik::highlights {

using core::InvalidInput;
using core::Json;
using http::Field;
using http::Schema;

Schema montage_request_schema() {
  auto clip = std::make_shared<Schema>(Schema{
      "MontageClip",
      {Field::string("id").require().describe("The id of a candidate of the job's result, at most once per request."),
       Field::number("start").require().at_least(0.0).describe("Seconds in the source."),
       Field::number("end").require().above(0.0).describe(
           "Seconds in the source: after start, at most 0.1 s past the source's duration; the clip lasts 3 to 15 s "
           "(0.05 s tolerance) and contains its candidate's time (0.15 s tolerance).")}});
  auto music = std::make_shared<Schema>(Schema{
      "MontageMusic",
      {Field::string("path").require().length(3, 32767).describe(
           "Absolute path of a music file: MP3, M4A, AAC, WAV, FLAC, OGG or Opus, at most 200 MB."),
       Field::number("gain_db").optional_value(-12.0).range(-40.0, 6.0).describe("Level change of the music in dB."),
       Field::boolean("duck").optional_value(true).describe("Lower the music while the game audio is loud.")}});
  auto title = std::make_shared<Schema>(Schema{
      "MontageTitle",
      {Field::string("text").require().length(1, 80).describe("Text of the title card, 1 to 80 characters."),
       Field::number("seconds").optional_value(2.0).range(0.5, 6.0).describe("Length of the title card in seconds.")}});
  auto options = std::make_shared<Schema>(Schema{
      "MontageOptions",
      {Field::string("aspect")
           .optional_value("source")
           .one_of({"source", "9:16", "9:16-feed", "9:16-stack", "1:1"})
           .describe("Framing: the source frame; a centred 9:16 crop; a 9:16 crop at the left edge; "
                     "9:16 with the kill-message band stacked over the centre of the action; a centred square"),
       Field::string("transition").optional_value("cut").one_of({"cut", "crossfade", "dip-black"}).describe(
           "How clips meet"),
       Field::integer("transition_ms").optional_value(250).range(0, 1000).describe("Blend length in milliseconds"),
       Field::string("fps").optional_value("source").one_of({"source", "30", "60"}).describe("Output frame rate"),
       Field::string("quality").optional_value("high").one_of({"high", "balanced", "small"}).describe(
           "Encoder settings"),
       Field::boolean("normalize_loudness")
           .optional_value(false)
           .describe("Normalise the final mix to -14 LUFS integrated with a true peak of at most -1 dBTP"),
       Field::object_of("music", music).allow_null().optional_value(nullptr).describe("A music bed under the montage"),
       Field::object_of("title", title).allow_null().optional_value(nullptr).describe("A title card before the clips")}});
  // The array is built apart from the list below so that its bounds can be chained onto a named
  // Field. A request with no clips fails here, before the clip checks run.
  Field clips = Field::array_of("clips", Field::object_of("clip", clip));
  clips.require().length(1, 100).describe("1 to 100 clips, rendered in this order.");
  Json ignored = Json::array();
  // Running the options schema over an empty object collects the defaults declared above, so a
  // body without settings gets the same values as one with an empty settings object: transition_ms
  // 250, fps "source", music and title null.
  Json default_settings = http::validate_object(Json::object(), *options, Json::array(), ignored);
  return Schema{"MontageRequest",
                {Field::string("title").optional_value("bgmi-kill-montage").describe("Names the output file (not the title card)."),
                 clips,
                 Field::object_of("settings", options).optional_value(default_settings)}};
}

// Stops at the first clip that fails, so the caller gets either a window for each clip or an
// exception, never a partial list.
std::vector<std::pair<double, double>> montage_windows(const Json& result, const Json& clips) {
  double duration = number_or_zero(result, "duration");
  // The map holds pointers into result, which stay valid because result is not changed during the
  // call. Without a candidates array the map stays empty and the first clip is refused; when two
  // candidates share an id, the later one counts.
  std::map<std::string, const Json*> index;
  if (auto candidates = result.find("candidates"); candidates != result.end() && candidates->is_array()) {
    for (const auto& c : *candidates) {
      if (c.is_object() && c.contains("id") && json_truthy(c["id"])) index[id_text(c["id"])] = &c;
    }
  }

  std::vector<std::pair<double, double>> windows;
  std::set<std::string> seen;
  for (const auto& clip : clips) {
    std::string id = clip["id"].get<std::string>();
    double start = clip["start"].get<double>();
    double end = clip["end"].get<double>();
    // The id is recorded before the other tests, so a repeated id is refused even when its second
    // time range differs.
    if (!seen.insert(id).second) throw InvalidInput(422, "Clip " + id + " was submitted more than once.");
    auto found = index.find(id);
    if (found == index.end()) throw InvalidInput(422, "Clip " + id + " is not an analyzed BGMI event.");
    if (end <= start) throw InvalidInput(422, "Clip " + id + " has an invalid time range.");
    // A duration of 0 turns this limit off. With a duration of 60, an end of 60.05 passes and 60.2
    // is refused.
    if (duration != 0.0 && end > duration + 0.1) throw InvalidInput(422, "Clip " + id + " extends past the source video.");
    double length = end - start;
    // With the tolerance the accepted lengths run from 2.95 to 15.05 seconds: 10.0 to 12.96
    // passes, 10.0 to 12.9 does not. The message still names the plain limits.
    if (length < MIN_CLIP_SECONDS - 0.05 || length > MAX_CLIP_SECONDS + 0.05) {
      throw InvalidInput(422, "Clip " + id + " must be between " + core::format_g(MIN_CLIP_SECONDS) + " and " +
                                  core::format_g(MAX_CLIP_SECONDS) + " seconds.");
    }
    double event_time = number_or_zero(*found->second, "time");
    // The candidate's time may lie slightly outside the clip: for a time of 20.0, a start of 20.1
    // passes because 19.95 is below it, while a start of 20.2 is refused.
    if (!(start - 0.15 <= event_time && event_time <= end + 0.15)) {
      throw InvalidInput(422, "Clip " + id + " does not contain its verified event.");
    }
    // Rounding comes after the tests, so they judge the submitted numbers; 12.34567 is passed on
    // as 12.346.
    windows.emplace_back(core::round_half_even(start, 3), core::round_half_even(end, 3));
  }
  return windows;
}

montage::MontageSettings montage_settings(const Json& settings_block) {
  // The renderer's refusals are refusals of the request.
  try {
    // Works on a copy because the music path is replaced by the one the check returns, and the
    // settings are then built from that checked path. A null or absent music block skips the
    // check.
    Json payload = settings_block;
    if (payload.is_object() && payload.contains("music") && payload["music"].is_object()) {
      std::filesystem::path music = montage::validate_music_path(payload["music"]["path"].get<std::string>());
      payload["music"]["path"] = music.string();
    }
    return montage::MontageSettings::from_payload(&payload);
  } catch (const montage::InvalidSetting& e) {
    // Both exception types become a 422 with their own text; other exceptions pass through
    // unchanged.
    throw InvalidInput(422, e.what());
  } catch (const montage::MusicRejected& e) {
    throw InvalidInput(422, e.what());
  }
}

}  // namespace trovik::highlights
