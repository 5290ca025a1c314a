/*
 * Turns a Json tree into text in two ways. write_document starts write_value at depth 0, which
 * recurses through objects and arrays and appends to one shared string, passing keys and string
 * values to write_string and finite reals to format_real. dump_compact leaves the work to the
 * library's own dump. The recursion takes a stack frame per nesting level, so depth has to be
 * bounded before a document gets here, as parse_json_body does for the text it reads.
 */
#include "app/core/json_writer.hpp"

#include <cmath>
#include <cstdio>

#include "app/core/numbers.hpp"
#include "app/core/text.hpp"

namespace trovik::core {
namespace {

void write_string(std::string& out, const std::string& raw) {
  // The loop below takes the length from the lead byte and reads the continuation bytes without a
  // bounds check, so the text must be valid UTF-8 before it starts.
  std::string s = is_valid_utf8(raw) ? raw : utf8_sanitize(raw);
  out.push_back('"');
  size_t i = 0;
  auto hex4 = [&](unsigned v) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(v >> shift) & 0xF]);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7F) hex4(c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    unsigned len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    unsigned cp = c & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (unsigned k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      hex4(0xD800 + (cp >> 10));
      hex4(0xDC00 + (cp & 0x3FF));
    } else {
      hex4(cp);
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const Json& v, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      // Returning early keeps an empty object on one line; the code below would put its closing
      // brace on a new one.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_value(out, e, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no literal for NaN or infinity, and format_real would spell them as words.
      out += std::isfinite(d) ? format_real(d) : "null";
      return;
    }
    default: out += "null"; return;
  }
}

}  // namespace

std::string write_document(const Json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

std::string dump_compact(const Json& value) {
  // Indent -1 means no added whitespace, false leaves non-ASCII text as UTF-8, and the replace
  // handler substitutes U+FFFD where the default one throws.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace trovik::core
