// The audio stage without ffmpeg: window measures, impact curve and peak picking for one hour
// of 16 kHz mono audio held in memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "app/services/bgmi_highlights/audio_impacts.hpp"
#include "app/services/bgmi_highlights/audio_impacts_internal.hpp"

using namespace trovik::bgmi;

namespace {

// 57,600,000 samples; at two bytes each the buffer takes 115,200,000 bytes.
constexpr size_t HOUR_SAMPLES = 16000ull * 3600;

// A quiet noise bed with a sharp burst every 7.3 seconds, as s16le bytes.
const std::vector<unsigned char>& hour_of_audio() {
  // Built on the first call and kept, so both benchmarks share one buffer. The fixed seed gives
  // the same noise on each run.
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> out(HOUR_SAMPLES * 2);
    std::uint32_t lcg = 1;
    for (size_t i = 0; i < HOUR_SAMPLES; ++i) {
      lcg = lcg * 1664525u + 1013904223u;
      // The top ten bits give 0 to 1023, moved down to -512 to 511.
      int sample = static_cast<int>(lcg >> 22) - 512;
      size_t since_burst = i % 116800;
      if (since_burst < 3200) sample = static_cast<int>(sample * 40 * std::exp(-since_burst / 800.0));
      // Going through int16_t to uint16_t lets the shift work on the plain bit pattern: -2 is
      // 0xFFFE and is stored as FE FF.
      auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
      out[2 * i] = static_cast<unsigned char>(u & 0xFF);
      out[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    return out;
  }();
  return bytes;
}

void BM_AudioImpactsOneHour(benchmark::State& state) {
  // Fetched before the loop so that building the audio is not timed.
  const auto& audio = hour_of_audio();
  size_t windows = 0, peaks = 0;
  for (auto _ : state) {
    // New for each iteration, so windows do not pile up from one pass to the next.
    AudioMeasures measures;
    for (size_t offset = 0; offset < audio.size(); offset += AUDIO_WINDOW_BYTES) {
      // The last window may be shorter than the rest; min keeps the read inside the buffer.
      measures.add_window(audio.data() + offset, std::min(AUDIO_WINDOW_BYTES, audio.size() - offset));
    }
    auto curve = _impact_curve(measures);
    auto picked = _pick_audio_peaks(curve);
    benchmark::DoNotOptimize(curve.data());
    windows = curve.size();
    peaks = picked.size();
  }
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["peaks"] = static_cast<double>(peaks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * audio.size()));
}
BENCHMARK(BM_AudioImpactsOneHour)->Unit(benchmark::kMillisecond);

// The curve alone (five percentile normalisations) for one hour of windows.
void BM_ImpactCurveFromMeasures(benchmark::State& state) {
  // The measures are filled once, outside the timed loop, and each iteration computes the curve
  // from them again.
  const auto& audio = hour_of_audio();
  AudioMeasures measures;
  for (size_t offset = 0; offset < audio.size(); offset += AUDIO_WINDOW_BYTES) {
    measures.add_window(audio.data() + offset, std::min(AUDIO_WINDOW_BYTES, audio.size() - offset));
  }
  for (auto _ : state) {
    auto curve = _impact_curve(measures);
    benchmark::DoNotOptimize(curve.data());
  }
}
BENCHMARK(BM_ImpactCurveFromMeasures)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
