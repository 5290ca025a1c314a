#pragma once
// What is drawn over a montage in its own encode: a kill counter ("2/5") and a streak caption
// ("DOUBLE KILL") at each kill's moment, the player's name tag over the clips, and the best kill
// (the title card's backdrop, the file's first frame). Worked out from the plan alone.
#include <optional>
#include <string>
#include <vector>

namespace trovik::montage {

struct MontagePlan;

// Kills this close (seconds of the source) after the one before are one streak with it, as are
// the kills of one group.
inline constexpr double STREAK_GAP_SECONDS = 10.0;
// How long a counter and a caption stay on screen (cut short by the next one or the part's end).
inline constexpr double COUNTER_SECONDS = 2.0;
inline constexpr double CAPTION_SECONDS = 1.5;

// One kill as the montage shows it.
struct KillEvent {
  double time = 0.0;     // seconds of the montage
  double until = 0.0;    // when its counter gives way (the next kill, or the end of its part)
  double source_time = 0.0;
  int kill = 0;          // 1-based among the montage's kills, in the order they play
  int kills = 0;         // of the whole montage
  int streak = 1;        // 1-based place in its streak
  int streak_size = 1;   // kills of its streak
  std::string counter;   // "2/5"
  std::string caption;   // "DOUBLE KILL", "TRIPLE KILL", "SQUAD WIPE"; empty for a streak's first kill
  bool operator==(const KillEvent&) const = default;
};

struct OverlayPlan {
  std::vector<KillEvent> kills;
  // Source time of the best kill: of the longest streak, its last kill; the first moment shown
  // when no moment is a kill; no value without moments.
  std::optional<double> best_time;
  // Whether anything is drawn over the clips (counter, captions or name tag).
  bool track = false;
};

// The kill moments ("elimination" or "manual"; a knock is no kill) of the plan's clips, placed
// in the montage; a moment outside its clip's window is not shown and not counted.
OverlayPlan plan_overlays(const MontagePlan& plan);

// The caption of the n-th kill of a streak ("" for the first).
std::string streak_caption(int place);

// The ASS script of the track drawn over the whole montage (its times are the montage's).
std::string _overlay_script(const MontagePlan& plan);

}  // namespace trovik::montage
