// Seed selection of the coarse scan: the hard-seed rules, the strength, local maxima, the cap
// and the spacing between selected moments.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "app/services/bgmi_highlights/coarse_scan.hpp"
#include "app/services/bgmi_highlights/coarse_scan_internal.hpp"

using namespace trovik::bgmi;

namespace {

// Sets only the fields named here; feed motion, damage and scope stay as VisualFeatures
// initialises them, and a test that needs them sets them afterwards.
VisualFeatures features(double own, double knock, double elimination = 0.0, double non_gameplay = 0.0) {
  VisualFeatures v;
  v.own_feed = own;
  v.knock_icon = knock;
  v.elimination_icon = elimination;
  v.non_gameplay = non_gameplay;
  return v;
}

// A sample at index whose record is a hard seed of exactly this strength (or not a seed).
CoarseSample seed_at(size_t index, double strength) {
  CoarseSample s;
  // Samples lie 0.25 s apart, so index 10 is 2.5 s. The times in the tests below are worked out
  // from this step.
  s.time = static_cast<double>(index) * 0.25;
  // Strength 0 stands for no seed, which keeps the flag and the strength in step.
  s.hard_seed = strength > 0.0;
  s.seed = strength;
  return s;
}

// n quiet samples with the given hard seeds (index -> strength) placed among them.
std::vector<CoarseSample> timeline(size_t n, const std::map<size_t, double>& seeds) {
  std::vector<CoarseSample> out;
  for (size_t i = 0; i < n; ++i) {
    auto it = seeds.find(i);
    // Each index gets a sample, also those without a seed, so the neighbours in the list are also
    // neighbours in time.
    out.push_back(seed_at(i, it == seeds.end() ? 0.0 : it->second));
  }
  return out;
}

std::vector<double> times(const std::vector<CoarseSample>& samples) {
  std::vector<double> out;
  // Multiples of 0.25 are exact in binary, so the tests can compare these lists with plain
  // equality.
  for (const auto& s : samples) out.push_back(s.time);
  return out;
}

}  // namespace

// The cases pin two rules. The first needs own feed 0.3, an icon of 0.24 and one corroborator:
// feed motion 0.08, damage 0.12, scope 0.25 or audio 0.35. The second needs own feed 0.7 and an
// icon of 0.45 and no corroborator. Either icon can serve, and non-gameplay of 0.55 or more rules
// out both.
TEST(HardSeed, RulesAndTheirBoundaries) {
  struct Case {
    const char* name;
    VisualFeatures v;
    double audio;
    bool expected;
  };
  // Takes the features by value, so a case can add corroborators to a fresh set without touching
  // another case.
  auto with = [](VisualFeatures v, double motion, double damage, double scope) {
    v.feed_motion = motion;
    v.damage = damage;
    v.scope = scope;
    return v;
  };
  // Lower bounds are tried at the value itself and 0.0001 below it, so turning a >= into a > fails
  // here. Non-gameplay is the other way round: 0.55 already refuses and 0.5499 still passes.
  const Case cases[] = {
      {"strong pair alone (second rule)", features(0.75, 0.5, 0.0, 0.2), 0.0, true},
      {"own feed 0.65 without corroboration", features(0.65, 0.5, 0.0, 0.2), 0.0, false},
      {"second rule at its bounds", features(0.7, 0.45), 0.0, true},
      {"second rule icon just short", features(0.7, 0.4499), 0.0, false},
      {"first rule, feed motion 0.08", with(features(0.3, 0.24), 0.08, 0, 0), 0.0, true},
      {"first rule, audio 0.35", features(0.3, 0.24), 0.35, true},
      {"first rule, damage 0.12", with(features(0.3, 0.24), 0, 0.12, 0), 0.0, true},
      {"first rule, scope 0.25", with(features(0.3, 0.24), 0, 0, 0.25), 0.0, true},
      {"first rule, icon from elimination", features(0.3, 0.0, 0.24), 0.35, true},
      {"corroborators all just short", with(features(0.3, 0.24), 0.0799, 0.1199, 0.2499), 0.3499, false},
      {"own feed just short", features(0.2999, 0.9), 1.0, false},
      {"icon just short", features(0.9, 0.2399), 1.0, false},
      {"non-gameplay exactly 0.55 (second rule)", features(1.0, 1.0, 1.0, 0.55), 1.0, false},
      {"non-gameplay exactly 0.55 (first rule)", features(0.5, 0.3, 0.0, 0.55), 1.0, false},
      {"non-gameplay 0.5499", features(0.5, 0.3, 0.0, 0.5499), 1.0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_hard_seed(c.v, c.audio), c.expected) << c.name;
}

TEST(HardSeed, SampleRecordCarriesStrengthOnlyForHardSeeds) {
  // The elimination icon is the larger one on purpose: the strength takes 0.6*0.34 from it, not
  // 0.5*0.34 from the knock icon.
  VisualFeatures v = features(0.8, 0.5, 0.6);
  v.feed_motion = 0.5;
  v.damage = 0.4;
  v.scope = 0.3;
  // 0.8*0.48 + 0.6*0.34 + 0.5*0.06 + 0.4*0.05 + 0.2*0.05 + 0.3*0.02
  const double strength = 0.384 + 0.204 + 0.03 + 0.02 + 0.01 + 0.006;
  // The sum is 0.654. A tolerance is needed because the products and their sum are rounded.
  EXPECT_NEAR(_seed_strength(v, 0.2), strength, 1e-12);

  const CoarseSample hard = _coarse_sample(7, v, 0.2);
  // The time comes from the index alone: 7 * 0.25 = 1.75.
  EXPECT_DOUBLE_EQ(hard.time, 1.75);
  EXPECT_TRUE(hard.hard_seed);
  EXPECT_NEAR(hard.seed, strength, 1e-12);
  EXPECT_DOUBLE_EQ(hard.audio, 0.2);
  EXPECT_DOUBLE_EQ(hard.visual.own_feed, 0.8);

  // Only non-gameplay changes. At 0.6 it is over the limit of 0.55, so the record must drop the
  // strength of 0.654 to exactly 0, not merely clear the flag.
  v.non_gameplay = 0.6;
  const CoarseSample lobby = _coarse_sample(8, v, 0.2);
  EXPECT_FALSE(lobby.hard_seed);
  EXPECT_EQ(lobby.seed, 0.0);
}

TEST(SeedSelection, CapGrowsWithDuration) {
  // The values fit one seed per full 18 s, held between 24 and 180: 449.9 / 18 is just under 25
  // and gives the minimum of 24, 450 gives 25, and from 3240 on the cap stays at 180.
  const std::pair<double, size_t> cases[] = {{0.5, 24},   {100, 24},  {449.9, 24}, {450, 25},
                                             {467.9, 25}, {1800, 100}, {3239, 179}, {3240, 180},
                                             {36000, 180}};
  for (auto [duration, cap] : cases) EXPECT_EQ(_seed_cap(duration), cap) << duration;
}

TEST(SeedSelection, CapKeepsTheStrongest) {
  // 30 isolated hard seeds, 2.5 s apart, strengths rising with time: the 24 latest win.
  std::map<size_t, double> seeds;
  // Seeds at indices 1, 11, ... 291 with strengths 0.50 to 0.79, far enough apart that spacing
  // removes none and only the cap decides.
  for (size_t k = 0; k < 30; ++k) seeds[k * 10 + 1] = 0.5 + 0.01 * static_cast<double>(k);
  const auto samples = timeline(300, seeds);
  const auto selected = _select_seeds(samples, 75.0);
  ASSERT_EQ(selected.size(), 24u);
  // 30 seeds less the cap of 24 drops k = 0 to 5, so the first one left is k = 6 at index 61,
  // 15.25 s.
  EXPECT_DOUBLE_EQ(selected.front().time, (6 * 10 + 1) * 0.25);
  EXPECT_DOUBLE_EQ(selected.back().time, (29 * 10 + 1) * 0.25);
  // Seeds are chosen by strength but must be returned in order of time.
  for (size_t i = 1; i < selected.size(); ++i) EXPECT_LT(selected[i - 1].time, selected[i].time);
}

TEST(SeedSelection, SpacingOfOnePointSixSeconds) {
  struct Case {
    const char* name;
    std::map<size_t, double> seeds;
    std::vector<double> expected;
  };
  // With samples 0.25 s apart the limit of 1.6 s falls between 6 steps (1.5 s, too close) and 7
  // steps (1.75 s, allowed). Strength decides before time: in the first case, taking the seeds in
  // time order would keep 2.5 instead of 4.0.
  const Case cases[] = {
      // 1.5 s apart (6 samples): only the stronger one.
      {"1.5 s apart, later stronger", {{10, 0.6}, {16, 0.7}}, {4.0}},
      {"1.5 s apart, earlier stronger", {{10, 0.7}, {16, 0.6}}, {2.5}},
      {"1.5 s apart, equal: earlier", {{10, 0.6}, {16, 0.6}}, {2.5}},
      // 1.75 s apart (7 samples): both.
      {"1.75 s apart", {{10, 0.6}, {17, 0.7}}, {2.5, 4.25}},
      // The weak one in the middle is too close to both strong ones.
      {"chain", {{10, 0.9}, {16, 0.5}, {22, 0.8}}, {2.5, 5.5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(times(_select_seeds(timeline(40, c.seeds), 10.0)), c.expected) << c.name;
  }
}

TEST(SeedSelection, LocalMaximaOnly) {
  struct Case {
    const char* name;
    std::map<size_t, double> seeds;
    // The number of samples decides where the end lies: with 40, index 39 is the last one (9.75
    // s), and with 1 the sample has no neighbour on either side.
    size_t n;
    std::vector<double> expected;
  };
  // A missing neighbour at either end does not stop a sample from being a maximum. Of two equal
  // neighbours the earlier is kept, so 38 and 39 give 9.5.
  const Case cases[] = {
      {"rising pair: only the top", {{10, 0.5}, {11, 0.6}}, 40, {2.75}},
      {"peak in a run", {{10, 0.5}, {11, 0.7}, {12, 0.6}}, 40, {2.75}},
      {"first sample, weaker neighbour", {{0, 0.6}, {1, 0.5}}, 40, {0.0}},
      {"first sample, stronger neighbour", {{0, 0.5}, {1, 0.6}}, 40, {0.25}},
      {"last sample, alone", {{39, 0.6}}, 40, {9.75}},
      {"last sample, equal neighbour", {{38, 0.6}, {39, 0.6}}, 40, {9.5}},
      {"only sample", {{0, 0.6}}, 1, {0.0}},
      {"no hard seed", {}, 40, {}},
  };
  for (const auto& c : cases) {
    // Ten seconds give the minimum cap of 24, well above the seeds in any case, so the cap plays
    // no part.
    EXPECT_EQ(times(_select_seeds(timeline(c.n, c.seeds), 10.0)), c.expected) << c.name;
  }
}

TEST(SeedSelection, RunOfEqualStrengthsKeepsEarliestThenEveryOnePointSixSeconds) {
  std::map<size_t, double> seeds;
  for (size_t i = 4; i <= 20; ++i) seeds[i] = 0.7;  // 1.0 s .. 5.0 s, all local maxima
  const auto selected = _select_seeds(timeline(40, seeds), 10.0);
  // After 1.0 the sample at 2.5 is only 1.5 s away, so 2.75 is next; in the same way 4.25 is
  // passed over for 4.5, and 5.0 is too close to that.
  EXPECT_EQ(times(selected), (std::vector<double>{1.0, 2.75, 4.5}));
  for (const auto& s : selected) EXPECT_DOUBLE_EQ(s.seed, 0.7);
}

TEST(NonGameplayStretches, RunsOfMenuSamplesEndAStepAfterTheirLast) {
  // non_gameplay per sample (0.25 s apart): a menu at the start, a flicker, a lobby to the end.
  const std::vector<double> screen = {0.9, 0.55, 0.2, 0.0, 0.6, 0.54, 0.0, 0.7, 0.8};
  std::vector<CoarseSample> samples;
  // Built by _coarse_sample, so the times follow from the index as in a real scan.
  for (size_t i = 0; i < screen.size(); ++i) samples.push_back(_coarse_sample(i, features(0.0, 0.0, 0.0, screen[i]), 0.0));
  auto text = [](const std::vector<ScreenStretch>& list) {
    std::string out;
    // std::to_string prints six decimals, so the ends are compared as rounded text and a failure
    // shows the whole list.
    for (const auto& s : list) out += "[" + std::to_string(s.start) + "," + std::to_string(s.end) + "]";
    return out;
  };
  // 0.55 counts as a menu and 0.54 does not. Samples 0 and 1 give 0 to 0.25 + 0.25 = 0.5, sample 4
  // alone gives 1.0 to 1.25, and 7 and 8 give 1.75 to 2.25. A duration of 0 cuts nothing.
  EXPECT_EQ(text(_non_gameplay_stretches(samples, 0.0)), "[0.000000,0.500000][1.000000,1.250000][1.750000,2.250000]");
  // The last stretch ends with the video.
  EXPECT_EQ(text(_non_gameplay_stretches(samples, 2.1)), "[0.000000,0.500000][1.000000,1.250000][1.750000,2.100000]");
  // A duration without samples makes no stretch.
  EXPECT_EQ(text(_non_gameplay_stretches({}, 10.0)), "");
}
