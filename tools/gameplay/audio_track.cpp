#include "tools/gameplay/audio_track.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace trovik::gameplay {

std::vector<std::int16_t> render_audio(const Scenario& scenario, double duration, unsigned seed) {
  constexpr double kPi = 3.14159265358979323846;
  const auto count = static_cast<size_t>(std::llround(std::max(0.0, duration) * AUDIO_SAMPLE_RATE));
  std::vector<double> signal(count);

  // Background: low-passed noise (wind, distant movement) slowly swelling and fading, with a
  // little hiss. A one-pole filter with a = 0.9 leaves the noise a standard deviation of
  // sqrt(0.01 / 0.19) = 0.23 before scaling.
  std::mt19937 rng(seed * 2654435761u + 17u);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double lowpass_gain = BACKGROUND_RMS / std::sqrt(0.01 / 0.19);
  double state = 0.0;
  for (size_t i = 0; i < count; ++i) {
    double t = static_cast<double>(i) / AUDIO_SAMPLE_RATE;
    state = 0.9 * state + 0.1 * gauss(rng);
    double swell = 1.0 + 0.3 * std::sin(2 * kPi * t / 5.0);
    signal[i] = lowpass_gain * swell * state + 0.1 * BACKGROUND_RMS * gauss(rng);
  }

  // Bursts: a sharp attack (1.5 ms) and a fast decay (35 ms) of white noise over
  // BURST_SECONDS, opening with a click of a few full-scale samples.
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  const auto burst_len = static_cast<size_t>(BURST_SECONDS * AUDIO_SAMPLE_RATE);
  for (double at : burst_times(scenario)) {
    auto start = static_cast<size_t>(std::llround(at * AUDIO_SAMPLE_RATE));
    for (size_t k = 0; k < burst_len && start + k < count; ++k) {
      double tau = static_cast<double>(k) / AUDIO_SAMPLE_RATE;
      double envelope = std::min(1.0, tau / 0.0015) * std::exp(-tau / 0.035);
      double value = k < 24 ? (k % 2 == 0 ? 1.0 : -1.0) : white(rng) * envelope;
      signal[start + k] += BURST_PEAK * value;
    }
  }

  std::vector<std::int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    double v = std::clamp(signal[i], -1.0, 1.0) * 32767.0;
    out[i] = static_cast<std::int16_t>(std::lround(v));
  }
  return out;
}

}  // namespace trovik::gameplay
