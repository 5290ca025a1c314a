#pragma once
// What happens in a synthetic gameplay clip and when: kill events, other players' kills,
// distractors, scoped periods and spells of spectating a teammate, with the display timing of
// the game and the exact kill-feed lines it shows.
#include <cstdint>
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

// The verb of a kill-feed line.
enum class FeedAction { knocked_out, eliminated, finished, killed, finally_killed };
// "knocked out", "eliminated", "finished", "killed" or "finally killed".
std::string_view action_text(FeedAction action);
// Takes "knock" / "knocked_out" / "knocked out", "elimination" / "eliminated",
// "finish" / "finished", "kill" / "killed", "finally_killed" / "finally killed"; throws
// std::invalid_argument for any other text.
FeedAction parse_action(std::string_view text);

// Weapons a kill-feed line may name (" with M416").
inline constexpr std::string_view WEAPONS[] = {"M416",  "AKM",  "AWM",  "UMP45", "Kar98K", "DP-28",
                                               "S12K",  "Groza", "Vector", "M762", "SKS",   "Mini14"};

// Whether a player name fits the game's rules: 3 to 16 characters (code points) of letters,
// digits, the decorations _ . - | ~ * and the brackets [ ] ( ) of a clan tag, or any character
// outside ASCII (CJK, decorative alphabets and symbols), as UTF-8.
bool valid_player_name(std::string_view name);
// Whether the name needs a TrueType feed font (it holds characters outside ASCII).
bool needs_truetype(std::string_view text);

struct Event {
  double time = 0.0;  // seconds; the kill message and the icon appear at this moment
  Reason reason = Reason::knock;
  std::string victim{};  // empty: a name drawn from the seed
};

// Another player's kill: a kill-feed line in the others' style (white, no weapon mark) and no
// centre icon. Teammates' kills while the player is alive are of this kind.
struct OtherKill {
  double time = 0.0;
  std::string killer{};
  std::optional<FeedAction> action{};  // none: drawn from the seed
  std::string victim{};              // empty: drawn from the seed
};

// The player is dead from `from` to `to` and watches `teammate`: kill events inside are the
// teammate's, still drawn in the own style with the centre icon.
struct Spectating {
  double from = 0.0;
  double to = 0.0;
  std::string teammate{};
  bool contains(double t) const { return t >= from && t < to; }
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

// How the kill feed is drawn. The defaults are the generator's first drawing (Hershey faces
// from the seed on the dark banner and the own style's plate), which every earlier clip keeps.
enum class FeedBackdrop {
  plate,    // the dark banner, and the cyan plate behind the own style's text
  bare,     // the letters straight on the scene
  outline,  // on the scene, with a dark outline
  shadow,   // on the scene, with a dark drop shadow
};
// "plate", "bare", "outline" or "shadow".
std::string_view backdrop_name(FeedBackdrop backdrop);
// Throws std::invalid_argument for any other text.
FeedBackdrop parse_backdrop(std::string_view text);

// The feed fonts: "hershey" (four Hershey faces from the seed), one of TRUETYPE_FACES, or
// "truetype" (each line's face from the seed among those).
bool valid_feed_font(std::string_view font);

struct FeedLook {
  std::string font = "hershey";
  double text_height = 0.0;  // the text's height as a share of the feed text box; 0: from the seed
  FeedBackdrop backdrop = FeedBackdrop::plate;
  bool you = false;           // the player's own lines name the killer "You"
  bool every_action = false;  // eliminations also read "killed" and "finally killed"
  bool varied_names = false;  // seeded names also carry clan tags, CJK and decorative letters
  bool is_default() const {
    return font == "hershey" && text_height == 0.0 && backdrop == FeedBackdrop::plate && !you && !every_action &&
           !varied_names;
  }
};

struct Scenario {
  std::vector<Event> events;
  std::vector<Distractor> distractors;
  std::vector<Span> scoped;
  std::vector<OtherKill> others;
  std::vector<Spectating> spectating;
  std::string player_name = "TrovikAce";
  FeedLook feed{};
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

enum class FeedStyle {
  own,     // light cyan text on a deep cyan plate, orange weapon mark: the player's view of
           // its own kills (and of the spectated teammate's)
  others,  // white text, no mark
};
// "own" or "others".
std::string_view style_name(FeedStyle style);

// One kill-feed line, what it says and how it is drawn.
struct FeedLine {
  double from = 0.0;   // on screen from here
  double until = 0.0;  // until here (cut short when a later line takes the feed)
  std::string text;    // the whole line as drawn
  std::string killer{};
  FeedAction action = FeedAction::knocked_out;
  std::string victim;
  std::string weapon;    // "" unless the line ends " with WEAPON"
  bool headshot = false;  // the line ends " by headshot"
  FeedStyle style = FeedStyle::own;
  bool own = true;  // the player's own kill (false for a spectated teammate's or others')
  std::string source;  // "event", "distractor" or "other"
  int index = 0;       // position in the scenario's list of that source
  // Drawing choices drawn from the seed: font (modulo the renderer's font count), height as a
  // share of the feed text box and a bold stroke.
  std::uint32_t font_pick = 0;
  double height_share = 0.8;
  bool bold = false;
  bool contains(double t) const { return t >= from && t < until; }
};
using FeedMessage = FeedLine;

// Every kill-feed line of the scenario in order of appearance. The feed shows one line: a line
// ends early when a later one appears. Lines of a lobby's time are listed as if it were not
// there (the lobby hides them).
std::vector<FeedLine> feed_lines(const Scenario& scenario, unsigned seed);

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
  std::optional<FeedLine> feed;
  std::optional<Reason> icon;
  std::vector<DamageNumber> damage;
  std::string spectating;  // the teammate watched, "" while the player is alive
};

// The display at time t (seconds). While a lobby is shown, nothing of the game is.
DisplayState display_at(const Scenario& scenario, double t, unsigned seed);

// Times of the loud audio bursts: one per event and one per damage_without_feed distractor,
// sorted.
std::vector<double> burst_times(const Scenario& scenario);

// A busy scenario for demos and benchmarks: events roughly every 9 seconds alternating knock
// and elimination, a distractor of each kind every ~27 seconds and a scoped period now and then.
Scenario demo_scenario(double duration, unsigned seed = 1);

// Checks that every time lies inside [0, duration), every length is sane and every name fits
// the game's rules; throws std::invalid_argument naming the offending entry.
void validate_scenario(const Scenario& scenario, double duration);

}  // namespace trovik::gameplay
