/*
 * Takes request targets apart. split_target() separates path and query and decodes only the path;
 * parse_query() and path_segments() then cut these into pieces. Where the order matters, text is
 * split at its delimiters before it is decoded, so an escaped delimiter in a query stays part of
 * its name or value.
 */
#include "app/http/url.hpp"

#include "app/core/text.hpp"

namespace trovik::http {
namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// One pass: "%41" gives 4 * 16 + 1 = 65, "A", while "%2541" gives "%41" and is not decoded again.
// UTF-8 is checked at the end because one character may span several escapes, as in "%C3%A9".
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return core::utf8_sanitize(out);
}

namespace {

// The length of an absolute-form target's "http://" or "https://" (any case), else 0.
size_t scheme_length(std::string_view target) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() >= scheme.size() && core::to_lower_ascii(target.substr(0, scheme.size())) == scheme) {
      return scheme.size();
    }
  }
  return 0;
}

}  // namespace

std::optional<std::string> target_authority(std::string_view target) {
  size_t skip = scheme_length(target);
  if (skip == 0) return std::nullopt;
  std::string_view rest = target.substr(skip);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

void split_target(std::string_view target, std::string& path, std::string& raw_query) {
  auto q = target.find('?');
  std::string_view p = target.substr(0, q);
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto hash = raw_query.find('#');
  if (hash != std::string::npos) raw_query.resize(hash);
  if (auto authority = target_authority(p)) {
    p.remove_prefix(scheme_length(p) + authority->size());
    if (p.empty()) p = "/";
  }
  path = percent_decode(p);
}

std::map<std::string, std::string> parse_query(std::string_view raw_query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // With a trailing "&", pos equals the size; substr() still allows that and gives an empty part,
  // which is skipped.
  while (pos <= raw_query.size()) {
    size_t amp = raw_query.find('&', pos);
    std::string_view part = raw_query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key = percent_decode(part.substr(0, eq), true);
      // A name without "=" gets an empty value; only the first "=" splits, so "a=b=c" gives "b=c".
      std::string value = eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true);
      out[key] = value;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Only one leading slash is dropped and empty segments are kept: "/a/" gives "a" and "", and "//a"
// gives "" and "a". The result has at least one element, even for an empty path.
std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 0;
  if (!path.empty() && path[0] == '/') pos = 1;
  for (;;) {
    size_t slash = path.find('/', pos);
    out.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

}  // namespace trovik::http
