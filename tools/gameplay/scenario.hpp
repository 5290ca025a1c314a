#pragma once
// What happens in a synthetic gameplay clip and when: kill events, distractors and scoped
// periods, with the display timing of the game.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovik::gameplay {

// How long each display element of an event stays, relative to the event time.
inline constexpr double FEED_SECONDS = 2.5;         // kill message, from the event time
inline constexpr double ICON_SECONDS = 1.5;         // knock / elimination icon, from the event time
inline constexpr double DAMAGE_LEAD_SECONDS = 0.8;  // damage numbers start this much earlier
inline constexpr double DAMAGE_TAIL_SECONDS = 0.4;  // and end this much after the event
inline constexpr double DAMAGE_STAGGER_SECONDS = 0.15;  // between the numbers of one burst of fire
inline constexpr int DAMAGE_NUMBERS = 3;
inline constexpr double LOBBY_SECONDS = 3.0;        // default length of a lobby distractor
inline constexpr double BURST_SECONDS = 0.12;       // loud audio burst at an event

enum class Reason { knock, elimination };
// "knock" or "elimination".
std::string_view reason_name(Reason reason);
// Throws std::invalid_argument for any other text.
Reason parse_reason(std::string_view text);

struct Event {
  double time = 0.0;  // seconds; the kill message and the icon appear at this moment
  Reason reason = Reason::knock;
};

enum class DistractorKind {
  lobby,                // a menu / lobby screen replaces the game
  feed_without_icon,    // the own kill message shows, but no centre icon
  damage_without_feed,  // damage numbers and a gunfire burst, but no kill
};
// "lobby", "feed_without_icon" or "damage_without_feed".
std::string_view distractor_name(DistractorKind kind);
// Throws std::invalid_argument for any other text.
DistractorKind parse_distractor(std::string_view text);

struct Distractor {
  double time = 0.0;
  DistractorKind kind = DistractorKind::lobby;
  // Seconds the distractor lasts; 0 takes the kind's natural length (the lobby's
  // LOBBY_SECONDS, the kill message's FEED_SECONDS, the damage numbers' lead and tail).
  double duration = 0.0;
};

// A period spent looking through a scope.
struct Span {
  double start = 0.0;
  double end = 0.0;
};

struct Scenario {
  std::vector<Event> events;
  std::vector<Distractor> distractors;
  std::vector<Span> scoped;
  std::string player_name = "TrovikAce";
};

// Time intervals [from, until) of one display element.
struct Interval {
  double from = 0.0;
  double until = 0.0;
  bool contains(double t) const { return t >= from && t < until; }
};

Interval feed_interval(const Event& event);
Interval icon_interval(const Event& event);
Interval damage_interval(double event_time);
// The whole time a distractor is on screen.
Interval distractor_interval(const Distractor& distractor);

// One kill message on screen.
struct FeedMessage {
  std::string text;
};

// One damage number on screen; rise goes from 0 (just appeared) to 1 (about to vanish).
struct DamageNumber {
  std::string text;
  int slot = 0;  // which of the DAMAGE_NUMBERS positions
  double rise = 0.0;
};

// Everything the display shows at one moment.
struct DisplayState {
  bool lobby = false;
  bool scoped = false;
  std::optional<FeedMessage> feed;
  std::optional<Reason> icon;
  std::vector<DamageNumber> damage;
};

// The display at time t (seconds). While a lobby is shown, nothing of the game is.
DisplayState display_at(const Scenario& scenario, double t, unsigned seed);

// Times of the loud audio bursts: one per event and one per damage_without_feed distractor,
// sorted.
std::vector<double> burst_times(const Scenario& scenario);

// A busy scenario for demos and benchmarks: events roughly every 9 seconds alternating knock
// and elimination, a distractor of each kind every ~27 seconds and a scoped period now and then.
Scenario demo_scenario(double duration, unsigned seed = 1);

// Checks that every time lies inside [0, duration) and every length is sane; throws
// std::invalid_argument naming the offending entry.
void validate_scenario(const Scenario& scenario, double duration);

}  // namespace trovik::gameplay
