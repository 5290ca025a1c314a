#pragma once
// The names of montage outputs.
#include <string>
#include <string_view>

namespace trovik::montage {

// The file-name stem of a montage from its title: a non-empty stem of at most 80 characters made
// of ASCII letters, digits, "_" and "-" (every other run of characters becomes one "-").
std::string safe_output_name(std::string_view value);

}  // namespace trovik::montage
