/*
 * Scores how alike two names are, from 0 to 1. Each name loses its outer decorations and wings, is
 * folded character by character, and then has its confusable letter pairs joined; the two results
 * are compared by edit distance. The trimming has to come first, because folding drops the
 * separators by which wings are recognised.
 */
#include "app/services/bgmi_highlights/player_names.hpp"

#include <algorithm>
#include <vector>

namespace trovik::bgmi {
namespace {

bool decoration(char c) { return c == '_' || c == '.' || c == '-' || c == '|' || c == '~' || c == '*'; }
bool wing(char a, char b) { return (a == 'x' || a == 'X') && (b == 'x' || b == 'X'); }

// "xX_Name_Xx" -> "Name": the wings are a decoration, not part of the name, as long as a name
// remains between them.
std::string_view without_wings(std::string_view s) {
  while (!s.empty() && decoration(s.front())) s.remove_prefix(1);
  while (!s.empty() && decoration(s.back())) s.remove_suffix(1);
  // Six characters are two for the wing, one separator and at least three of name: "xX_abc"
  // becomes "abc", while "xX__ab" keeps its wing because only "ab" would remain.
  if (s.size() >= 6 && wing(s[0], s[1]) && decoration(s[2])) {
    std::string_view rest = s.substr(3);
    while (!rest.empty() && decoration(rest.front())) rest.remove_prefix(1);
    if (rest.size() >= 3) s = rest;
  }
  if (s.size() >= 6 && wing(s[s.size() - 2], s[s.size() - 1]) && decoration(s[s.size() - 3])) {
    std::string_view rest = s.substr(0, s.size() - 3);
    while (!rest.empty() && decoration(rest.back())) rest.remove_suffix(1);
    if (rest.size() >= 3) s = rest;
  }
  return s;
}

char folded(char c) {
  switch (c) {
    case '0': case 'O': case 'o': return 'o';
    case '1': case 'l': case 'I': case 'i': case '|': return 'l';
    case '5': case 'S': case 's': return 's';
    case '8': case 'B': case 'b': return 'b';
    case '2': case 'Z': case 'z': return 'z';
    default: break;
  }
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
  // Bytes outside ASCII end here too, so a name made only of them normalises to empty and scores
  // 0.
  return '\0';  // dropped
}

size_t levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the next column's diagonal, so it is saved before being overwritten.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string normalised_name(std::string_view name) {
  std::string mapped;
  for (char c : without_wings(name)) {
    if (const char f = folded(c)) mapped.push_back(f);
  }
  // Pairs are joined after folding, so "RN" and "r_n" both become "m".
  std::string out;
  for (size_t i = 0; i < mapped.size(); ++i) {
    if (i + 1 < mapped.size() && mapped[i] == 'r' && mapped[i + 1] == 'n') {
      out.push_back('m');
      ++i;
    } else if (i + 1 < mapped.size() && mapped[i] == 'v' && mapped[i + 1] == 'v') {
      out.push_back('w');
      ++i;
    } else {
      out.push_back(mapped[i]);
    }
  }
  return out;
}

double name_similarity(std::string_view a, std::string_view b) {
  const std::string na = normalised_name(a), nb = normalised_name(b);
  if (na.empty() || nb.empty()) return 0.0;
  const double longer = static_cast<double>(std::max(na.size(), nb.size()));
  // One differing character in seven gives about 0.86, a match; one in four gives 0.75, which is
  // not.
  return 1.0 - static_cast<double>(levenshtein(na, nb)) / longer;
}

}  // namespace trovik::bgmi
