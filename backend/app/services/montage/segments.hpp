#pragma once
// Framing filters and title fonts of the clip and title passes. The passes themselves are
// members of MontageRenderer (renderer.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/services/montage/settings.hpp"

namespace trovik::montage {

// Title fonts, first found wins: the Windows and macOS fonts, then the DejaVu fonts that the
// Linux setup installs.
inline const std::vector<std::string> FONT_CANDIDATES = {
    "C:/Windows/Fonts/segoeui.ttf",
    "C:/Windows/Fonts/arial.ttf",
    "/System/Library/Fonts/Supplemental/Arial.ttf",
    "/Library/Fonts/Arial.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

// {"-vf", chain}: the aspect crop and scale, an fps step when the settings ask for a rate,
// and always format=yuv420p last.
std::vector<std::string> _video_filter(const MontageSettings& settings, double fps);

// The first candidate that exists.
std::optional<std::filesystem::path> _font_file(
    const std::vector<std::string>& candidates = FONT_CANDIDATES);

// A path made safe inside a quoted filter option: backslashes become slashes, colons are
// escaped with a backslash.
std::string _filter_path(const std::string& path);

// Writes the bytes of text to a file, nothing appended; std::system_error on failure.
void _write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace trovik::montage
