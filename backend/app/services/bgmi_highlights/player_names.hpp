#pragma once
// When a name read from the kill feed is the player's: both names are compared on a normalised
// form that forgives stylising and the usual OCR confusions, by edit distance.
#include <string>
#include <string_view>

namespace trovik::bgmi {

// A similarity of at least this is a match.
inline constexpr double NAME_MATCH = 0.8;

// Letters and digits only, case folded, with the characters OCR confuses mapped to one form
// (0/O/o -> o, 1/l/I/i/| -> l, 5/S/s -> s, 8/B -> b, 2/Z -> z, rn -> m, vv -> w). Decorations
// (_ . - ~ * and the like) are dropped; so are the "xX_ ... _Xx" wings of a stylised name.
std::string normalised_name(std::string_view name);

// 1 - Levenshtein / longer length, on the normalised forms; 0 when either is empty.
double name_similarity(std::string_view a, std::string_view b);

inline bool same_player(std::string_view a, std::string_view b) { return name_similarity(a, b) >= NAME_MATCH; }

}  // namespace trovik::bgmi
