#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovik::http {

// Percent-decodes text; "+" becomes a space when plus_as_space. Invalid escapes stay as they
// are; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// The authority of an absolute-form target ("http://127.0.0.1:8765/health" → "127.0.0.1:8765";
// the scheme in any case); no value for any other form.
std::optional<std::string> target_authority(std::string_view target);
// Splits a target into its decoded path and its raw query (an absolute-form target's path: "/"
// when it has none).
void split_target(std::string_view target, std::string& path, std::string& raw_query);
// The segments of a path between its slashes ("/a/b" → "a", "b"; "/" → "").
std::vector<std::string> path_segments(const std::string& path);
// Parses a query string; a repeated name keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view raw_query);

}  // namespace trovik::http
