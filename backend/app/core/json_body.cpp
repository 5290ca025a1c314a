#include "app/core/json_body.hpp"

namespace trovik::core {

Json parse_json_body(std::string_view text, size_t max_depth) {
  // The parser itself does not recurse, but every later walk of the document does: refuse
  // absurd nesting before parsing.
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) throw JsonBodyError("JSON nested too deeply", std::nullopt);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw JsonBodyError("JSON decode error", e.byte > 0 ? e.byte - 1 : 0);
  } catch (const Json::out_of_range&) {
    // A number beyond the range of a double (1e400).
    throw JsonBodyError("Number out of range", std::nullopt);
  } catch (const Json::exception&) {
    throw JsonBodyError("JSON decode error", std::nullopt);
  }
}

}  // namespace trovik::core
