#pragma once
// Whose kill a feed line names. Names are compared after Unicode normalisation (NFKC and case
// folding by ICU, small capitals and the other decorative alphabets mapped to their letters,
// symbols such as ★ 乂 ツ dropped as decoration), with a clan tag optional on either side. The
// usual OCR confusions (O/0, l/I/1/|, 5/S, 8/B, 2/Z, _/-/., rn/m, vv/w, and a/o, a/e, e/c, o/c,
// n/h, u/v, r/n in small print) cost as much as the
// read character was trusted; any other difference read at the trust bar is a whole one. A space read inside a name
// costs nothing: names in the game hold none.
#include <string>
#include <string_view>
#include <vector>

#include "app/services/bgmi_highlights/kill_feed_text.hpp"

namespace trovik::bgmi {

// Two readings of a name with a similarity of at least this are one name (victims of a fight).
inline constexpr double NAME_MATCH = 0.8;
// A character read at this confidence or more is read clearly: a confusion costs in full.
inline constexpr double CLEAR_CHARACTER = 0.9;
// A reading the player's name cannot explain for less than this (one clear difference) is
// another player's.
inline constexpr double ANOTHER_PLAYER_COST = 1.0;

// Letters and digits only, normalised and case folded, the characters OCR confuses mapped to one
// form (0/o, 1/l/i/|, 5/s, 8/b, 2/z, rn -> m, vv -> w), decorations and the "xX_ ... _Xx" wings
// dropped. For comparing two readings with each other (victims, the line's words).
std::string normalised_name(std::string_view name);

// 1 - Levenshtein / longer length, on the normalised forms; 0 when either is empty.
double name_similarity(std::string_view a, std::string_view b);

inline bool same_player(std::string_view a, std::string_view b) { return name_similarity(a, b) >= NAME_MATCH; }

// A name as read, with the confidence of each code point of text (empty: each at `confidence`).
struct ReadName {
  std::string text;
  std::vector<double> char_confidence;
  double confidence = 0.0;
};

// The cheapest explanation of a reading by the player's typed name (with or without its clan
// tag and decorations): 0 when the reading is the name, about 1 for each clear difference.
double name_cost(std::string_view player_name, const ReadName& read);

struct NameJudgement {
  double similarity = 0.0;    // 1 - cost / the name's length, 0..1; 0 when nothing is compared
  bool someone_else = false;  // the line was read with confidence and the name cannot explain it
};

// The player's name against a feed line's killer (and the words just before it, for a name read
// with a space inside). "You" is the player. Doubt keeps the kill: someone_else only when the
// line's confidence reaches FEED_TRUSTED and no reading costs less than ANOTHER_PLAYER_COST.
NameJudgement judge_killer(std::string_view player_name, const FeedLine& line);

}  // namespace trovik::bgmi
