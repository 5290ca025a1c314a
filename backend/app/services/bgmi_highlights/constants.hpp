#pragma once
// Constants of the analysis engine.
#include <array>
#include <string_view>

namespace trovik::bgmi {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr double AUDIO_WINDOW_SECONDS = 0.1;
inline constexpr double COARSE_STEP_SECONDS = 0.25;
inline constexpr int MODEL_INPUT_SIZE = 640;
inline constexpr std::array<std::string_view, 5> MODEL_CLASS_NAMES = {
    "killfeed_row", "headshot_banner", "knock_icon", "mvp_screen", "damage_number"};

}  // namespace trovik::bgmi
