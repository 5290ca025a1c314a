/*
 * Turns a title string into an ASS script for ffmpeg's "ass" filter. The text is split into
 * unbreakable units, the units get widths in ems, and the layout picks a font size and line breaks
 * from them, which the script writer then escapes and positions. Units and widths travel as
 * parallel vectors, so the list that was measured must be laid out unchanged. Measuring and the
 * final card share one script header, hence the same bold font without outline, so a measured
 * width scales with the font size. No state is kept between calls; the only side effects are the
 * script file and the runner's ffmpeg process.
 */
#include "app/services/montage/title_card_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>

#include "app/core/text.hpp"

namespace trovik::montage {
namespace {

// Decodes one UTF-8 sequence at text[i], advancing i; an invalid one comes out as U+FFFD.
char32_t next_code_point(const std::string& text, size_t& i) {
  // The loops over a title end only because i moves forward here, past invalid bytes too.
  const auto [c, n] = core::code_point_at(text, i);
  i += n;
  return c;
}

// Scripts written without spaces between words: a line may break between any two characters.
bool breaks_between_characters(char32_t c) {
  // Hangul is left out on purpose: Korean puts spaces between words, so it breaks there like Latin
  // text, though estimated_em gives it the same full width as these ranges.
  return (c >= 0x2E80 && c <= 0x2FFF) || (c >= 0x3000 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0x20000 && c <= 0x3FFFF);
}

// A no-break space (U+00A0) is no break: it stays inside its unit.
bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x3000; }

// A word of separators alone ("·", "|", "-", "—"): it never ends or starts a line.
bool is_separator_word(const std::string& text) {
  static const std::vector<std::string> separators = {"\xC2\xB7", "\xE2\x80\xA2", "|", "-", "/",
                                                      "\xE2\x80\x93", "\xE2\x80\x94", "\xE3\x83\xBB"};
  // The whole unit has to match: "|" is a separator, the hyphen inside "a-b" is not.
  return std::find(separators.begin(), separators.end(), text) != separators.end();
}
// Tab, newline and carriage return fall in this range as well, so _title_units must test is_space
// first; otherwise they would vanish and glue two words together.
bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

// The first matching test wins, so the order counts: W and M must come before the A-Z range, or
// they would get 0.7 instead of 0.95. Combining marks add nothing, as they sit on the letter
// before.
double estimated_em(char32_t c) {
  if (breaks_between_characters(c) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF)) return 1.0;
  if ((c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF)) return 1.25;
  if (c >= 0x0300 && c <= 0x036F) return 0.0;
  if (c >= 0x0900 && c <= 0x0DFF) return 0.6;  // Indic letters; their vowel signs take less
  if (c == 'W' || c == 'M' || c == 'm' || c == 'w') return 0.95;
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 0.7;
  if (c >= 'a' && c <= 'z') return 0.6;
  if (c == ' ') return 0.26;
  return 0.7;
}

// The width of units [from, to) on one line, at font size `size`.
double line_width(const std::vector<TitleUnit>& units, const std::vector<double>& widths, size_t from, size_t to,
                  double size) {
  constexpr double SPACE_EM = 0.26;
  double em = 0.0;
  // The space before the first unit of a line is not counted, because the line break swallows it.
  // Spaces inside a joined unit such as "A | B" are already part of its own width.
  for (size_t u = from; u < to; ++u) em += widths[u] + (u > from && units[u].space_before ? SPACE_EM : 0.0);
  return em * size;
}

std::string two_digits(int v) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", v);
  return text;
}

}  // namespace

std::string _ass_time(double seconds) {
  // Rounds to whole centiseconds before splitting, so a carry reaches the seconds and minutes:
  // 59.999 becomes 6000 and prints as 0:01:00.00. Negative times become zero.
  long centis = std::lround(std::max(0.0, seconds) * 100.0);
  return std::to_string(centis / 360000) + ":" + two_digits(static_cast<int>(centis / 6000 % 60)) + ":" +
         two_digits(static_cast<int>(centis / 100 % 60)) + "." + two_digits(static_cast<int>(centis % 100));
}

namespace {

// PlayRes equals the frame size, so font sizes and positions are in pixels. WrapStyle 2 turns
// automatic wrapping off, which leaves \N as the only line break. Alignment follows the numeric
// keypad: 5 is the centre, 4 the middle of the left edge.
std::string script_header(int width, int height, const std::string& style_name, int font_size, int alignment) {
  return "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(width) + "\nPlayResY: " +
         std::to_string(height) +
         "\nWrapStyle: 2\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
         "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
         "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
         "MarginL, MarginR, MarginV, Encoding\n"
         "Style: " +
         style_name + "," + TITLE_FONT + "," + std::to_string(font_size) +
         ",&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,0,0," + std::to_string(alignment) +
         ",0,0,0,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
}

// `seconds` is the end time on the script's clock, not a duration. The text goes in as it is, so
// callers escape it first; x and y place the point that the style's alignment names.
std::string dialogue(const std::string& style, double seconds, int x, int y, const std::string& text,
                     double from = 0.0) {
  return "Dialogue: 0," + _ass_time(from) + "," + _ass_time(seconds) + "," + style + ",,0,0,0,,{\\pos(" + std::to_string(x) + "," +
         std::to_string(y) + ")}" + text + "\n";
}

}  // namespace

void _write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a full disk shows up in the check below; left to the
  // destructor, that failure would be lost.
  file.close();
  if (!file) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
}

std::vector<TitleUnit> _title_units(const std::string& text) {
  std::vector<TitleUnit> units;
  bool space = false;
  bool open = false;  // the last unit may still grow
  for (size_t i = 0; i < text.size();) {
    size_t begin = i;
    char32_t c = next_code_point(text, i);
    if (is_space(c)) {
      // White space before the first unit is dropped and a run of it counts once. The first unit
      // therefore never has space_before, which the joining pass relies on.
      space = !units.empty();
      open = false;
      continue;
    }
    // Skipped without closing the open unit, so a control character inside a word does not split
    // it.
    if (is_control(c)) continue;
    // Invalid bytes are replaced by an encoded U+FFFD, so the script stays valid UTF-8.
    std::string piece = c == 0xFFFD && text.compare(begin, i - begin, "\xEF\xBF\xBD") != 0
                            ? std::string("\xEF\xBF\xBD")
                            : text.substr(begin, i - begin);
    bool alone = breaks_between_characters(c);
    if (open && !alone) {
      units.back().text += piece;
    } else {
      units.push_back({piece, space});
    }
    // A character that stands alone also closes the unit before it: "ab", two kanji and "cd"
    // written together give four units, none with a space before.
    open = !alone;
    space = false;
  }
  // A separator word joins the words on both sides into one unit: no line ends or starts with it.
  std::vector<TitleUnit> joined;
  // "Ace | Bob win" becomes "Ace | Bob" and "win". A separator with space_before cannot be the
  // first unit, so joined.back() exists. One that opens the title stays a unit of its own and does
  // not glue the next word.
  for (size_t u = 0; u < units.size(); ++u) {
    const bool separator = is_separator_word(units[u].text) && units[u].space_before;
    const bool glued_after = !joined.empty() && u > 0 && is_separator_word(units[u - 1].text) &&
                             units[u - 1].space_before && units[u].space_before;
    if (separator || glued_after) {
      joined.back().text += " " + units[u].text;
    } else {
      joined.push_back(units[u]);
    }
  }
  return joined;
}

double _estimated_width(const std::string& text) {
  double em = 0.0;
  for (size_t i = 0; i < text.size();) em += estimated_em(next_code_point(text, i));
  return em;
}

// widths_em must hold one width per unit. For 1920x1080 the search starts at size 75 with 1728 px
// available, then tries 69, 64 and so on.
TitleLayout _layout_title(const std::vector<TitleUnit>& units, const std::vector<double>& widths_em, int width,
                          int height) {
  TitleLayout layout;
  const double available = 0.9 * width;
  const size_t max_lines = height > width ? 4 : 3;
  const int largest = std::max(24, static_cast<int>(height * 0.07));
  const size_t n = units.size();
  if (n == 0) {
    layout.font_size = largest;
    return layout;
  }
  // The truncation makes the size fall on each pass until it reaches 8, and size 8 is accepted
  // even if the title does not fit, so the loop ends.
  for (int size = largest;; size = std::max(8, static_cast<int>(size * 0.93))) {
    bool smallest = size <= 8;
    bool fits = true;
    for (size_t u = 0; u < n && fits; ++u) fits = widths_em[u] * size <= available;
    // Fewest lines, filled greedily.
    size_t lines = 1;
    // `from` is the first unit of the current line. A unit too wide for any line still gets one to
    // itself, which matters at the smallest size.
    for (size_t from = 0, u = 1; u < n; ++u) {
      if (line_width(units, widths_em, from, u + 1, size) > available) {
        ++lines;
        from = u;
      }
    }
    fits = fits && lines <= max_lines && lines * 1.3 * size <= 0.85 * height;
    if (!fits && !smallest) continue;
    // Balance: the split into that many lines whose widest line is narrowest.
    const double INF = std::numeric_limits<double>::infinity();
    // best[k][to] is the narrowest possible widest line when the first `to` units fill exactly k
    // lines; cut[k][to] is where the last of them starts. Widths 3, 3, 3, 1 without spaces and a
    // limit of 9 fill greedily as 9 and 1, but balance to 6 and 4.
    std::vector<std::vector<double>> best(lines + 1, std::vector<double>(n + 1, INF));
    std::vector<std::vector<size_t>> cut(lines + 1, std::vector<size_t>(n + 1, 0));
    best[0][0] = 0.0;
    for (size_t k = 1; k <= lines; ++k)
      for (size_t to = 1; to <= n; ++to)
        for (size_t from = k - 1; from < to; ++from) {
          // Zero lines can hold only zero units, so the first line has to start at unit 0.
          if (best[k - 1][from] == INF) continue;
          double widest = std::max(best[k - 1][from], line_width(units, widths_em, from, to, size));
          if (widest < best[k][to]) {
            best[k][to] = widest;
            cut[k][to] = from;
          }
        }
    // Walks the cuts back from the last line; the extra entry n marks the end of the last line for
    // the loop below.
    std::vector<size_t> starts(lines + 1, n);
    for (size_t k = lines, to = n; k > 0; --k) {
      starts[k - 1] = cut[k][to];
      to = cut[k][to];
    }
    for (size_t k = 0; k < lines; ++k) {
      std::string line;
      for (size_t u = starts[k]; u < starts[k + 1]; ++u)
        line += (u > starts[k] && units[u].space_before ? " " : "") + units[u].text;
      layout.lines.push_back(line);
    }
    layout.font_size = size;
    return layout;
  }
}

std::string _ass_text(const std::string& text) {
  std::string out;
  // Working on bytes is fine here, since ASCII values never occur inside a multi-byte UTF-8
  // sequence.
  for (char c : text) {
    if (c == '{' || c == '}') {
      out += '\\';
      out += c;
    } else if (c == '\\') {
      out += "\\\xE2\x81\xA0";  // WORD JOINER: "\N", "\h" and friends stay literal
    } else {
      out += c;
    }
  }
  return out;
}

std::string _title_script(const TitleLayout& layout, int width, int height, double seconds, double from) {
  std::string text;
  // The \N is added outside _ass_text, which would otherwise turn it into literal text.
  for (size_t i = 0; i < layout.lines.size(); ++i) text += (i ? "\\N" : "") + _ass_text(layout.lines[i]);
  // The event ends one second after `seconds`, so the text does not go out just before a card of
  // that length ends.
  return script_header(width, height, "Title", layout.font_size, 5) +
         dialogue("Title", seconds + 1.0, width / 2, height / 2, text, from);
}

std::string _filter_path(const std::string& path) {
  std::string value;
  for (char c : path) {
    if (c == '\\' || c == '\'' || c == ':') value += '\\';
    value += c;
  }
  // The graph parser removes its layer of escapes first, so it must be added last, over the
  // backslashes of the first pass: "a:b" becomes "a\:b" and then "a\\:b".
  std::string graph;
  for (char c : value) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph += '\\';
    graph += c;
  }
  return graph;
}

std::vector<double> _measure_units(const std::vector<TitleUnit>& units, const std::filesystem::path& script_path,
                                   const MeasureRunner& run) {
  std::vector<double> estimated;
  // The estimates set the canvas size and are also the result whenever measuring is skipped or
  // fails.
  for (const auto& unit : units) estimated.push_back(_estimated_width(unit.text));
  if (units.empty()) return estimated;
  const int size = TITLE_MEASURE_SIZE;
  const int row = size * 5 / 2;
  double widest = *std::max_element(estimated.begin(), estimated.end());
  // Twice the widest estimate plus 64 px, rounded up to an even number: 2.15 em at size 32 gives
  // 201.6, so 202.
  int canvas_width = 2 * static_cast<int>(std::ceil((64 + 2.0 * widest * size) / 2.0));
  int canvas_height = row * static_cast<int>(units.size());
  // Limits the frame held in memory; the product is taken in double because it could overflow an
  // int.
  if (canvas_width > 8192 || static_cast<double>(canvas_width) * canvas_height > 16e6) return estimated;

  std::string script = script_header(canvas_width, canvas_height, "Measure", size, 4);
  for (size_t i = 0; i < units.size(); ++i)
    script += dialogue("Measure", 10.0, 16, row * static_cast<int>(i) + row / 2, _ass_text(units[i].text));
  _write_text_file(script_path, script);
  auto [code, bytes] = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "color=c=black:s=" + std::to_string(canvas_width) + "x" + std::to_string(canvas_height) +
                                ":r=1:d=1",
                            "-vf", "ass=filename=" + _filter_path(script_path.string()), "-frames:v", "1", "-f",
                            "rawvideo", "-pix_fmt", "gray", "pipe:1"});
  // The pixel loop indexes by canvas size, so a short frame would be read past its end.
  if (code != 0 || bytes.size() != static_cast<size_t>(canvas_width) * canvas_height) return estimated;

  std::vector<double> widths;
  for (size_t i = 0; i < units.size(); ++i) {
    int left = canvas_width, right = -1;
    for (int y = row * static_cast<int>(i); y < row * static_cast<int>(i + 1); ++y) {
      // Read as unsigned, since bright pixels above 127 could turn negative as plain char and fail
      // the threshold.
      const auto* line = reinterpret_cast<const unsigned char*>(bytes.data()) + static_cast<size_t>(y) * canvas_width;
      for (int x = 0; x < canvas_width; ++x)
        if (line[x] > 48) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
    }
    // Width of the ink from first to last bright column: columns 18 to 81 are 64 px, or 2 em. A
    // unit that draws nothing counts as 0.
    double measured = right < 0 ? 0.0 : (right - left + 1) / static_cast<double>(size);
    // A unit that reaches the canvas edge was wider than the canvas allowed for.
    widths.push_back(right >= canvas_width - 1 ? std::max(measured, 2.0 * estimated[i]) : measured);
  }
  return widths;
}

}  // namespace trovik::montage
