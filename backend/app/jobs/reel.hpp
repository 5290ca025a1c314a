#pragma once
// A reel in one step: the montage request that turns a finished analysis and its review into a
// postable vertical clip, the same way for the page's "Make my reel", the API and the command line.
//
// The moments: the kept ones; when none is kept yet, every moment scoring at least the threshold
// that was not rejected. Each gets its saved trim (when it is a valid one) or the default, 4 s
// before the moment to 2 s after (at least 3 s, inside the video), in time order; clips that
// overlap are merged by the montage plan. The members of one fight (the same "group": a knock and
// the finish of that enemy) share the fight's clip, as its card on the page shows it (the saved
// trim of its first moment, else fight_trim in clip_rules.hpp), so the plan makes one clip of
// them; a member that clip cannot hold keeps its own. The render: 9:16 with the kill-message band stacked over
// the action, crossfades, loudness normalised, a 2 s title card (the player's name and the
// match's date unless a title is given), and music when a file is named, at the level and with
// the ducking asked for (the montage's defaults otherwise). The reel's file is named after its
// title card, keeping the letters of every script ("reel-राहुल-5-Jan-2027.mp4").
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json_writer.hpp"
#include "app/jobs/clip_rules.hpp"
#include "app/jobs/montage_request.hpp"

namespace trovik::jobs {

using core::Json;

inline constexpr double REEL_DEFAULT_THRESHOLD = 0.5;

// A reel request, parsed once where it comes in (the reel route's validated body, the command line).
struct ReelRequest {
  std::optional<std::string> title;  // the title card's text
  double threshold = REEL_DEFAULT_THRESHOLD;
  std::optional<std::string> music_path;
  double music_gain_db = MONTAGE_DEFAULTS.music_gain_db;
  bool music_duck = MONTAGE_DEFAULTS.music_duck;
  std::optional<std::string> preset;          // a platform's preset id ("shorts")
  std::optional<double> length_seconds;       // the reel's target length (REEL_DEFAULT_SECONDS)
};
using ReelOptions = ReelRequest;

// The ids of the presets a reel takes ("shorts", ...), in table order.
std::vector<std::string> reel_preset_ids();

// The typed request of a body the reel route's schema validated.
ReelRequest parse_reel_request(const Json& validated_body);

// The clips of a reel ([{id, start, end}], in time order) from a result and its review (the
// review object, {} when none was saved); empty when nothing qualifies.
Json reel_clips(const bgmi::AnalysisResult& result, const Json& review, double threshold);

// One moment of a reel's plan: a fight or streak taken whole (its moments' clips, which the
// montage plan merges where they overlap), with its highlight value and why it was taken
// ("kept · triple kill · headshot").
struct ReelPick {
  std::vector<std::string> ids;
  double start = 0.0;
  double end = 0.0;
  int kills = 0;
  double highlight = 0.0;
  bool kept = false;
  std::string reason;
};

// What a reel takes: its clips for the montage request (time order) and its picks (time order).
struct ReelPlan {
  std::vector<ClipRequest> clips;
  std::vector<ReelPick> picks;
  double length_seconds = 0.0;   // the target
  double planned_seconds = 0.0;  // as the montage plan makes it (title card and blends counted)
  // {length_seconds, planned_seconds, picks: [{ids, start, end, kills, highlight, kept, reason}]}
  core::Json to_json() const;
};

// The target length of a reel: the one asked for, else REEL_DEFAULT_SECONDS, never beyond the
// preset's longest (an asked length beyond it is refused: core::Refusal MONTAGE_TOO_LONG).
double reel_length(const ReelRequest& options);

// The reel's picks: the fights and streaks (kills at most STREAK_SECONDS apart, and moments whose
// clips overlap or share a group, taken together, never cut) of the kept moments and of those not
// rejected that score at least the threshold; the kept ones always, then the others by highlight
// value (then time) while the montage of `settings` stays within the target length (the best
// one alone when none fits); played in time order.
ReelPlan plan_reel(const bgmi::AnalysisResult& result, const Json& review, const ReelRequest& options,
                   const montage::MontageSettings& settings);

// The highlight value of each moment of the result (by id): that of its fight or streak, as
// plan_reel weighs them with nothing decided.
std::map<std::string, double> highlight_values(const bgmi::AnalysisResult& result);

// The file name of a reel whose title card says `card`: "reel-" and the card's words, every run
// of other characters (spaces, punctuation, symbols, emoji, controls) one "-", letters, marks and
// digits of every script kept; at most 80 characters and 160 bytes before ".mp4".
std::string reel_file_name(const std::string& card);

// The whole montage request, made directly (no body to parse); its clips are plan_reel's (the
// plan is given back through `plan` when asked for). `date` is shown in
// the default title card after the player's name. Throws core::Refusal REEL_EMPTY when no moment
// qualifies; the music path is checked when the render starts.
MontageRequest reel_request(const bgmi::AnalysisResult& result, const Json& review, const std::string& player,
                            const std::string& date, const ReelRequest& options, ReelPlan* plan = nullptr);

}  // namespace trovik::jobs
