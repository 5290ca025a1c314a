/*
 * Checks the audio impact chain from raw PCM bytes to the printed summary, with inputs small
 * enough to work out by hand. Integer samples become bytes through s16le, AudioMeasures turns
 * windows of bytes into rms, peak, high-frequency and crest values, and _impact_curve turns those
 * into one score per window. _pick_audio_peaks and _audio_score_at read such a curve, and
 * _audio_summary_line prints the peaks. Only the silence and burst tests run from samples through
 * to peaks; the others feed one stage by hand, so a failure points at that stage. A window lasts
 * 0.1 s, so window index times 0.1 is its time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/core/json_writer.hpp"
#include "app/services/bgmi_highlights/audio_impacts.hpp"
#include "app/services/bgmi_highlights/audio_impacts_internal.hpp"

using namespace trovik::bgmi;

namespace {

// Samples must lie in -32768..32767, since the narrowing cast would wrap anything larger. The low
// byte goes first: -16384 is 0xC000 and becomes 00 C0.
std::vector<unsigned char> s16le(const std::vector<int>& samples) {
  std::vector<unsigned char> bytes;
  for (int s : samples) {
    auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
    bytes.push_back(static_cast<unsigned char>(u & 0xFF));
    bytes.push_back(static_cast<unsigned char>(u >> 8));
  }
  return bytes;
}

struct Measured {
  float rms, peak, hf, crest;
};

Measured measure(const std::vector<int>& samples) {
  AudioMeasures m;
  auto bytes = s16le(samples);
  // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions that return
  // void.
  EXPECT_TRUE(m.add_window(bytes.data(), bytes.size()));
  EXPECT_EQ(m.size(), 1u);
  return {m.rms[0], m.peak[0], m.high_frequency[0], m.crest[0]};
}

}  // namespace

TEST(AudioCommand, ArgumentVector) {
  EXPECT_EQ(_audio_command("/v/a b.mp4"),
            (std::vector<std::string>{"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", "/v/a b.mp4", "-vn", "-ac",
                                      "1", "-ar", "16000", "-f", "s16le", "pipe:1"}));
  // 3200 bytes are 1600 samples of 2 bytes, which is 0.1 s at the 16000 Hz mono asked for in the
  // command. Changing the rate without the window size would shift the times derived from window
  // indices.
  EXPECT_EQ(AUDIO_WINDOW_BYTES, 3200u);
}

TEST(AudioWindowMeasures, Table) {
  struct Case {
    const char* name;
    std::vector<int> samples;
    double rms, peak, hf, crest;
  };
  // Neighbours differ by 32768, which is 1.0 after scaling, so the high-frequency value reaches
  // 1.0 while rms and peak stay at 0.5.
  std::vector<int> alternating(1600);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -16384 : 16384;
  std::vector<int> spike(1600, 0);
  spike[800] = -32768;
  // A lone spike of size 1.0 makes two of the 1599 successive differences equal to 1 and leaves
  // the rest at 0, so their root mean square is sqrt(2/1599). Its rms is sqrt(1/1600) = 1/40,
  // which gives a crest of 1.0 / (1/40) = 40.
  const double spike_hf = std::sqrt(2.0 / 1599.0);
  // One least significant bit gives an rms of about 7.6e-7. That is under the 1e-05 floor, so
  // crest is peak divided by the floor, about 3.05, and not the 40 that the same shape has at full
  // scale.
  std::vector<int> lsb(1600, 0);
  lsb[3] = 1;
  const double lsb_hf = spike_hf / 32768;
  const Case cases[] = {
      {"silence", std::vector<int>(1600, 0), 0.0, 0.0, 0.0, 0.0},
      {"alternating half scale", alternating, 0.5, 0.5, 1.0, 1.0},
      {"one full-scale spike", spike, 1.0 / 40.0, 1.0, spike_hf, 40.0},
      {"single sample: no successive difference", {16384}, 0.5, 0.5, 0.0, 1.0},
      {"short tail of 800 samples", std::vector<int>(800, 8192), 0.25, 0.25, 0.0, 1.0},
      {"tiny level: crest against the 1e-05 floor", lsb, 1.0 / 32768 / 40, 1.0 / 32768, lsb_hf, 1.0 / 32768 / 1e-05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Measured m = measure(c.samples);
    EXPECT_FLOAT_EQ(m.rms, static_cast<float>(c.rms));
    EXPECT_FLOAT_EQ(m.peak, static_cast<float>(c.peak));
    EXPECT_FLOAT_EQ(m.hf, static_cast<float>(c.hf));
    EXPECT_FLOAT_EQ(m.crest, static_cast<float>(c.crest));
  }
}

// A window needs at least one whole sample: 3 bytes give one sample of 0.5 and no difference to
// measure, while 1 byte is refused and must leave the stored windows as they were.
TEST(AudioWindowMeasures, TrailingOddByteIsIgnoredAndNoWholeSampleAddsNothing) {
  AudioMeasures m;
  auto bytes = s16le({16384, 0});
  EXPECT_TRUE(m.add_window(bytes.data(), 3));  // one whole sample and a stray byte
  EXPECT_FLOAT_EQ(m.peak[0], 0.5f);
  EXPECT_FLOAT_EQ(m.high_frequency[0], 0.0f);
  EXPECT_FALSE(m.add_window(bytes.data(), 1));
  EXPECT_EQ(m.size(), 1u);
}

// The rank is q/100 × (n − 1), counted from 0, and the value is interpolated between the two
// neighbours. For q = 55 and four values the rank is 1.65, so the result is 2 + 0.65 × (3 − 2) =
// 2.65. The input must already be in ascending order.
TEST(Percentile, LinearBetweenClosestRanks) {
  const std::vector<double> v = {1, 2, 3, 4};
  struct Case {
    double q, expected;
  } cases[] = {{0, 1}, {55, 2.65}, {50, 2.5}, {98, 3.94}, {99, 3.97}, {100, 4}};
  for (auto c : cases) EXPECT_NEAR(_percentile_sorted(v, c.q), c.expected, 1e-12) << "q=" << c.q;
  EXPECT_EQ(_percentile_sorted({7.5}, 99), 7.5);
}

TEST(NormalisePeaks, Table) {
  struct Case {
    const char* name;
    std::vector<float> values;
    double floor_q, peak_q;
    std::vector<float> expected;
  };
  // Values map to (v − floor) / (peak − floor), limited to 0..1: with floor 5 and peak 9, 7 gives
  // 0.5 and 10 gives 1. When both percentiles coincide there is no range to divide by and the
  // result is all zeros. In the outlier case the 80th percentile has rank 7.2, still among the
  // zeros, so even the 4 scores 0.
  const Case cases[] = {
      {"empty", {}, 55, 98, {}},
      {"flat distribution", std::vector<float>(10, 0.5f), 55, 98, std::vector<float>(10, 0.0f)},
      // 0..10 unsorted: floor (50th) = 5, peak (90th) = 9
      {"scaled and limited", {10, 0, 7, 5, 9, 1, 2, 3, 4, 6, 8}, 50, 90,
       {1, 0, 0.5f, 0, 1, 0, 0, 0, 0, 0.25f, 0.75f}},
      {"one outlier above the peak percentile", {0, 0, 0, 0, 0, 0, 0, 0, 0, 4}, 50, 80, std::vector<float>(10, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = _normalise_peaks(c.values, c.floor_q, c.peak_q);
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << "i=" << i;
  }
}

TEST(ImpactCurve, SilenceGivesZerosEverywhere) {
  AudioMeasures m;
  std::vector<unsigned char> zeros(AUDIO_WINDOW_BYTES, 0);
  for (int i = 0; i < 600; ++i) m.add_window(zeros.data(), zeros.size());
  auto curve = _impact_curve(m);
  ASSERT_EQ(curve.size(), 600u);
  // ASSERT stops at the first wrong window instead of reporting up to 600 of them.
  for (float v : curve) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(_pick_audio_peaks(curve).empty());
}

TEST(ImpactCurve, SharpBurstsOverANoisyBedScoreOneAndTheBedStaysLow) {
  // Six identical bursts in 200 windows: more than the top 2 %, so they set the peak percentiles.
  const std::vector<size_t> bursts = {20, 50, 80, 110, 140, 170};
  AudioMeasures m;
  // A fixed start value makes the noise the same on each run, so the limits below cannot fail by
  // chance. The top 8 bits minus 128 give samples in -128..127.
  std::uint32_t lcg = 12345;
  for (size_t w = 0; w < 200; ++w) {
    const bool burst = std::find(bursts.begin(), bursts.end(), w) != bursts.end();
    std::vector<int> samples(1600);
    for (int i = 0; i < 1600; ++i) {
      lcg = lcg * 1664525u + 1013904223u;
      samples[i] = static_cast<int>(lcg >> 24) - 128;  // quiet noise bed
      if (burst) samples[i] = (i % 100 == 0) ? 32000 : (i % 2 ? 2000 : -2000);  // sharp and bright
    }
    auto bytes = s16le(samples);
    m.add_window(bytes.data(), bytes.size());
  }
  // With 200 windows the 98th percentile has rank 0.98 × 199 = 195.02, and the six bursts fill
  // ranks 194 to 199 if they score highest. Fewer bursts would let the bed set the peak.
  auto curve = _impact_curve(m);
  ASSERT_EQ(curve.size(), 200u);
  float bed_max = 0.0f;
  for (size_t w = 0; w < curve.size(); ++w) {
    if (std::find(bursts.begin(), bursts.end(), w) != bursts.end()) {
      EXPECT_NEAR(curve[w], 1.0f, 1e-3) << "burst window " << w;  // onsets differ by the bed before
    } else {
      EXPECT_GE(curve[w], 0.0f);
      bed_max = std::max(bed_max, curve[w]);
    }
  }
  EXPECT_LT(bed_max, 0.1f);
  std::vector<double> times;
  for (const auto& p : _pick_audio_peaks(curve)) {
    EXPECT_GE(p.score, 0.999);
    times.push_back(p.time);
  }
  // The bursts score almost alike, so their order by strength carries no meaning; sorting by time
  // makes the comparison stable.
  std::sort(times.begin(), times.end());
  EXPECT_EQ(times, (std::vector<double>{2.0, 5.0, 8.0, 11.0, 14.0, 17.0}));
}

TEST(PeakPicking, SeparationThresholdAndRounding) {
  struct Strong {
    size_t index;
    float impact;
  };
  struct Case {
    const char* name;
    std::vector<Strong> windows;
    std::vector<AudioPeak> expected;
  };
  // 0.7f is about 0.69999999 when widened to double, so it misses the threshold, while the next
  // float is about 0.70000005 and passes. Both would print as 0.7.
  const float just_above_07 = std::nextafter(0.7f, 1.0f);
  const Case cases[] = {
      {"0.7 s apart merge into the stronger", {{100, 0.9f}, {107, 0.8f}}, {{10.0, 0.9}}},
      {"stronger later window wins", {{100, 0.8f}, {107, 0.9f}}, {{10.7, 0.9}}},
      {"1.0 s apart stay apart", {{100, 0.9f}, {110, 0.8f}}, {{10.0, 0.9}, {11.0, 0.8}}},
      {"0.8 s apart stay apart", {{100, 0.9f}, {108, 0.8f}}, {{10.0, 0.9}, {10.8, 0.8}}},
      {"32-bit 0.7 lies below 0.7", {{50, 0.7f}}, {}},
      {"next float above 0.7 is a peak", {{50, just_above_07}}, {{5.0, 0.7}}},
      {"time and score rounded (score widened from float)", {{3, 0.9125f}}, {{0.3, 0.913}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0.2 background is under the threshold, so only the windows set by a case can become
    // peaks.
    std::vector<float> curve(400, 0.2f);
    for (auto w : c.windows) curve[w.index] = w.impact;
    auto peaks = _pick_audio_peaks(curve);
    ASSERT_EQ(peaks.size(), c.expected.size());
    for (size_t i = 0; i < peaks.size(); ++i) {
      // Exact equality holds only because times are rounded: 3 × 0.1 is 0.30000000000000004 in
      // double and must come out as 0.3. Likewise 0.9125f widens to slightly more than 0.9125, so
      // it rounds up to 0.913.
      EXPECT_EQ(peaks[i].time, c.expected[i].time) << "peak " << i;
      EXPECT_EQ(peaks[i].score, c.expected[i].score) << "peak " << i;
    }
  }
}

TEST(PeakPicking, TwelveStrongestKeptAndEightInTheSummary) {
  std::vector<float> curve(300, 0.1f);
  // Fifteen peaks from 0.99 down to 0.85 all pass the threshold and the spacing, so only the limit
  // of twelve can drop the last three. The summary then stops at the eighth, 0.92.
  for (int k = 0; k < 15; ++k) curve[10 + k * 15] = 0.99f - 0.01f * static_cast<float>(k);  // 1.5 s apart
  auto peaks = _pick_audio_peaks(curve);
  ASSERT_EQ(peaks.size(), 12u);
  for (int k = 0; k < 12; ++k) EXPECT_NEAR(peaks[k].time, (10 + k * 15) * 0.1, 1e-9) << k;
  EXPECT_EQ(_audio_summary_line(300, peaks),
            "Audio RMS/onset/high-frequency scan produced 300 windows. Strong impacts: 1.0s 99%, 2.5s 98%, "
            "4.0s 97%, 5.5s 96%, 7.0s 95%, 8.5s 94%, 10.0s 93%, 11.5s 92%.");
}

TEST(AudioSummary, Table) {
  struct Case {
    size_t windows;
    std::vector<AudioPeak> peaks;
    std::string expected;
  };
  // 12.25, 12.5 and 87.5 have exact binary forms, so these are true ties: they go to 12.2, 12 and
  // 88.
  const Case cases[] = {
      {600, {{12.3, 0.912}, {45.0, 0.75}},
       "Audio RMS/onset/high-frequency scan produced 600 windows. Strong impacts: 12.3s 91%, 45.0s 75%."},
      {600, {}, "Audio RMS/onset/high-frequency scan produced 600 windows. Strong impacts: none."},
      // one decimal of the stored time and whole percent, both half to even
      {5, {{12.25, 0.125}, {3.0, 0.875}},
       "Audio RMS/onset/high-frequency scan produced 5 windows. Strong impacts: 12.2s 12%, 3.0s 88%."},
  };
  for (const auto& c : cases) EXPECT_EQ(_audio_summary_line(c.windows, c.peaks), c.expected);
}

TEST(AudioScoreAt, NeighbourhoodOfSevenWindowsCutAtTheEnds) {
  std::vector<float> rising(600), falling(600);
  for (size_t i = 0; i < 600; ++i) {
    rising[i] = static_cast<float>(i) / 1000.0f;
    falling[i] = static_cast<float>(600 - i) / 1000.0f;
  }
  // The rising curve reveals the last window looked at, the falling curve the first.
  struct Case {
    double time;
    int first, last;  // -1: nothing looked at
  } cases[] = {
      {-0.2, 0, 1}, {0.0, 0, 3}, {0.25, 0, 5}, {0.75, 5, 11}, {1.25, 9, 15},
      {59.9, 596, 599}, {60.2, 599, 599}, {60.3, -1, -1}, {-0.7, -1, -1}, {1e300, -1, -1},
  };
  // The centre is time / 0.1 rounded half to even, and the result is the largest score within
  // three windows of it. 0.25 s gives 2.5, centre 2, windows 0 to 5 after the cut; 0.75 s gives
  // 7.5, centre 8, windows 5 to 11. At 60.2 s the centre 602 still reaches window 599, but 603
  // reaches nothing and reads 0.
  for (auto c : cases) {
    SCOPED_TRACE(c.time);
    if (c.first < 0) {
      EXPECT_EQ(_audio_score_at(rising, c.time), 0.0);
      EXPECT_EQ(_audio_score_at(falling, c.time), 0.0);
    } else {
      EXPECT_EQ(_audio_score_at(rising, c.time), static_cast<double>(rising[c.last]));
      EXPECT_EQ(_audio_score_at(falling, c.time), static_cast<double>(falling[c.first]));
    }
  }
  EXPECT_EQ(_audio_score_at({}, 1.0), 0.0);
  // NaN and 1e300 have no usable window index, so they must read as 0 and never reach an integer
  // conversion unchecked.
  EXPECT_EQ(_audio_score_at(rising, std::numeric_limits<double>::quiet_NaN()), 0.0);
}

TEST(SilentCurve, ReadsZeroAtEveryTime) {
  // One zero window is enough: times near it read that zero, and times beyond its reach read 0 as
  // for any curve.
  const auto curve = _silent_curve();
  EXPECT_EQ(curve, std::vector<float>(1, 0.0f));
  for (double t : {-1.0, 0.0, 0.05, 0.3, 60.0, 66666666.7, 1e300}) EXPECT_EQ(_audio_score_at(curve, t), 0.0) << t;
}

TEST(AudioPeak, JsonKeepsTimeThenScore) {
  AudioPeak p{12.3, 0.912};
  EXPECT_EQ(trovik::core::dump_compact(p.to_json()), R"({"time":12.3,"score":0.912})");
}
