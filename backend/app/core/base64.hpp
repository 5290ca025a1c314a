#pragma once
// Base64 of RFC 4648 (section 4: the standard alphabet, "=" padding): bytes kept in a JSON
// document that only holds UTF-8 text, such as a file name that is not UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace trovik::core {

std::string base64_encode(std::string_view bytes);
// The bytes, or no value when the text is not canonical padded base64 (a wrong length, a
// character outside the alphabet, padding in the middle or non-zero bits under the padding).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace trovik::core
