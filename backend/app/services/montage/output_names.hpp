#pragma once
// The file name of a montage output, made from a title that the user typed.
#include <string>
#include <string_view>

namespace trovik::montage {

// A non-empty stem of at most 80 characters made of ASCII letters, digits, "_" and "-": every
// run of other characters becomes one "-", dashes at either end are dropped, then the stem is
// cut to 80 ("bgmi-kill-montage" when nothing is left).
std::string safe_output_name(std::string_view value);

// The montage's file name: the safe stem, "-draft" for a draft render, ".mp4".
std::string output_file_name(std::string_view title, bool draft);

}  // namespace trovik::montage
