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
#include <optional>
#include <string>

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
};
using ReelOptions = ReelRequest;

// The typed request of a body the reel route's schema validated.
ReelRequest parse_reel_request(const Json& validated_body);

// The clips of a reel ([{id, start, end}], in time order) from a result and its review (the
// review object, {} when none was saved); empty when nothing qualifies.
Json reel_clips(const bgmi::AnalysisResult& result, const Json& review, double threshold);

// The file name of a reel whose title card says `card`: "reel-" and the card's words, every run
// of other characters (spaces, punctuation, symbols, emoji, controls) one "-", letters, marks and
// digits of every script kept; at most 80 characters and 160 bytes before ".mp4".
std::string reel_file_name(const std::string& card);

// The whole montage request, made directly (no body to parse). `date` is shown in
// the default title card after the player's name. Throws core::Refusal REEL_EMPTY when no moment
// qualifies; the music path is checked when the render starts.
MontageRequest reel_request(const bgmi::AnalysisResult& result, const Json& review, const std::string& player,
                            const std::string& date, const ReelRequest& options);

}  // namespace trovik::jobs
