#pragma once
// Constants of the analysis engine.

namespace trovik::bgmi {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr double AUDIO_WINDOW_SECONDS = 0.1;
inline constexpr double COARSE_STEP_SECONDS = 0.25;
inline constexpr int MODEL_INPUT_SIZE = 640;

}  // namespace trovik::bgmi
