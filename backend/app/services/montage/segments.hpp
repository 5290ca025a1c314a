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

// The display band where the player's kill message and the knock or elimination icons appear,
// as fractions of the frame (x, y, width, height): the top of the "9:16-stack" framing.
inline constexpr double KILL_BAND_X = 0.20;
inline constexpr double KILL_BAND_Y = 0.50;
inline constexpr double KILL_BAND_W = 0.65;
inline constexpr double KILL_BAND_H = 0.32;
// The band never takes more than this share of the stacked frame's height.
inline constexpr double KILL_BAND_MAX_SHARE = 0.4;

// Height of the kill band in a stacked frame of the given width and height, for a source of
// source_width x source_height: the band keeps its shape at full width; even.
int _stack_band_height(int width, int height, int source_width, int source_height);

// The framing filters of an aspect for a source of that size (empty for "source" and unknown
// aspects). The stacked framing is a small graph: split, two crops, vstack.
std::string _framing_filter(const std::string& aspect, int source_width, int source_height);

// {"-vf", chain}: the aspect crop and scale, an fps step when the settings ask for a rate,
// and always format=yuv420p last.
std::vector<std::string> _video_filter(const MontageSettings& settings, double fps,
                                       int source_width = 1920, int source_height = 1080);

// The first candidate that exists.
std::optional<std::filesystem::path> _font_file(
    const std::vector<std::string>& candidates = FONT_CANDIDATES);

// A path made safe inside a quoted filter option: backslashes become slashes, colons are
// escaped with a backslash.
std::string _filter_path(const std::string& path);

// Writes the bytes of text to a file, nothing appended; std::system_error on failure.
void _write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace trovik::montage
