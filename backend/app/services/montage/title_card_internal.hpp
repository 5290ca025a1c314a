#pragma once
// The title card: its text laid out to fit the frame, written as an ASS subtitle script that
// ffmpeg's "ass" filter draws with libass. libass shapes complex scripts (Devanagari conjuncts
// and vowel signs, Tamil, Bengali) with HarfBuzz and falls back between fonts through
// fontconfig, so Hindi, Japanese, Chinese, Korean and outline emoji all come out as glyphs.
//
// libass wraps only at spaces, so the layout is made here: the title is cut into units (words,
// and single characters in runs of CJK text), each unit's drawn width is measured once by
// libass itself, and the title is set in the largest size at which it fits the frame in a few
// balanced lines.
//
// Internal to the renderer: for its own files and its tests.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace trovik::montage {

// Font family asked of fontconfig; missing glyphs come from any installed font that has them.
inline constexpr const char* TITLE_FONT = "Noto Sans";
// Size used to measure the units; widths are kept as multiples of the font size.
inline constexpr int TITLE_MEASURE_SIZE = 32;

// A piece of the title that is never broken across lines.
struct TitleUnit {
  std::string text;
  bool space_before = false;  // a space separates it from the unit before
};

// Words at white space; inside a word, every CJK ideograph, kana or CJK punctuation mark is a
// unit of its own, since those scripts break between characters. Control characters are dropped.
std::vector<TitleUnit> _title_units(const std::string& text);

// A unit's width in ems, estimated from its characters (for when measuring is not possible).
double _estimated_width(const std::string& text);

struct TitleLayout {
  int font_size = 0;
  std::vector<std::string> lines;  // plain text, one entry per line
};

// The largest font size (at most max(24, 7 % of the height), at least 8) at which the units,
// with widths in ems, fit into 90 % of the width in at most 3 lines (4 in a portrait frame),
// the lines balanced to the narrowest widest line.
TitleLayout _layout_title(const std::vector<TitleUnit>& units, const std::vector<double>& widths_em,
                          int width, int height);

// Text for an ASS event: "{" and "}" escaped, a backslash kept from starting an override
// sequence, lines joined with \N.
std::string _ass_text(const std::string& text);

// The whole ASS script of a title card: white text centred on the frame for `seconds`, from
// `from` on (a cover frame before it stays clear).
std::string _title_script(const TitleLayout& layout, int width, int height, double seconds, double from = 0.0);

// ASS time: H:MM:SS.cc
std::string _ass_time(double seconds);

// A path as the value of a filter option inside a filter graph: escaped for the option parser
// (\ ' :) and then for the graph parser (\ ' [ ] , ;), so any character can appear in it.
std::string _filter_path(const std::string& path);

// Writes the bytes of text to a file (a title script), nothing appended; std::system_error on
// failure.
void _write_text_file(const std::filesystem::path& path, const std::string& text);

// Runs a child for the measurement: (argv) -> (exit code, stdout bytes). Lets tests and the
// renderer pass their own runner (the renderer's honours its cancel event).
using MeasureRunner = std::function<std::pair<int, std::string>(const std::vector<std::string>&)>;

// Measures every unit's drawn width in ems with libass: one ffmpeg run that draws each unit on
// a row of its own and returns the frame as grey bytes. The script is written to script_path.
// Falls back to _estimated_width for every unit when the run fails.
std::vector<double> _measure_units(const std::vector<TitleUnit>& units,
                                   const std::filesystem::path& script_path,
                                   const MeasureRunner& run);

}  // namespace trovik::montage
