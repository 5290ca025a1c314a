/*
 * Works out the default start and end of a clip around a kill or a fight, and gathers the header's
 * limits and defaults into one JSON object. fight_trim sets the widest window, narrows it by the
 * menu stretches and lets trim_within place the clip inside it.
 */
#include "app/jobs/clip_rules.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "app/core/text.hpp"
#include "app/services/montage/presets.hpp"

namespace trovik::jobs {
namespace {

// Halves go away from zero: 2.25 becomes 2.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

bool name_long_enough(std::string_view trimmed_name) { return core::char_count(trimmed_name) >= MIN_NAME_CHARS; }

std::string title_date(std::time_t when) {
  std::tm local{};
  // Fills the caller's own tm, so threads don't share the static buffer of localtime.
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, TITLE_DATE_FORMAT, &local);
  return text;
}

namespace {

std::pair<double, double> trim_within(double first, double last, double lo, double hi) {
  double end = std::min(hi, last + TRIM_SECONDS_AFTER);
  // The end is fixed first and the start gives way. Kills from 40 to 55 with an unknown duration
  // have lo = 45, so the clip runs from 45 to 57 and loses the fight's beginning.
  double start = std::max({lo, first - TRIM_SECONDS_BEFORE, end - MAX_CLIP_SECONDS});
  if (end - start < MIN_CLIP_SECONDS) start = std::max(lo, end - MIN_CLIP_SECONDS);
  // Reached when the start can't move back far enough: a kill at 0.5 first gives 0 to 2.5, which
  // is then stretched to 0 to 3.
  if (end - start < MIN_CLIP_SECONDS) end = std::min(hi, start + MIN_CLIP_SECONDS);
  return {start, end};
}

}  // namespace

std::pair<double, double> fight_trim(double first, double last, double duration, const std::vector<ScreenSpan>& screens) {
  const double lo = std::max(0.0, last - STRIP_SECONDS_BEFORE);
  const double hi = duration > 0.0 ? std::min(duration, last + STRIP_SECONDS_AFTER) : last + STRIP_SECONDS_AFTER;
  double game_lo = lo, game_hi = hi;
  for (const ScreenSpan& s : screens) {
    // A stretch that overlaps the kills matches neither test and is ignored.
    if (s.end <= first) game_lo = std::max(game_lo, s.end);
    else if (s.start >= last) game_hi = std::min(game_hi, s.start);
  }
  auto [start, end] = trim_within(first, last, game_lo, game_hi);
  // With a kill at 50 and menus ending at 49 and starting at 51, only 2 seconds remain, so the
  // clip falls back to 46 to 52.
  if (end - start < MIN_CLIP_SECONDS) std::tie(start, end) = trim_within(first, last, lo, hi);
  return {round1(start), round1(end)};
}

core::Json published_rules() {
  // Read from the default-made settings, so a changed default is published without an edit here;
  // fps is the exception, written as the word "source".
  const montage::MontageSettings& d = MONTAGE_DEFAULTS;
  return core::Json{
      {"min_clip_seconds", MIN_CLIP_SECONDS},
      {"max_clip_seconds", MAX_CLIP_SECONDS},
      {"clip_length_slack", CLIP_LENGTH_SLACK},
      {"max_clips", MAX_CLIPS},
      {"strip_seconds_before", STRIP_SECONDS_BEFORE},
      {"strip_seconds_after", STRIP_SECONDS_AFTER},
      {"trim_seconds_before", TRIM_SECONDS_BEFORE},
      {"trim_seconds_after", TRIM_SECONDS_AFTER},
      {"strong_score", STRONG_SCORE},
      {"min_name_chars", MIN_NAME_CHARS},
      {"title_date_format", TITLE_DATE_FORMAT},
      {"streak_seconds", STREAK_SECONDS},
      {"reel_default_seconds", REEL_DEFAULT_SECONDS},
      {"highlight_weights", core::Json{{"kill", HIGHLIGHT_KILL},
                                       {"finish", HIGHLIGHT_FINISH},
                                       {"headshot", HIGHLIGHT_HEADSHOT},
                                       {"loudness", HIGHLIGHT_LOUDNESS},
                                       {"score", 1.0}}},
      {"montage_defaults",
       core::Json{{"aspect", d.aspect},
                  {"transition", d.transition},
                  {"transition_ms", d.transition_ms},
                  {"fps", "source"},
                  {"quality", d.quality},
                  {"normalize_loudness", d.normalize_loudness},
                  {"draft", d.draft},
                  {"music_gain_db", d.music_gain_db},
                  {"music_duck", d.music_duck},
                  {"title_seconds", d.title_seconds}}},
      {"presets", montage::presets_json()},
  };
}

}  // namespace trovik::jobs
