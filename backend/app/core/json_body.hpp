#pragma once
// Reading a JSON document that came from outside (a request body, a saved file): bounded nesting,
// UTF-8 checked, numbers in range, and one kind of error for everything wrong with it.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/core/json_writer.hpp"

namespace trovik::core {

// Why a text is not a JSON document the service can take.
class JsonBodyError : public std::invalid_argument {
 public:
  JsonBodyError(const std::string& message, std::optional<size_t> position)
      : std::invalid_argument(message), position(position) {}
  std::optional<size_t> position;  // byte offset of the failure, when the parser names one
};

inline constexpr size_t MAX_JSON_DEPTH = 512;

// Parses a JSON document; throws JsonBodyError on malformed, non-UTF-8 or too deeply nested input
// and on numbers out of range, and nothing else.
Json parse_json_body(std::string_view text, size_t max_depth = MAX_JSON_DEPTH);

}  // namespace trovik::core
