#pragma once
// The sound track of a synthetic gameplay clip: quiet background noise with a loud, short
// broadband burst (a shot and its impact) at every burst time of the scenario.
#include <cstdint>
#include <vector>

#include "tools/gameplay/scenario.hpp"

namespace trovik::gameplay {

inline constexpr int AUDIO_SAMPLE_RATE = 48000;
// Peak level of a burst and RMS of the background, as fractions of full scale.
inline constexpr double BURST_PEAK = 0.9;
inline constexpr double BACKGROUND_RMS = 0.015;

// Mono signed 16-bit samples, round(duration * AUDIO_SAMPLE_RATE) of them.
std::vector<std::int16_t> render_audio(const Scenario& scenario, double duration, unsigned seed);

}  // namespace trovik::gameplay
