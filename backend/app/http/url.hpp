#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trovik::http {

// Percent-decodes text; "+" becomes a space when plus_as_space. Invalid escapes stay as they
// are; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// Splits a target into its decoded path and its raw query.
void split_target(std::string_view target, std::string& path, std::string& raw_query);
// The segments of a path between its slashes ("/a/b" → "a", "b"; "/" → "").
std::vector<std::string> path_segments(const std::string& path);
// Parses a query string; a repeated name keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view raw_query);

}  // namespace trovik::http
