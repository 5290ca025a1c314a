/*
 * Walks byte strings as UTF-8 to repair, check, measure, trim, cut and compare text, and to make
 * control characters printable. The decoding loops rest on one strict decoder that returns a
 * sequence's length, or 0 for a bad one. Repair and code point decoding then ask a second helper
 * how many bytes one U+FFFD stands for, while trimming, cutting and counting step over a bad
 * sequence byte by byte. The functions share no state, so call order matters only where one feeds
 * another, as in error_detail.
 */
#include "app/core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace trovik::core {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t valid_sequence(std::string_view s, size_t i, std::uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  std::uint32_t value;
  std::uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2; value = c & 0x1F; min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3; value = c & 0x0F; min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4; value = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop below reads any continuation byte, so a sequence cut off by the end of
  // the text is invalid rather than read past it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
    value = (value << 6) | (cc & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values
  // past U+10FFFF are rejected too. On failure *cp is left unwritten.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

// Length of the maximal prefix of an invalid sequence (at least 1), as decoders replace it.
size_t invalid_prefix(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  size_t k = 1;
  while (k < len && i + k < s.size()) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) break;
    // Only the second byte has lead-specific bounds. ED A0 80 stops here with length 1, and its
    // two stray continuation bytes then count 1 each, giving three replacements; a truncated E2 82
    // gives one.
    if (k == 1) {
      if (c == 0xE0 && cc < 0xA0) break;
      if (c == 0xED && cc > 0x9F) break;
      if (c == 0xF0 && cc < 0x90) break;
      if (c == 0xF4 && cc > 0x8F) break;
    }
    ++k;
  }
  return k;
}

bool is_space_cp(std::uint32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string utf8_sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    std::uint32_t cp;
    size_t n = valid_sequence(bytes, i, &cp);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix(bytes, i);
    }
  }
  return out;
}

std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t i) {
  std::uint32_t cp = 0;
  // Both lengths are at least 1, so a caller that advances by them reaches the end.
  if (size_t n = valid_sequence(text, i, &cp)) return {static_cast<char32_t>(cp), n};
  return {U'\uFFFD', invalid_prefix(text, i)};
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto [c, n] = code_point_at(text, i);
    out.push_back(c);
    i += n;
  }
  return out;
}

size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // One row serves the whole table: diagonal keeps the previous row's value at j - 1, which
    // row[j - 1] has already lost. For "ab" to "b" the row goes from 0 1 to 1 1 to 2 1, so the
    // distance is 1.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    std::uint32_t cp;
    size_t n = valid_sequence(bytes, i, &cp);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string trim(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;  // (offset, length) per code point
  std::vector<bool> space;
  size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    size_t n = valid_sequence(text, i, &cp);
    if (!n) {
      // An invalid byte counts as a non-space, so trimming stops at it and keeps it.
      n = 1;
      cp = 0xFFFD;
    }
    spans.emplace_back(i, n);
    space.push_back(is_space_cp(cp));
    i += n;
  }
  size_t a = 0, b = spans.size();
  while (a < b && space[a]) ++a;
  while (b > a && space[b - 1]) --b;
  if (a == b) return {};
  // Spans turn code point indexes back into byte offsets: for a space, a two-byte letter and a
  // space, the kept span runs from 1 to 3.
  size_t from = spans[a].first;
  size_t to = spans[b - 1].first + spans[b - 1].second;
  return std::string(text.substr(from, to - from));
}

std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    std::uint32_t cp;
    size_t len = valid_sequence(text, i, &cp);
    i += len ? len : 1;
    ++count;
  }
  return std::string(text.substr(0, i));
}

size_t char_count(std::string_view text) {
  size_t i = 0, count = 0;
  while (i < text.size()) {
    std::uint32_t cp;
    size_t len = valid_sequence(text, i, &cp);
    i += len ? len : 1;
    ++count;
  }
  return count;
}

// Repair comes first so that the cut counts whole characters, and trimming precedes the cut so
// that leading space uses up none of n. The cut itself may leave a space at the end.
std::string error_detail(std::string_view raw, size_t n) { return first_chars(trim(utf8_sanitize(raw)), n); }

// Bytes from 0x80 up pass unchanged, so multibyte characters survive.
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string visible_text(std::string_view text) {
  std::string clean = utf8_sanitize(text);
  std::string out;
  out.reserve(clean.size());
  // The longest escape is six characters plus the terminator.
  char buf[8];
  for (size_t i = 0; i < clean.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(clean[i]);
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) <= 0x9F) {
      // U+0080..U+009F: the second byte of a well-formed sequence is at least 0x80.
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(clean[++i]));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace trovik::core
