#pragma once
// Render settings of a montage, the music-file check, and the probes of the source video that
// every render pass reads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/source_file.hpp"

namespace trovik::montage {

inline const std::set<std::string> MUSIC_EXTENSIONS = {".aac", ".m4a", ".mp3", ".ogg",
                                                       ".wav", ".flac", ".opus"};
inline constexpr std::uintmax_t MAX_MUSIC_BYTES = 200ull * 1024 * 1024;
// Fixed output frame sizes (width, height) by aspect; "source" has no entry.
// "9:16-stack" puts the kill-message band of the display over the centre of the action.
inline const std::map<std::string, std::pair<int, int>> ASPECT_SIZES = {
    {"9:16", {1080, 1920}}, {"9:16-feed", {1080, 1920}}, {"9:16-stack", {1080, 1920}},
    {"1:1", {1080, 1080}}};

// Loudness target of the normalised mix.
inline constexpr double LOUDNESS_TARGET_LUFS = -14.0;

// A setting of a type that cannot be read (the key is named).
class InvalidSetting : public std::invalid_argument {
 public:
  explicit InvalidSetting(const std::string& key) : std::invalid_argument("Invalid montage setting: " + key), key(key) {}
  std::string key;
};

struct MontageSettings {
  std::string aspect = "source";
  std::string transition = "cut";
  int transition_ms = 250;
  std::optional<int> fps;  // no value (or 0) keeps the source rate
  std::string quality = "high";
  std::optional<std::filesystem::path> music_path;
  double music_gain_db = -12.0;
  bool music_duck = true;
  std::string title_text;
  double title_seconds = 2.0;
  // Normalise the final mix to LOUDNESS_TARGET_LUFS integrated, true peak at most -1 dBTP.
  bool normalize_loudness = false;

  // From the settings block of a montage request; nullptr stands for an absent block.
  // Values of a type that cannot be converted fail with InvalidSetting; ranges are the request
  // validation's business.
  static MontageSettings from_payload(const core::Json* payload);

  bool operator==(const MontageSettings&) const = default;
};


// Frame size and rate, of the source or of the montage.
struct Geometry {
  int width = 0;
  int height = 0;
  double fps = 0.0;
  bool operator==(const Geometry&) const = default;
};

// The source's streams as the renderer needs them.
struct SourceStreams {
  bool has_audio = false;
  // Length of the video stream counted from the start of the file; no value when unknown.
  std::optional<double> video_seconds;
};

// One ffprobe run over the streams of `input` (a path, or CHILD_SOURCE_PATH with the opened
// source given). A failed probe counts as no audio and an unknown length. Throws
// std::system_error when ffprobe cannot be started.
SourceStreams _source_streams(const std::string& input, const core::SourceFile* source = nullptr,
                              core::CancelEventPtr cancel = nullptr);
// True when ffprobe finds an audio stream; a failed probe counts as no audio.
bool _source_has_audio(const std::filesystem::path& source_path);
// Through OpenCV (any path it can open, e.g. SourceFile::proc_path()). Throws core::EngineError
// when the width or height cannot be read; an unreadable frame rate becomes 30.
Geometry _source_geometry(const std::filesystem::path& source_path);
Geometry _output_geometry(const MontageSettings& settings, int source_width, int source_height,
                          double source_fps);

}  // namespace trovik::montage
