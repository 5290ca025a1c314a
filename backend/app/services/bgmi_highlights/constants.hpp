#pragma once
// Constants of the analysis engine.

namespace trovik::bgmi {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr double AUDIO_WINDOW_SECONDS = 0.1;
inline constexpr double COARSE_STEP_SECONDS = 0.25;
inline constexpr int MODEL_INPUT_SIZE = 640;
// A candidate scoring at least this is a strong one.
inline constexpr double STRONG_SCORE = 0.8;

}  // namespace trovik::bgmi
