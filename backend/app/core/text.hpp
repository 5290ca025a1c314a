#pragma once
// Text helpers: UTF-8 repair, trimming and cutting by characters.
#include <string>
#include <string_view>
#include <utility>

namespace trovik::core {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_sanitize(std::string_view bytes);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// Strips Unicode white space at both ends (the text is UTF-8).
std::string trim(std::string_view text);
// The first n characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, size_t n);
// Number of code points in UTF-8 text.
size_t char_count(std::string_view text);
// The code point at text[i] (i < text.size()) and its length in bytes; an invalid sequence reads
// as U+FFFD, as long as the part utf8_sanitize replaces with one.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t i);
// The code points of UTF-8 text, each invalid sequence one U+FFFD.
std::u32string code_points(std::string_view text);
// The fewest insertions, deletions and substitutions of code points that turn a into b.
size_t edit_distance(std::u32string_view a, std::u32string_view b);
// The usual message detail of a failed child: sanitised, trimmed, cut to n characters.
std::string error_detail(std::string_view raw, size_t n);
std::string to_lower_ascii(std::string_view text);
// The text (repaired as UTF-8) with every control character made visible: C0 controls and DEL
// as "\x1b", C1 controls (U+0080 to U+009F) as "\u009b". What the log and the command line's
// progress print, so a newline in a file name forges no line and an escape drives no terminal.
std::string visible_text(std::string_view text);

}  // namespace trovik::core
