#pragma once
// Render settings of a montage, the music-file check, and their refusals.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "app/core/json_writer.hpp"

namespace trovik::montage {

inline const std::set<std::string> MUSIC_EXTENSIONS = {".aac", ".m4a", ".mp3", ".ogg",
                                                       ".wav", ".flac", ".opus"};
inline constexpr std::uintmax_t MAX_MUSIC_BYTES = 200ull * 1024 * 1024;

// Loudness target of the normalised mix.
inline constexpr double LOUDNESS_TARGET_LUFS = -14.0;

// Slow motion around each moment a clip shows: `seconds` of the source from a little before the
// moment played at `speed`, its game sound slowed with it.
struct SlowMotion {
  double speed = 0.5;
  double seconds = 0.8;
  bool operator==(const SlowMotion&) const = default;
};

// A zoom into the middle of the picture (the crosshair) for `seconds` from each moment.
struct PunchIn {
  double zoom = 1.3;
  double seconds = 0.6;
  bool operator==(const PunchIn&) const = default;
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
  // A quick look: the same plan at 360 px on the shorter side, the fastest encoder settings and
  // no loudness measurement (a fixed gain stands in for it).
  bool draft = false;
  // A platform's preset (presets.hpp): its frame size and shape, frame-rate cap, longest length,
  // bit-rate cap and loudness. No value: the montage is made as the other settings say.
  std::optional<std::string> preset;
  // Effects at the moments of clips that come from an analysis; no value: off.
  std::optional<SlowMotion> slow_motion;
  std::optional<PunchIn> punch_in;
  // Drawn in the same encode (overlays.hpp), each off unless asked ("overlays" block): a kill
  // counter and streak captions at each kill, the player's name over the clips, the best kill's
  // frame blurred behind the title, and the best kill as the file's first frame.
  bool kill_counter = false;
  bool streak_captions = false;
  std::string name_tag;
  bool title_backdrop = false;
  bool cover_frame = false;

  // From the settings block of a montage request; nullptr stands for an absent block.
  // Values of a type that cannot be converted fail with InvalidSetting; ranges are the
  // request validation's business.
  static MontageSettings from_payload(const core::Json* payload);

  bool operator==(const MontageSettings&) const = default;
};

// A value of the settings block that cannot be read as its setting: key() names it ("fps",
// "gain_db", ...; "settings", "music", "title" or "overlays" for a block that is no object). what() is
// "Invalid montage setting: KEY".
class InvalidSetting : public std::invalid_argument {
 public:
  explicit InvalidSetting(const std::string& key);
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};


// Frame size and rate, of the source or of the montage.
struct Geometry {
  int width = 0;
  int height = 0;
  double fps = 0.0;
  bool operator==(const Geometry&) const = default;
};

}  // namespace trovik::montage
