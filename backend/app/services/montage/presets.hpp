#pragma once
// Platform presets: one row per platform of what a montage posted there must be (frame size and
// shape, highest frame rate, longest length, a video bit-rate cap that keeps the file under the
// platform's upload limit, and the loudness its audio is brought to). The plan applies a preset
// (plan.hpp); the encoder arguments and the loudness pass read it from the plan's settings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json_writer.hpp"

namespace trovik::montage {

struct MontageSettings;

struct Preset {
  std::string_view id;    // as a request and the command line name it ("shorts")
  std::string_view name;  // as the page shows it ("YouTube Shorts")
  int width = 0;
  int height = 0;
  std::string_view aspect;   // the frame's shape: "9:16" or "16:9"
  std::string_view framing;  // the framing taken when the asked one has another shape
  int max_fps = 0;
  double max_seconds = 0.0;      // the longest montage the platform takes
  int video_kbps = 0;            // the video's bit-rate cap
  std::uint64_t max_bytes = 0;   // the platform's upload limit, which the cap keeps the file under
  double loudness_lufs = 0.0;    // integrated loudness of the mix
};

// Shorts and Reels take 3 minutes; Status 60 s in at most 16 MB (1800 kb/s of video and the
// 192 kb/s audio come to 15 MB), and, since WhatsApp does not normalise, the mix sits at the
// level AES recommends for phones; YouTube 15 minutes, the limit of an account that is not
// verified. Instagram's 300 MB for 3 minutes gives 10 Mb/s, YouTube's recommendation for 1080p
// at 60 frames 12 Mb/s.
inline constexpr std::array<Preset, 4> PRESETS = {{
    {"shorts", "YouTube Shorts", 1080, 1920, "9:16", "9:16-stack", 60, 180.0, 12000, 256ull << 30, -14.0},
    {"reels", "Instagram Reels", 1080, 1920, "9:16", "9:16-stack", 30, 180.0, 10000, 300ull * 1000 * 1000, -14.0},
    {"status", "WhatsApp Status", 720, 1280, "9:16", "9:16-stack", 30, 60.0, 1800, 16ull * 1000 * 1000, -16.0},
    {"youtube", "YouTube", 1920, 1080, "16:9", "source", 60, 900.0, 12000, 256ull << 30, -14.0},
}};

// The audio's bit rate in every preset (the render's AAC setting), for the size budget.
inline constexpr int PRESET_AUDIO_KBPS = 192;

// The preset of an id; nullptr for an unknown one.
const Preset* find_preset(std::string_view id);
// The preset a settings record names; nullptr when it names none.
const Preset* preset_of(const MontageSettings& settings);

// Whether an aspect frames pictures of the preset's shape ("9:16-feed" for a 9:16 preset,
// "source" for a landscape one).
bool framing_fits(const Preset& preset, std::string_view aspect);
// The settings as a preset renders them: a framing of its shape (the asked one when it fits, else
// the preset's own) and the mix normalised. Unchanged without a preset.
MontageSettings with_preset(MontageSettings settings);
// The loudness the normalised mix is brought to: the preset's, else LOUDNESS_TARGET_LUFS.
double loudness_target(const MontageSettings& settings);

// The table as the API description publishes it, one object per preset in table order.
core::Json presets_json();

}  // namespace trovik::montage
