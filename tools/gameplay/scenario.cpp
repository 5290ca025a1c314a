/*
 * Turns a scenario of timed events, distractors and other players' kills into what the screen
 * shows at one moment. feed_lines builds every kill-feed line and trims them so that they never
 * overlap; display_at asks it for the line at time t and adds the lobby, scope, spectating, icon
 * and damage state. No state is kept between calls: whatever looks random is hashed from the seed,
 * a family number, a list position and an item number, so frames can be drawn in any order with
 * equal results. Times and names are checked only in validate_scenario, so call it before the
 * rest.
 */
#include "tools/gameplay/scenario.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "app/core/numbers.hpp"
#include "tools/gameplay/truetype_text.hpp"

namespace trovik::gameplay {

namespace {

// A small stateless mixer, so that the numbers and names of one event never depend on the
// order in which frames are drawn.
std::uint64_t mix(std::uint64_t x) {
  // These are the SplitMix64 steps. Unsigned overflow wraps, as intended, and the addition comes
  // first because the shifts and multiplications alone would map 0 to 0.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The family keeps uses apart: 1 for event names and damage, 2 for distractors, 3 for demo jitter,
// 4 for other kills' victims, 5 to 7 for line details. The item must stay below 256, as it shares
// the word with the index shifted by 8: index 1, item 0 and index 0, item 256 would give the same
// key. Renumbering a family or item changes the output of every existing seed.
std::uint64_t key(unsigned seed, int family, int index, int item) {
  return mix(mix(mix(seed) ^ static_cast<std::uint64_t>(family)) ^
             (static_cast<std::uint64_t>(index) << 8) ^ static_cast<std::uint64_t>(item));
}

std::string upper(std::string s) {
  // The cast to unsigned char matters: std::toupper is undefined for negative values, which a
  // plain char above 127 can have.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names as players pick them: mixed case, digits and decorations, 3 to 16 characters.
std::string enemy_name(unsigned seed, int family, int index) {
  static const char* const kBases[] = {"Ghost", "Viper", "Raven", "Blaze", "Nomad", "Falcon",
                                       "NightOwl", "Storm", "Shadow", "Rogue", "Titan", "Hawk"};
  // One hash serves all choices, each from a different shift, so base, digits and decoration vary
  // separately.
  auto k = key(seed, family, index, 99);
  std::string base = kBases[k % 12];
  std::string digits = std::to_string((k >> 8) % 100);
  std::string name;
  switch ((k >> 16) % 9) {
    case 0: name = base + digits; break;
    case 1: name = lower(base) + digits; break;
    // The longest form: with "NightOwl" and two digits it gives "xX_NightOwl42_Xx", exactly 16
    // characters.
    case 2: name = "xX_" + base + digits + "_Xx"; break;
    case 3: name = "~" + base + "~"; break;
    case 4: name = upper(base) + ".mk" + std::to_string((k >> 24) % 9 + 1); break;
    case 5: name = base + "_" + digits; break;
    // Appends the first two letters in capitals, as in "Ghost|GH".
    case 6: name = base + "|" + upper(lower(base).substr(0, 2)); break;
    case 7: name = "*" + base + digits + "*"; break;
    default: name = lower(base) + "-" + digits; break;
  }
  // Guards the length limit should a longer base or decoration be added. It cuts bytes, which is
  // correct only while these names stay ASCII.
  if (name.size() > 16) name.resize(16);
  return name;
}

// The same name as some players write theirs: behind a clan tag, in CJK, in a decorative
// alphabet or between symbols (at most 16 code points).
std::string varied_name(unsigned seed, int family, int index) {
  static const char* const kForms[] = {"[OGX]Raven",   "OGX丶Blaze", "OGXxViper",  "影子Nomad", "ʀᴀᴠᴇɴツ",
                                       "乂Ghost乂",    "★Titan★",   "Ｈａｗｋ",  "龙Storm07", "TSM_Rogue_08",
                                       "𝐅𝐚𝐥𝐜𝐨𝐧", "ⓢⓗⓐⓓⓞⓦ"};
  // Item 98 keeps this choice apart from the hash enemy_name draws with item 99. One name in three
  // stays plain; the others come from the table, whose non-ASCII entries are why validate_scenario
  // refuses varied names with the Hershey font.
  const auto k = key(seed, family, index, 98);
  if (k % 3 == 0) return enemy_name(seed, family, index);
  return kForms[(k >> 8) % std::size(kForms)];
}

std::string victim_name(const FeedLook& look, unsigned seed, int family, int index) {
  return look.varied_names ? varied_name(seed, family, index) : enemy_name(seed, family, index);
}

// An elimination's verb: "finished" for a knocked victim (or "finally killed" when every
// action word is in use), else "eliminated" (or "killed").
FeedAction elimination_action(bool finish, const FeedLook& look, std::uint64_t k) {
  // Bit 44 is read by neither the font pick (bits 12 to 27) nor the weight (bit 32) in
  // add_drawing, so the word is not tied to those two.
  const bool other_word = look.every_action && ((k >> 44) & 1) != 0;
  if (finish) return other_word ? FeedAction::finally_killed : FeedAction::finished;
  return other_word ? FeedAction::killed : FeedAction::eliminated;
}

// Counts each byte except UTF-8 continuation bytes (binary 10xxxxxx), so "影子Nomad" is 11 bytes but
// 7 code points.
size_t code_point_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The seeded ending of a line: nothing, " by headshot" or " with WEAPON".
void add_detail(FeedLine& line, std::uint64_t k) {
  // Out of five values one gives a headshot, two a weapon and two nothing, so a line never has
  // both endings.
  switch (k % 5) {
    case 0:
      line.headshot = true;
      break;
    case 1:
    case 2:
      line.weapon = std::string(WEAPONS[(k >> 8) % std::size(WEAPONS)]);
      break;
    default:
      break;
  }
}

// Drawing choices of one line: font, height and weight.
void add_drawing(FeedLine& line, std::uint64_t k) {
  // The height share picked here is provisional: feed_lines replaces it when the scenario sets a
  // text height.
  line.font_pick = static_cast<std::uint32_t>((k >> 12) & 0xFFFF);
  static const double kShares[] = {0.7, 0.78, 0.86};
  line.height_share = kShares[(k >> 28) % 3];
  line.bold = ((k >> 32) & 1) != 0;
}

// Needs killer, action, victim and ending to be final, so feed_lines calls it only after all lines
// are filled in. A result reads like "You finished Raven by headshot".
std::string line_text(const FeedLine& line) {
  std::string text = line.killer + " " + std::string(action_text(line.action)) + " " + line.victim;
  if (line.headshot) text += " by headshot";
  if (!line.weapon.empty()) text += " with " + line.weapon;
  return text;
}

// Yields 100 to 189. Time is not part of the key, so a number keeps its value while it rises.
std::string damage_text(unsigned seed, int family, int index, int item) {
  // Three-digit numbers keep every damage number the same width on screen.
  return std::to_string(100 + key(seed, family, index, item) % 90);
}

std::string fmt_time(double t) { return core::format_g(t); }

void add_damage(std::vector<DamageNumber>& out, double t, double event_time, unsigned seed,
                int family, int index) {
  // The default span paces the rise even for a distractor with its own duration, so a shorter
  // duration cuts the numbers off midway instead of speeding them up.
  auto whole = damage_interval(event_time);
  if (!whole.contains(t)) return;
  for (int k = 0; k < DAMAGE_NUMBERS; ++k) {
    double from = whole.from + k * DAMAGE_STAGGER_SECONDS;
    if (t < from) continue;
    double rise = core::clamp((t - from) / std::max(whole.until - from, 1e-6));
    out.push_back({damage_text(seed, family, index, k), k, rise});
  }
}

}  // namespace

std::string_view reason_name(Reason reason) {
  return reason == Reason::knock ? "knock" : "elimination";
}

// Matches exactly and is case-sensitive, so it reads back what reason_name writes; an empty string
// throws too.
Reason parse_reason(std::string_view text) {
  if (text == "knock") return Reason::knock;
  if (text == "elimination") return Reason::elimination;
  throw std::invalid_argument("unknown event reason: " + std::string(text));
}

std::string_view action_text(FeedAction action) {
  switch (action) {
    case FeedAction::knocked_out:
      return "knocked out";
    case FeedAction::eliminated:
      return "eliminated";
    case FeedAction::finished:
      return "finished";
    case FeedAction::killed:
      return "killed";
    case FeedAction::finally_killed:
      return "finally killed";
  }
  // Reached only for a value outside the enumerators. With no default label, compilers can warn
  // when a new action lacks its case.
  return "knocked out";
}

// Takes the noun, the identifier and the on-screen wording of each action, so the result of
// action_text always parses back.
FeedAction parse_action(std::string_view text) {
  if (text == "knock" || text == "knocked_out" || text == "knocked out") {
    return FeedAction::knocked_out;
  }
  if (text == "elimination" || text == "eliminated") return FeedAction::eliminated;
  if (text == "finish" || text == "finished") return FeedAction::finished;
  if (text == "kill" || text == "killed") return FeedAction::killed;
  if (text == "finally_killed" || text == "finally killed") return FeedAction::finally_killed;
  throw std::invalid_argument("unknown kill action: " + std::string(text));
}

// Length is counted in code points but characters are checked byte by byte: any byte of a
// non-ASCII character passes, while ASCII is limited to letters, digits and the listed symbols.
// "影子Nomad" is accepted; "a b" fails for its space.
bool valid_player_name(std::string_view name) {
  const size_t length = code_point_count(name);
  if (length < 3 || length > 16) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0x80) != 0 || std::isalnum(static_cast<unsigned char>(c)) ||
           c == '_' || c == '.' || c == '-' || c == '|' || c == '~' || c == '*' || c == '[' || c == ']' ||
           c == '(' || c == ')';
  });
}

// False for an empty string, which validate_scenario relies on when it passes victims that were
// left unset.
bool needs_truetype(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
}

std::string_view backdrop_name(FeedBackdrop backdrop) {
  switch (backdrop) {
    case FeedBackdrop::plate:
      return "plate";
    case FeedBackdrop::bare:
      return "bare";
    case FeedBackdrop::outline:
      return "outline";
    case FeedBackdrop::shadow:
      return "shadow";
  }
  return "plate";
}

// Compares against backdrop_name, so the spellings live in one place, but a new backdrop must also
// be added to this list to be parsed.
FeedBackdrop parse_backdrop(std::string_view text) {
  for (auto b : {FeedBackdrop::plate, FeedBackdrop::bare, FeedBackdrop::outline, FeedBackdrop::shadow}) {
    if (text == backdrop_name(b)) return b;
  }
  throw std::invalid_argument("unknown feed backdrop: " + std::string(text));
}

// Accepts the two general names or one particular face from TRUETYPE_FACES.
bool valid_feed_font(std::string_view font) {
  if (font == "hershey" || font == "truetype") return true;
  return std::find(std::begin(TRUETYPE_FACES), std::end(TRUETYPE_FACES), font) != std::end(TRUETYPE_FACES);
}

std::string_view style_name(FeedStyle style) {
  return style == FeedStyle::own ? "own" : "others";
}

std::string_view distractor_name(DistractorKind kind) {
  switch (kind) {
    case DistractorKind::lobby:
      return "lobby";
    case DistractorKind::feed_without_icon:
      return "feed_without_icon";
    case DistractorKind::damage_without_feed:
      return "damage_without_feed";
  }
  return "lobby";
}

DistractorKind parse_distractor(std::string_view text) {
  if (text == "lobby") return DistractorKind::lobby;
  if (text == "feed_without_icon") return DistractorKind::feed_without_icon;
  if (text == "damage_without_feed") return DistractorKind::damage_without_feed;
  throw std::invalid_argument("unknown distractor: " + std::string(text));
}

// The span before trimming; feed_lines ends a line sooner when a later one appears.
Interval feed_interval(const Event& event) { return {event.time, event.time + FEED_SECONDS}; }

Interval icon_interval(const Event& event) { return {event.time, event.time + ICON_SECONDS}; }

// Starts before the event, since the damage leads up to the kill. For an event very early in the
// clip the start can be negative, and the numbers are then already part way up in the first frame.
Interval damage_interval(double event_time) {
  return {event_time - DAMAGE_LEAD_SECONDS, event_time + DAMAGE_TAIL_SECONDS};
}

// A duration of 0 selects the default length of the kind.
Interval distractor_interval(const Distractor& d) {
  switch (d.kind) {
    case DistractorKind::lobby:
      return {d.time, d.time + (d.duration > 0 ? d.duration : LOBBY_SECONDS)};
    case DistractorKind::feed_without_icon:
      return {d.time, d.time + (d.duration > 0 ? d.duration : FEED_SECONDS)};
    case DistractorKind::damage_without_feed: {
      // The numbers lead up to the distractor's time as they would lead up to a kill.
      auto whole = damage_interval(d.time);
      // The duration counts from the first number, which appears before the distractor's time, not
      // from that time itself.
      if (d.duration > 0) whole.until = whole.from + d.duration;
      return whole;
    }
  }
  return {d.time, d.time};
}

// Lines are gathered from events, distractors and other kills, in that order, then given their
// text, sorted by start and trimmed. The source and index of a line point back to its entry in the
// scenario list it came from.
std::vector<FeedLine> feed_lines(const Scenario& scenario, unsigned seed) {
  const FeedLook& look = scenario.feed;
  std::vector<FeedLine> lines;
  // Victims knocked so far, so that a later elimination of one reads "finished".
  std::vector<std::pair<double, std::string>> knocked;
  // Runs as a separate pass so that events need not be listed in time order. Only victims named in
  // the scenario are recorded, not generated ones.
  for (const auto& e : scenario.events) {
    if (e.reason == Reason::knock && !e.victim.empty()) knocked.emplace_back(e.time, e.victim);
  }
  for (size_t i = 0; i < scenario.events.size(); ++i) {
    const auto& e = scenario.events[i];
    const int index = static_cast<int>(i);
    FeedLine line;
    line.from = e.time;
    line.until = feed_interval(e).until;
    line.source = "event";
    line.index = index;
    line.killer = look.you ? "You" : scenario.player_name;
    // A kill during a spectating spell is credited to the teammate, even when the player is shown
    // as "You". If spells overlap, the one listed last wins.
    for (const auto& spell : scenario.spectating) {
      if (spell.contains(e.time)) {
        line.killer = spell.teammate;
        line.own = false;
      }
    }
    line.victim = e.victim.empty() ? victim_name(look, seed, 1, index) : e.victim;
    const auto k = key(seed, 5, index, 0);
    if (e.reason == Reason::knock) {
      line.action = FeedAction::knocked_out;
    } else {
      // The knock must come strictly earlier: Raven knocked at 2.0 and eliminated at 6.5 reads as
      // finished, but not if both happen at 2.0. Of the remaining eliminations, about one in three
      // is worded as a finish as well.
      bool was_knocked = std::any_of(knocked.begin(), knocked.end(), [&](const auto& kv) {
        return kv.first < e.time && kv.second == line.victim;
      });
      line.action = elimination_action(was_knocked || k % 3 == 0, look, k);
    }
    add_detail(line, k >> 2);
    add_drawing(line, k);
    lines.push_back(std::move(line));
  }
  for (size_t i = 0; i < scenario.distractors.size(); ++i) {
    const auto& d = scenario.distractors[i];
    if (d.kind != DistractorKind::feed_without_icon) continue;
    // The position among all distractors, not among those with a feed line, so it stays valid as
    // an index into the scenario.
    const int index = static_cast<int>(i);
    FeedLine line;
    auto on = distractor_interval(d);
    line.from = on.from;
    line.until = on.until;
    line.source = "distractor";
    line.index = index;
    line.killer = look.you ? "You" : scenario.player_name;
    line.victim = victim_name(look, seed, 2, index);
    const auto k = key(seed, 6, index, 0);
    add_detail(line, k >> 2);
    add_drawing(line, k);
    lines.push_back(std::move(line));
  }
  for (size_t i = 0; i < scenario.others.size(); ++i) {
    const auto& o = scenario.others[i];
    const int index = static_cast<int>(i);
    FeedLine line;
    line.from = o.time;
    line.until = o.time + FEED_SECONDS;
    line.source = "other";
    line.index = index;
    line.style = FeedStyle::others;
    line.own = false;
    line.killer = o.killer;
    line.victim = o.victim.empty() ? victim_name(look, seed, 4, index) : o.victim;
    const auto k = key(seed, 7, index, 0);
    static const FeedAction kActions[] = {FeedAction::knocked_out, FeedAction::eliminated,
                                          FeedAction::finished};
    line.action = o.action ? *o.action : kActions[k % 3];
    // An action set in the scenario is kept word for word; only a seeded one may be swapped for
    // its synonym.
    if (!o.action && line.action != FeedAction::knocked_out) {
      line.action = elimination_action(line.action == FeedAction::finished, look, k);
    }
    add_detail(line, k >> 2);
    add_drawing(line, k);
    lines.push_back(std::move(line));
  }
  for (auto& line : lines) {
    line.text = line_text(line);
    if (look.text_height > 0.0) line.height_share = look.text_height;
  }
  // One line at a time: the latest wins; of lines that appear together, the one listed last.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const FeedLine& a, const FeedLine& b) { return a.from < b.from; });
  // Relies on the sort above. Lines at 2.0 to 6.0 and 4.5 to 8.5 become 2.0 to 4.5 and 4.5 to 8.5.
  // A cut line does not return, even if the later one ends first. Of two lines starting together,
  // the earlier in the list shrinks to zero length and is erased below; the stable sort makes that
  // order reliable, so another player's kill beats an event at the same time.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    lines[i].until = std::min(lines[i].until, lines[i + 1].from);
  }
  lines.erase(std::remove_if(lines.begin(), lines.end(),
                             [](const FeedLine& l) { return l.until <= l.from; }),
              lines.end());
  return lines;
}

DisplayState display_at(const Scenario& scenario, double t, unsigned seed) {
  DisplayState state;
  for (const auto& d : scenario.distractors) {
    // The lobby replaces the whole game screen, so the state returns with nothing else filled in.
    if (d.kind == DistractorKind::lobby && distractor_interval(d).contains(t)) {
      state.lobby = true;
      return state;
    }
  }
  for (const auto& span : scenario.scoped) {
    if (t >= span.start && t < span.end) state.scoped = true;
  }
  for (const auto& spell : scenario.spectating) {
    if (spell.contains(t)) state.spectating = spell.teammate;
  }

  // Only lines on screen now are built in full; the rest is cheap.
  bool any_line = false;
  // These tests use untrimmed spans, so they can only err towards building the lines; a time
  // without any line is never missed. The trimmed result of feed_lines then decides what shows.
  for (const auto& e : scenario.events) any_line = any_line || feed_interval(e).contains(t);
  for (const auto& d : scenario.distractors) {
    any_line = any_line ||
               (d.kind == DistractorKind::feed_without_icon && distractor_interval(d).contains(t));
  }
  for (const auto& o : scenario.others) {
    any_line = any_line || (t >= o.time && t < o.time + FEED_SECONDS);
  }
  if (any_line) {
    for (auto& line : feed_lines(scenario, seed)) {
      if (line.contains(t)) state.feed = std::move(line);
    }
  }

  // The latest icon still up wins.
  double icon_since = -1e300;
  for (size_t i = 0; i < scenario.events.size(); ++i) {
    const auto& e = scenario.events[i];
    int index = static_cast<int>(i);
    // With >= the later entry wins when two events share a time.
    if (icon_interval(e).contains(t) && e.time >= icon_since) {
      icon_since = e.time;
      state.icon = e.reason;
    }
    // Needs no test here, as add_damage checks the span itself. Events close together each add
    // their numbers.
    add_damage(state.damage, t, e.time, seed, 1, index);
  }
  for (size_t i = 0; i < scenario.distractors.size(); ++i) {
    const auto& d = scenario.distractors[i];
    // Tested first because add_damage knows only the default span, not the distractor's own
    // duration.
    if (d.kind == DistractorKind::damage_without_feed && distractor_interval(d).contains(t)) {
      add_damage(state.damage, t, d.time, seed, 2, static_cast<int>(i));
    }
  }
  return state;
}

// Counts the moments with damage numbers: events, and distractors that imitate them. Lobby and
// feed-only distractors and other players' kills are left out, and equal times stay as separate
// entries.
std::vector<double> burst_times(const Scenario& scenario) {
  std::vector<double> out;
  for (const auto& e : scenario.events) out.push_back(e.time);
  for (const auto& d : scenario.distractors) {
    if (d.kind == DistractorKind::damage_without_feed) out.push_back(d.time);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Scenario demo_scenario(double duration, unsigned seed) {
  // Slots of 4.5 s in a 27 s period: event, quiet, event, distractor, event, quiet. Every
  // element of a slot fits inside it, so nothing hides another element and same-reason
  // events are always more than 3 s apart.
  constexpr double kSlot = 4.5;
  Scenario s;
  int event_count = 0;
  int distractor_count = 0;
  for (int slot = 0;; ++slot) {
    double start = slot * kSlot;
    // Only whole slots are used: 60 s holds 13 of them, up to 58.5 s, and a clip under 4.5 s gets
    // an empty scenario.
    if (start + kSlot > duration) break;
    int pos = slot % 6;
    int period = slot / 6;
    double jitter = static_cast<double>(key(seed, 3, slot, 0) % 6) * 0.1;  // 0 .. 0.5 s
    if (pos == 0 || pos == 2 || pos == 4) {
      // Events fall in every second slot, 9 s apart before jitter, and alternate in reason, so
      // equal reasons are about 18 s apart.
      Reason r = event_count % 2 == 0 ? Reason::knock : Reason::elimination;
      s.events.push_back({start + 1.0 + jitter, r});
      // In odd periods the scope is open from before the event until after it, so the kill happens
      // while scoped; in even periods the scope opens in a quiet slot instead.
      if (pos == 4 && period % 2 == 1) s.scoped.push_back({start + 0.2, start + 4.2});
      ++event_count;
    } else if (pos == 3) {
      // Cycles through the kinds by their numeric values 0 to 2; a new kind needs a larger modulus
      // to appear.
      auto kind = static_cast<DistractorKind>(distractor_count % 3);
      s.distractors.push_back({start + 1.0 + jitter, kind, 0.0});
      ++distractor_count;
    } else if (pos == 1 && period % 2 == 0) {
      s.scoped.push_back({start + 0.5, start + 3.5});
    }
  }
  return s;
}

// Throws at the first problem found. Event, distractor and kill times must lie in the clip, with
// the end itself excluded, whereas scoped and spectating periods may run past it.
void validate_scenario(const Scenario& scenario, double duration) {
  auto inside = [&](double t) { return std::isfinite(t) && t >= 0.0 && t < duration; };
  for (const auto& e : scenario.events) {
    if (!inside(e.time)) {
      throw std::invalid_argument("event time " + fmt_time(e.time) + " lies outside the clip");
    }
  }
  for (const auto& d : scenario.distractors) {
    if (!inside(d.time)) {
      throw std::invalid_argument("distractor time " + fmt_time(d.time) +
                                  " lies outside the clip");
    }
    if (!std::isfinite(d.duration) || d.duration < 0.0) {
      throw std::invalid_argument("distractor duration must be 0 or more");
    }
  }
  for (const auto& span : scenario.scoped) {
    if (!std::isfinite(span.start) || !std::isfinite(span.end) || span.start < 0.0 ||
        span.end <= span.start) {
      throw std::invalid_argument("scoped period " + fmt_time(span.start) + ".." +
                                  fmt_time(span.end) + " is empty or negative");
    }
  }
  auto check_name = [](const std::string& name, const std::string& what) {
    if (!valid_player_name(name)) {
      throw std::invalid_argument(what + " \"" + name +
                                  "\" must be 3 to 16 letters, digits or _ . - | ~ *");
    }
  };
  check_name(scenario.player_name, "player name");
  const FeedLook& look = scenario.feed;
  if (!valid_feed_font(look.font)) throw std::invalid_argument("unknown feed font " + look.font);
  if (!std::isfinite(look.text_height) || look.text_height < 0.0 || look.text_height > 1.0) {
    throw std::invalid_argument("feed text height must be a share of the box, 0 to 1");
  }
  // Comes before the victim, killer and teammate name checks, so a non-ASCII name there is
  // reported as a font problem first.
  if (look.font == "hershey") {
    auto hershey = [](const std::string& name) {
      if (needs_truetype(name)) {
        throw std::invalid_argument("the name \"" + name + "\" needs a TrueType feed font (--feed-font)");
      }
    };
    hershey(scenario.player_name);
    for (const auto& e : scenario.events) hershey(e.victim);
    for (const auto& o : scenario.others) hershey(o.killer), hershey(o.victim);
    for (const auto& spell : scenario.spectating) hershey(spell.teammate);
    // Refused whatever the seed, because whether a generated name is ASCII depends on the hash.
    if (look.varied_names) throw std::invalid_argument("varied names need a TrueType feed font (--feed-font)");
  }
  for (const auto& e : scenario.events) {
    // An empty victim is allowed and means that feed_lines generates one; a killer or teammate has
    // no such fallback and must be given.
    if (!e.victim.empty()) check_name(e.victim, "victim name");
  }
  for (const auto& o : scenario.others) {
    if (!inside(o.time)) {
      throw std::invalid_argument("kill time " + fmt_time(o.time) + " lies outside the clip");
    }
    check_name(o.killer, "killer name");
    if (!o.victim.empty()) check_name(o.victim, "victim name");
  }
  for (const auto& spell : scenario.spectating) {
    if (!std::isfinite(spell.from) || !std::isfinite(spell.to) || spell.from < 0.0 ||
        spell.to <= spell.from) {
      throw std::invalid_argument("spectating period " + fmt_time(spell.from) + ".." +
                                  fmt_time(spell.to) + " is empty or negative");
    }
    check_name(spell.teammate, "teammate name");
  }
}

}  // namespace trovik::gameplay
