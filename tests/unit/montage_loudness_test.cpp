// The loudness gain search on made-up loudness curves (what the limiter and ebur128's gating do
// to a mix), and the texts of the loudness steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/services/montage/loudness_internal.hpp"

namespace montage = trovik::montage;

namespace {

// Straight lines between (gain, level) knots, flat beyond the ends.
std::function<double(double)> piecewise(std::vector<std::pair<double, double>> knots) {
  return [knots](double g) {
    if (g <= knots.front().first) return knots.front().second;
    for (size_t i = 1; i < knots.size(); ++i) {
      auto [g0, l0] = knots[i - 1];
      auto [g1, l1] = knots[i];
      if (g <= g1) return l0 + (l1 - l0) * (g - g0) / (g1 - g0);
    }
    return knots.back().second;
  };
}

struct Measured {
  std::vector<double> gains;
  std::optional<montage::GainSearch> result;
};

Measured search(const std::function<double(double)>& curve, int cancel_at = -1) {
  Measured m;
  m.result = montage::_search_gain(
      [&](double gain) -> std::optional<double> {
        if (static_cast<int>(m.gains.size()) == cancel_at) return std::nullopt;
        m.gains.push_back(gain);
        return curve(gain);
      },
      montage::LOUDNESS_TARGET_LUFS);
  return m;
}

}  // namespace

TEST(MontageGainSearch, ReturnsAMeasuredGainAndNarrowsItsBracket) {
  const double target = montage::LOUDNESS_TARGET_LUFS;
  struct Case {
    const char* name;
    std::function<double(double)> curve;
    bool reached;
    int max_passes;
  } cases[] = {
      // Unlimited: the prediction from the unity pass lands on the target.
      {"quiet, linear", [](double g) { return -34.0 + g; }, true, 2},
      {"loud, linear", [](double g) { return -6.0 + g; }, true, 2},
      // The limiter flattens the curve above +6 dB: the prediction falls short.
      {"limited", piecewise({{-40, -64}, {6, -18}, {40, -9}}), true, 4},
      // Gating lets more quiet blocks in as the limiter works: the curve dips on the way up (a
      // curve measured on gunshots over ambience).
      {"dips", piecewise({{-40, -58}, {0, -17.8}, {5, -16.0}, {10, -18.9}, {15, -16.9}, {20, -14.2}, {40, -10}}),
       true, 6},
      // Steeper near the target than below it: the secant leaves the bracket and is bisected.
      {"steep", piecewise({{-40, -60}, {0, -30}, {10, -10}, {40, 0}}), true, 6},
      // The limiter holds the mix under the target whatever the gain.
      {"out of reach", piecewise({{-40, -60}, {0, -24}, {8, -19}, {40, -18.5}}), false, 6},
  };
  for (const auto& c : cases) {
    Measured m = search(c.curve);
    ASSERT_TRUE(m.result) << c.name;
    const montage::GainSearch& r = *m.result;
    EXPECT_FALSE(r.silent) << c.name;
    EXPECT_EQ(r.reached, c.reached) << c.name;
    EXPECT_LE(static_cast<int>(m.gains.size()), c.max_passes) << c.name;
    EXPECT_EQ(r.passes, static_cast<int>(m.gains.size())) << c.name;
    // The gain returned was measured, and its level is the measured one.
    EXPECT_NE(std::find(m.gains.begin(), m.gains.end(), r.gain_db), m.gains.end()) << c.name;
    EXPECT_DOUBLE_EQ(r.level, c.curve(r.gain_db)) << c.name;
    if (c.reached) {
      EXPECT_LE(std::abs(r.level - target), montage::LOUDNESS_AIM_LU) << c.name;
    }
    // No measured gain came closer than the one returned.
    for (double g : m.gains) EXPECT_GE(std::abs(c.curve(g) - target), std::abs(r.level - target)) << c.name;
    // Once a gain too quiet and one too loud are known, every later pass lies between them.
    double quiet = -std::numeric_limits<double>::infinity(), loud = std::numeric_limits<double>::infinity();
    for (double g : m.gains) {
      if (std::isfinite(quiet) && std::isfinite(loud)) {
        EXPECT_GT(g, quiet) << c.name;
        EXPECT_LT(g, loud) << c.name;
      }
      EXPECT_GE(g, montage::MIN_GAIN_DB) << c.name;
      EXPECT_LE(g, montage::MAX_GAIN_DB) << c.name;
      if (c.curve(g) < target) quiet = std::max(quiet, g);
      else loud = std::min(loud, g);
    }
  }
}

TEST(MontageGainSearch, SilenceAndCancellation) {
  Measured silent = search([](double) { return -70.0; });
  ASSERT_TRUE(silent.result);
  EXPECT_TRUE(silent.result->silent);
  EXPECT_EQ(silent.gains, std::vector<double>{0.0});

  // A cancelled pass ends the search without a gain.
  Measured cancelled = search([](double g) { return -30.0 + 0.2 * g; }, 1);
  EXPECT_FALSE(cancelled.result);
  EXPECT_EQ(cancelled.gains.size(), 1u);
}

TEST(MontageLoudness, LimiterStepAndSummaries) {
  EXPECT_EQ(montage::_loudness_filter(13.456),
            "volume=13.46dB,aresample=192000,alimiter=limit=0.7943:attack=5:release=50:level=false:latency=true,"
            "aresample=48000");
  EXPECT_EQ(montage::_loudness_filter(-3.0, -6.0),
            "volume=-3.00dB,aresample=192000,alimiter=limit=0.5012:attack=5:release=50:level=false:latency=true,"
            "aresample=48000");

  const std::string summary =
      "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -14.3 LUFS\n"
      "    Threshold: -24.5 LUFS\n\n  Loudness range:\n    LRA:         6.1 LU\n    Threshold: -34.4 LUFS\n"
      "    LRA low:   -20.1 LUFS\n    LRA high:  -13.9 LUFS\n\n  True peak:\n    Peak:        0.4 dBFS\n";
  EXPECT_EQ(montage::_parse_integrated("Stream #0:0 ... I: 3\n" + summary), -14.3);
  EXPECT_EQ(montage::_parse_integrated("    I:         -70.0 LUFS"), std::nullopt);  // no summary
  EXPECT_EQ(montage::_parse_integrated("Summary:\n I: LUFS"), std::nullopt);
  EXPECT_EQ(montage::_parse_true_peak("t: 1 M: -20.0 S: -21.0 I: -19.0 LUFS TPK: 3.0 3.0 dBFS Peak: 3.0\n" + summary),
            0.4);
  EXPECT_EQ(montage::_parse_true_peak("Summary:\n  True peak:\n    Peak:       -inf dBFS\n"),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(montage::_parse_true_peak("Summary:\n    I:  -14.0 LUFS\n"), std::nullopt);  // no true peak asked
  EXPECT_EQ(montage::_parse_true_peak("  True peak:\n    Peak:  -1.0 dBFS\n"), std::nullopt);  // no summary
  EXPECT_EQ(montage::_parse_integrated("Summary:\n    I:  nan LUFS\n"), std::nullopt);
}

TEST(MontageLoudness, EncodedAudioMeasureAndRemuxCommands) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(montage::_encoded_measure_command("/out/.m.render.mp4"),
            (Args{"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "info", "-vn", "-i", "/out/.m.render.mp4",
                  "-map", "0:a:0", "-af", "ebur128=peak=true:framelog=verbose", "-f", "null", "-progress", "pipe:1",
                  "-nostats", "-"}));
  EXPECT_EQ(montage::_remux_command("/out/v.mp4", "/out/a.m4a", "/out/x.mp4"),
            (Args{"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", "/out/v.mp4", "-i",
                  "/out/a.m4a", "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-movflags", "+faststart", "-f", "mp4",
                  "-progress", "pipe:1", "-nostats", "/out/x.mp4"}));
}
