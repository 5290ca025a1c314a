#pragma once
// The probes of the source video and the output's frame size and rate, for the renderer's own
// files and its tests.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/core/cancel.hpp"
#include "app/core/source_file.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::montage {

// Fixed output frame sizes (width, height) by aspect; "source" has no entry.
// "9:16-stack" puts the kill-message band of the display over the action; "auto" is one of the
// 9:16 framings, chosen by the source's shape (_resolved_framing).
inline const std::map<std::string, std::pair<int, int>> ASPECT_SIZES = {
    {"9:16", {1080, 1920}}, {"9:16-feed", {1080, 1920}}, {"9:16-stack", {1080, 1920}},
    {"auto", {1080, 1920}}, {"1:1", {1080, 1080}}};

// The shorter side of a draft montage, in pixels.
inline constexpr int DRAFT_SHORT_SIDE = 360;

// The source's streams as the renderer needs them.
struct SourceStreams {
  bool has_audio = false;
  // Length of the video stream counted from the start of the file; no value when unknown.
  std::optional<double> video_seconds;
  // The video's nominal rate (r_frame_rate): the grid a variable-rate recording's frames sit on.
  std::optional<double> nominal_fps;
};

// The rate the montage keeps when none is asked: the nominal rate of a variable-rate source
// whose frames sit on a finer grid than its average (OpenCV's) rate, else that average rate.
double _kept_rate(double average_fps, std::optional<double> nominal_fps);

// One ffprobe run over the streams of `input` (a path, or CHILD_SOURCE_PATH with the opened
// source given). A failed probe counts as no audio and an unknown length. Throws
// std::system_error when ffprobe cannot be started.
SourceStreams _source_streams(const std::string& input, const core::SourceFile* source = nullptr,
                              core::CancelEventPtr cancel = nullptr);
// Through OpenCV (any path it can open, e.g. SourceFile::proc_path()). Throws core::EngineError
// when the width or height cannot be read; an unreadable frame rate becomes 30.
Geometry _source_geometry(const std::filesystem::path& source_path);
Geometry _output_geometry(const MontageSettings& settings, int source_width, int source_height,
                          double source_fps);

}  // namespace trovik::montage
