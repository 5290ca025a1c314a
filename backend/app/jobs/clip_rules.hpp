#pragma once
// The rules of clips, names, dates and montage defaults, in one place: the montage and reel
// requests, the frame routes, the command line and (through the API description's x-rules
// block) the page all read them from here.
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json_writer.hpp"
#include "app/services/bgmi_highlights/coarse_scan.hpp"
#include "app/services/bgmi_highlights/constants.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::jobs {

// A montage clip lasts this long (with CLIP_LENGTH_SLACK either way).
inline constexpr double MIN_CLIP_SECONDS = 3.0;
inline constexpr double MAX_CLIP_SECONDS = 15.0;
inline constexpr double CLIP_LENGTH_SLACK = 0.05;
// The most clips a montage takes.
inline constexpr std::size_t MAX_CLIPS = 100;
// How far the frame strip (and so a trim) reaches around a moment.
inline constexpr double STRIP_SECONDS_BEFORE = 10.0;
inline constexpr double STRIP_SECONDS_AFTER = 4.0;
// The default clip around a moment: this long before it and after it.
inline constexpr double TRIM_SECONDS_BEFORE = 4.0;
inline constexpr double TRIM_SECONDS_AFTER = 2.0;
// A moment scoring at least this is a strong one (the engine's own threshold).
inline constexpr double STRONG_SCORE = bgmi::STRONG_SCORE;
// Kills this close to the one before (seconds) make a streak with it: they count together, and
// a reel takes them together.
inline constexpr double STREAK_SECONDS = 10.0;
// A reel's length when none is asked for (never beyond its preset's longest).
inline constexpr double REEL_DEFAULT_SECONDS = 30.0;
// The highlight value of a moment (the fight or streak it belongs to), which orders what a reel
// takes: HIGHLIGHT_KILL for each kill (each enemy, a knock and its finish one), HIGHLIGHT_FINISH
// for each knock shown with its finish, HIGHLIGHT_HEADSHOT for each headshot, HIGHLIGHT_LOUDNESS
// times the loudest audio signal (0..1), and the best detection score (0..1) last. A sum, so more
// kills always count for more; the weights keep the order of the terms.
inline constexpr double HIGHLIGHT_KILL = 100.0;
inline constexpr double HIGHLIGHT_FINISH = 20.0;
inline constexpr double HIGHLIGHT_HEADSHOT = 10.0;
inline constexpr double HIGHLIGHT_LOUDNESS = 5.0;
// A player's name has at least this many characters, counted as Unicode code points after
// trimming: an emoji is one character, as the player sees it.
inline constexpr std::size_t MIN_NAME_CHARS = 3;
// The match's date on a title card (strftime), as "05 Jan 2027".
inline constexpr const char* TITLE_DATE_FORMAT = "%d %b %Y";
// A montage setting left out takes the value of a default-made MontageSettings.
inline const montage::MontageSettings MONTAGE_DEFAULTS{};

// Whether a (trimmed) player's name is long enough.
bool name_long_enough(std::string_view trimmed_name);

// The date of `when` in local time, written in TITLE_DATE_FORMAT.
std::string title_date(std::time_t when);

// A menu or lobby stretch of the video (the result's non_gameplay), in seconds.
using ScreenSpan = bgmi::ScreenStretch;

// The default clip of a moment, or of a fight whose kills run from `first` to `last`: from
// TRIM_SECONDS_BEFORE before the first kill to TRIM_SECONDS_AFTER after the last, at most
// MAX_CLIP_SECONDS (its end kept) and inside the strip's reach around the last kill; moved or
// stretched to MIN_CLIP_SECONDS where the video starts or ends (a duration of 0 is unknown);
// rounded to 0.1 s. It starts no earlier than the end of a menu or lobby stretch that ends
// before the first kill and ends no later than the start of one that starts after the last,
// unless that leaves less than MIN_CLIP_SECONDS (then the stretches are not looked at).
std::pair<double, double> fight_trim(double first, double last, double duration,
                                     const std::vector<ScreenSpan>& screens = {});
inline std::pair<double, double> default_trim(double time, double duration, const std::vector<ScreenSpan>& screens = {}) {
  return fight_trim(time, time, duration, screens);
}

// The rules above as the API description publishes them (x-rules).
core::Json published_rules();

}  // namespace trovik::jobs
