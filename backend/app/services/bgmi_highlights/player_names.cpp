#include "app/services/bgmi_highlights/player_names.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "app/core/text.hpp"

namespace trovik::bgmi {
namespace {

// What a character is to a name.
enum class Kind {
  letter,      // letters and digits of the name (and '|', which OCR reads for l)
  separator,   // _ - . : part of a name, but thin and often lost or swapped
  space,       // only in a reading: a gap OCR put inside a name
  open,        // brackets around a clan tag
  close,
  decoration,  // symbols, punctuation and the ideographs players decorate with
};

struct Glyph {
  char32_t c = 0;      // normalised and case folded
  bool upper = false;  // before folding (a clan tag is written in capitals)
  Kind kind = Kind::decoration;
  double confidence = 1.0;
};

// Decorative alphabets that NFKC leaves alone: small capitals and the negative circled and
// squared letters map to their letters.
char32_t letter_of_decorative(char32_t c) {
  struct Pair {
    char32_t from, to;
  };
  static constexpr Pair SMALL_CAPITALS[] = {
      {0x1D00, 'a'}, {0x0299, 'b'}, {0x1D04, 'c'}, {0x1D05, 'd'}, {0x1D07, 'e'}, {0xA730, 'f'}, {0x0262, 'g'},
      {0x029C, 'h'}, {0x026A, 'i'}, {0x1D0A, 'j'}, {0x1D0B, 'k'}, {0x029F, 'l'}, {0x1D0D, 'm'}, {0x0274, 'n'},
      {0x1D0F, 'o'}, {0x1D18, 'p'}, {0x01EB, 'q'}, {0x0280, 'r'}, {0xA731, 's'}, {0x1D1B, 't'}, {0x1D1C, 'u'},
      {0x1D20, 'v'}, {0x1D21, 'w'}, {0x028F, 'y'}, {0x1D22, 'z'}};
  for (const auto& p : SMALL_CAPITALS)
    if (p.from == c) return p.to;
  if (c >= 0x1F150 && c <= 0x1F169) return U'A' + (c - 0x1F150);  // negative circled
  if (c >= 0x1F170 && c <= 0x1F189) return U'A' + (c - 0x1F170);  // negative squared
  return c;
}

// Ideographs and kana that decorate names in the game ("乂Name乂", "Nameツ", "TAG丶Name").
bool decorative_letter(char32_t c) {
  static constexpr char32_t SET[] = {0x4E42, 0x4E36, 0x30C4, 0x30C3, 0x30B7, 0x5F61, 0x4E97, 0x30E1, 0x3006,
                                     0x534D, 0x5350, 0x4E28, 0x30CE, 0x4E44, 0x3005, 0x4E3F, 0x4E40};
  return std::find(std::begin(SET), std::end(SET), c) != std::end(SET);
}

Kind kind_of(char32_t c) {
  if (c == ' ') return Kind::space;
  if (c == '_' || c == '-' || c == '.') return Kind::separator;
  if (c == '|') return Kind::letter;
  if (decorative_letter(c)) return Kind::decoration;
  if (u_isalnum(static_cast<UChar32>(c))) return Kind::letter;
  const auto type = u_charType(static_cast<UChar32>(c));
  if (type == U_START_PUNCTUATION) return Kind::open;
  if (type == U_END_PUNCTUATION) return Kind::close;
  return Kind::decoration;
}

bool combining(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

// The text's glyphs, each base character with its combining marks normalised on its own so that
// every glyph keeps the confidence of the code points it came from (the lowest of them).
std::vector<Glyph> glyphs_of(std::string_view text, const std::vector<double>& confidences, double confidence) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::vector<UChar32> points;
  for (int32_t i = 0; i < source.length(); i = source.moveIndex32(i, 1)) points.push_back(source.char32At(i));
  const bool per_point = confidences.size() == points.size();

  std::vector<Glyph> out;
  for (size_t i = 0; i < points.size();) {
    size_t end = i + 1;
    while (end < points.size() && combining(points[end])) ++end;
    icu::UnicodeString segment;
    double lowest = per_point ? 1.0 : confidence;
    for (size_t k = i; k < end; ++k) {
      segment.append(points[k]);
      if (per_point) lowest = std::min(lowest, confidences[k]);
    }
    icu::UnicodeString normal = segment;
    if (U_SUCCESS(status) && nfkc) {
      UErrorCode s = U_ZERO_ERROR;
      icu::UnicodeString n = nfkc->normalize(segment, s);
      if (U_SUCCESS(s)) normal = n;
    }
    for (int32_t k = 0; k < normal.length(); k = normal.moveIndex32(k, 1)) {
      const UChar32 c = normal.char32At(k);
      if (combining(c)) continue;  // accents are no letters of their own
      Glyph g;
      const char32_t plain = letter_of_decorative(static_cast<char32_t>(c));
      g.upper = u_isupper(static_cast<UChar32>(plain)) != 0;
      g.c = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(plain), U_FOLD_CASE_DEFAULT));
      if (u_isspace(static_cast<UChar32>(g.c))) g.c = ' ';
      g.kind = kind_of(g.c);
      g.confidence = lowest;
      out.push_back(g);
    }
    i = end;
  }
  return out;
}

bool capital_or_digit(const Glyph& g) { return g.kind == Kind::letter && (g.upper || u_isdigit(static_cast<UChar32>(g.c))); }

// Where the name starts after a clan tag at the front ("[OGX]", "OGX丶", "OGX_", "OGXx" before a
// capital, or "OGX" run into the name's capital when the brackets were not read); nullopt when
// the front is no tag. At least three letters of name must remain.
std::optional<size_t> after_tag(const std::vector<Glyph>& g) {
  size_t start = 0;
  while (start < g.size() && g[start].kind == Kind::decoration) ++start;
  const auto letters_from = [&](size_t from) {
    return static_cast<size_t>(std::count_if(g.begin() + static_cast<std::ptrdiff_t>(std::min(from, g.size())),
                                             g.end(), [](const Glyph& x) { return x.kind == Kind::letter; }));
  };
  const auto skip_marks = [&](size_t at) {
    while (at < g.size() && g[at].kind != Kind::letter) ++at;
    return at;
  };
  std::optional<size_t> end;
  size_t run = 0;
  while (start + run < g.size() && g[start + run].kind == Kind::letter) ++run;
  if (start < g.size() && g[start].kind == Kind::open) {
    for (size_t k = start + 2; k < g.size() && k <= start + 8; ++k) {
      if (g[k].kind == Kind::close) {
        end = skip_marks(k + 1);
        break;
      }
    }
  } else if (run >= 2 && run <= 5 && start + run < g.size()) {
    end = skip_marks(start + run);  // a tag ended by a separator, a space or a symbol
  }
  if (!end && run >= 4) {
    size_t capitals = 0;
    while (capitals < run && capital_or_digit(g[start + capitals])) ++capitals;
    if (capitals >= 2 && capitals <= 5 && capitals + 1 < run && g[start + capitals].c == 'x' &&
        !g[start + capitals].upper && g[start + capitals + 1].upper) {
      end = start + capitals + 1;  // "OGXxName"
    } else if (capitals >= 3 && capitals <= 6 && capitals < run && !g[start + capitals].upper) {
      end = start + capitals - 1;  // "OGXName": the last capital starts the name
    }
  }
  if (!end || letters_from(*end) < 3) return std::nullopt;
  return end;
}

struct Unit {
  char32_t c;
  double confidence;
  Kind kind;
};

// One way of reading a name: the units compared, and how many characters of decoration the
// player's name carries at each end (a reader may turn each into a letter).
struct Form {
  std::vector<Unit> units;
  int lead = 0;
  int trail = 0;
};

// The units of the glyphs from `from`: letters and separators, spaces when kept; separators and
// spaces at the ends dropped, and the decorations counted at each end.
Form form_of(const std::vector<Glyph>& g, size_t from, bool keep_spaces) {
  Form f;
  for (size_t i = from; i < g.size(); ++i) {
    const Kind k = g[i].kind;
    if (k == Kind::letter || k == Kind::separator || (k == Kind::space && keep_spaces)) {
      f.units.push_back({g[i].c, g[i].confidence, k});
    } else if (k != Kind::space) {
      (f.units.empty() ? f.lead : f.trail) += 1;
      continue;
    }
    if (k == Kind::letter) f.trail = 0;
  }
  const auto edge = [](const Unit& u) { return u.kind != Kind::letter; };
  while (!f.units.empty() && edge(f.units.back())) f.units.pop_back();
  while (!f.units.empty() && edge(f.units.front())) f.units.erase(f.units.begin());
  f.lead = std::min(f.lead, 2);
  f.trail = std::min(f.trail, 2);
  return f;
}

// "xX_Name_Xx" -> "Name", as long as a name remains between the wings.
std::optional<Form> without_wings(const Form& f) {
  const auto& u = f.units;
  const auto x = [&](size_t i) { return u[i].c == 'x'; };
  size_t first = 0, last = u.size();
  if (u.size() >= 6 && x(0) && x(1) && u[2].kind == Kind::separator) first = 3;
  if (u.size() >= 6 && x(u.size() - 1) && x(u.size() - 2) && u[u.size() - 3].kind == Kind::separator) last -= 3;
  while (first < last && u[first].kind != Kind::letter) ++first;
  while (last > first && u[last - 1].kind != Kind::letter) --last;
  if ((first == 0 && last == u.size()) || last - first < 3) return std::nullopt;
  Form out = f;
  out.units.assign(u.begin() + static_cast<std::ptrdiff_t>(first), u.begin() + static_cast<std::ptrdiff_t>(last));
  return out;
}

// Every form of a name: whole, without its clan tag, without its wings.
std::vector<Form> forms_of(const std::vector<Glyph>& g, bool keep_spaces) {
  std::vector<Form> forms = {form_of(g, 0, keep_spaces)};
  if (const auto tag = after_tag(g)) {
    Form f = form_of(g, *tag, keep_spaces);
    f.lead = std::max(f.lead, forms[0].lead);
    forms.push_back(std::move(f));
  }
  if (auto w = without_wings(forms[0])) forms.push_back(std::move(*w));
  forms.erase(std::remove_if(forms.begin(), forms.end(), [](const Form& f) { return f.units.empty(); }),
              forms.end());
  return forms;
}

// Characters OCR takes for one another.
int confusion_class(char32_t c) {
  switch (c) {
    case 'o': case '0': return 1;
    case 'l': case 'i': case '1': case '|': case '!': return 2;
    case 's': case '5': return 3;
    case 'b': case '8': return 4;
    case 'z': case '2': return 5;
    case '_': case '-': case '.': return 6;
    default: return 0;
  }
}

// Small print: letters a reader takes for one another on thin, compressed text.
bool confusable(char32_t a, char32_t b) {
  const int cls = confusion_class(a);
  if (cls != 0 && cls == confusion_class(b)) return true;
  static constexpr std::pair<char32_t, char32_t> PAIRS[] = {{'a', 'o'}, {'a', 'e'}, {'e', 'c'}, {'o', 'c'},
                                                             {'n', 'h'}, {'u', 'v'}, {'r', 'n'}};
  return std::any_of(std::begin(PAIRS), std::end(PAIRS), [&](const auto& p) {
    return (p.first == a && p.second == b) || (p.first == b && p.second == a);
  });
}

// A letter the reader made of a decoration at the name's very end (it knows no 乂 and may read
// an X, M, S or Y with confidence) costs at most this.
constexpr double DECORATION_READ_AS_LETTER = 0.25;

// What trusting a character adds to a confusion: nothing at the trust bar or below, all of it
// when read clearly.
double trusted(double confidence) {
  return std::clamp((confidence - FEED_TRUSTED) / (CLEAR_CHARACTER - FEED_TRUSTED), 0.0, 1.0);
}
// Any other difference read at the trust bar or above is a difference; one read below it costs
// from half of one up.
double difference(double confidence) {
  return confidence >= FEED_TRUSTED ? 1.0 : 0.5 + 0.5 * std::max(0.0, confidence) / FEED_TRUSTED;
}

// The cheapest alignment of the typed name's units with a reading's: a weighted edit distance
// in which up to read's lead / trail extra characters at its ends are free.
double aligned_cost(const std::vector<Unit>& name, const Form& read, int lead, int trail, double fallback) {
  const auto& r = read.units;
  const size_t n = name.size(), m = r.size();
  constexpr double INF = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> d(n + 1, std::vector<double>(m + 1, INF));
  const auto near = [&](size_t j) {  // the confidence around a character the reading lacks
    double sum = 0.0;
    int count = 0;
    if (j > 0) sum += r[j - 1].confidence, ++count;
    if (j < m) sum += r[j].confidence, ++count;
    return count ? sum / count : fallback;
  };
  const auto extra = [&](size_t i, size_t j) {  // the reading's unit j-1 has no counterpart
    const Unit& u = r[j - 1];
    if (u.kind == Kind::space) return 0.0;  // names in the game hold no spaces: a gap OCR saw
    if (u.kind != Kind::letter) return trusted(u.confidence);
    if (((i == 0 && j == 1) || (i == n && j == m)) && u_isalpha(static_cast<UChar32>(u.c)))
      return DECORATION_READ_AS_LETTER * trusted(u.confidence);
    return difference(u.confidence);
  };
  d[0][0] = 0.0;
  for (size_t j = 1; j <= m; ++j) d[0][j] = static_cast<int>(j) <= lead ? 0.0 : d[0][j - 1] + extra(0, j);
  for (size_t i = 1; i <= n; ++i) {
    const Unit& p = name[i - 1];
    const double lost = p.kind == Kind::separator ? trusted(near(0)) : difference(near(0));
    d[i][0] = d[i - 1][0] + lost;
    for (size_t j = 1; j <= m; ++j) {
      const Unit& k = r[j - 1];
      double best = d[i - 1][j] + (p.kind == Kind::separator ? trusted(near(j)) : difference(near(j)));
      best = std::min(best, d[i][j - 1] + extra(i, j));
      const double swap = p.c == k.c                ? 0.0
                          : confusable(p.c, k.c) ? trusted(k.confidence)
                                                 : difference(k.confidence);
      best = std::min(best, d[i - 1][j - 1] + swap);
      // rn read for m and m for rn; vv for w and w for vv.
      if (j >= 2 && ((p.c == 'm' && r[j - 2].c == 'r' && k.c == 'n') || (p.c == 'w' && r[j - 2].c == 'v' && k.c == 'v')))
        best = std::min(best, d[i - 1][j - 2] + trusted(std::min(r[j - 2].confidence, k.confidence)));
      if (i >= 2 && ((k.c == 'm' && name[i - 2].c == 'r' && p.c == 'n') || (k.c == 'w' && name[i - 2].c == 'v' && p.c == 'v')))
        best = std::min(best, d[i - 2][j - 1] + trusted(k.confidence));
      d[i][j] = best;
    }
  }
  double out = INF;
  for (size_t skipped = 0; skipped <= m && static_cast<int>(skipped) <= trail; ++skipped)
    out = std::min(out, d[n][m - skipped]);
  return out;
}

// A line's confidence says little of any one character: without the characters' own, a
// confusion is never taken as read clearly.
constexpr double LINE_ONLY_CHARACTER = 0.8;

double cost_of(const std::vector<Form>& typed, const ReadName& read) {
  const double each = read.char_confidence.empty() ? std::min(read.confidence, LINE_ONLY_CHARACTER) : read.confidence;
  const auto glyphs = glyphs_of(read.text, read.char_confidence, each);
  double best = std::numeric_limits<double>::infinity();
  for (const auto& r : forms_of(glyphs, true)) {
    for (const auto& p : typed) best = std::min(best, aligned_cost(p.units, r, p.lead, p.trail, each));
  }
  return best;
}

std::vector<Form> typed_forms(std::string_view player_name) {
  return forms_of(glyphs_of(player_name, {}, 1.0), false);
}

// Folded to one form per confusion, as the comparison of two readings wants.
char32_t folded(char32_t c) {
  switch (confusion_class(c)) {
    case 1: return 'o';
    case 2: return 'l';
    case 3: return 's';
    case 4: return 'b';
    case 5: return 'z';
    default: return c;
  }
}

std::u32string folded_letters(std::string_view name) {
  const auto glyphs = glyphs_of(name, {}, 1.0);
  Form f = form_of(glyphs, 0, false);
  if (auto w = without_wings(f)) f = std::move(*w);
  std::u32string mapped;
  for (const auto& u : f.units)
    if (u.kind == Kind::letter) mapped.push_back(folded(u.c));
  std::u32string out;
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

// The killer's token and up to two tokens before it, as read (a name with a space read inside
// it is split over them), each with its characters' confidences.
std::vector<ReadName> killer_readings(const FeedLine& line) {
  std::vector<ReadName> out = {{line.killer, {}, line.confidence}};
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(line.text.data(), static_cast<int32_t>(line.text.size())));
  std::vector<UChar32> points;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) points.push_back(text.char32At(i));
  const bool per_point = line.char_confidence.size() == points.size();
  struct Token {
    size_t from, to;  // code points
  };
  std::vector<Token> tokens;
  for (size_t i = 0; i < points.size();) {
    while (i < points.size() && u_isspace(points[i])) ++i;
    const size_t from = i;
    while (i < points.size() && !u_isspace(points[i])) ++i;
    if (i > from) tokens.push_back({from, i});
  }
  const auto utf8 = [&](size_t from, size_t to) {
    icu::UnicodeString part;
    for (size_t k = from; k < to; ++k) part.append(points[k]);
    std::string s;
    part.toUTF8String(s);
    return s;
  };
  for (size_t t = 0; t < tokens.size(); ++t) {
    if (utf8(tokens[t].from, tokens[t].to) != line.killer) continue;
    out.clear();  // the killer's token, with its characters' confidences
    for (size_t back = 0; back <= std::min<size_t>(2, t); ++back) {
      const size_t from = tokens[t - back].from, to = tokens[t].to;
      ReadName r{utf8(from, to), {}, line.confidence};
      if (per_point) r.char_confidence.assign(line.char_confidence.begin() + static_cast<std::ptrdiff_t>(from),
                                              line.char_confidence.begin() + static_cast<std::ptrdiff_t>(to));
      out.push_back(std::move(r));
    }
    break;
  }
  return out;
}

}  // namespace

std::string normalised_name(std::string_view name) {
  const std::u32string letters = folded_letters(name);
  icu::UnicodeString u;
  for (char32_t c : letters) u.append(static_cast<UChar32>(c));
  std::string out;
  u.toUTF8String(out);
  return out;
}

double name_similarity(std::string_view a, std::string_view b) {
  const std::u32string na = folded_letters(a), nb = folded_letters(b);
  if (na.empty() || nb.empty()) return 0.0;
  const double longer = static_cast<double>(std::max(na.size(), nb.size()));
  return 1.0 - static_cast<double>(core::edit_distance(na, nb)) / longer;
}

double name_cost(std::string_view player_name, const ReadName& read) {
  const auto typed = typed_forms(player_name);
  if (typed.empty()) return std::numeric_limits<double>::infinity();
  return cost_of(typed, read);
}

NameJudgement judge_killer(std::string_view player_name, const FeedLine& line) {
  const auto typed = typed_forms(player_name);
  if (typed.empty() || line.killer.empty()) return {};
  // The game writes the player's own kills as "You ...".
  if (folded_letters(line.killer) == U"you") return {1.0, false};
  double cost = std::numeric_limits<double>::infinity();
  for (const auto& r : killer_readings(line)) cost = std::min(cost, cost_of(typed, r));
  size_t length = 0;
  for (const auto& f : typed) length = std::max(length, f.units.size());
  NameJudgement j;
  j.similarity = std::clamp(1.0 - cost / static_cast<double>(std::max<size_t>(1, length)), 0.0, 1.0);
  j.someone_else = line.confidence >= FEED_TRUSTED && cost >= ANOTHER_PLAYER_COST;
  return j;
}

}  // namespace trovik::bgmi
