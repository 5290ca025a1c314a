/*
 * Pins the rounding and number-to-text helpers against hand-picked values. Doubles are compared
 * exactly, not within a tolerance, because a result one bit off would already print differently.
 * Each case stands alone, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/core/numbers.hpp"

using namespace trovik::core;

// 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit: 0.12 and
// 0.38.
TEST(Numbers, RoundHalfEvenOnTheExactBinaryValue) {
  struct Case {
    double value;
    int decimals;
    double expected;
  } cases[] = {
      {0.123456, 4, 0.1235}, {0.125, 2, 0.12},   {0.375, 2, 0.38},  {2.675, 2, 2.67},  // 2.675 is below
      {0.5, 0, 0.0},         {1.5, 0, 2.0},      {2.5, 0, 2.0},     {-0.5, 0, 0.0},
      {1.0005, 3, 1.0},      {12.3456, 3, 12.346}, {1.7, 4, 1.7},   {-0.00001, 4, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_even(c.value, c.decimals), c.expected) << c.value << " to " << c.decimals;
  }
  // -0.0 == 0.0 holds, so the table above cannot see a negative zero; the sign bit needs its own
  // check.
  EXPECT_FALSE(std::signbit(round_half_even(-0.00001, 4)));
}

TEST(Numbers, RoundToIntTiesToEven) {
  EXPECT_EQ(round_to_int(360.5), 360);
  EXPECT_EQ(round_to_int(361.5), 362);
  EXPECT_EQ(round_to_int(12345.0), 12345);
  EXPECT_EQ(round_to_int(-2.5), -2);
}

TEST(Numbers, PrintfTexts) {
  // Six significant digits with trailing zeros dropped: 59.94005994 becomes 59.9401.
  EXPECT_EQ(format_g(4.0), "4");
  EXPECT_EQ(format_g(29.97002997), "29.97");
  EXPECT_EQ(format_g(59.94005994), "59.9401");
  EXPECT_EQ(format_g(30.0), "30");
  EXPECT_EQ(format_fixed(12.3456, 3), "12.346");
  EXPECT_EQ(format_fixed(2.25, 6), "2.250000");
  EXPECT_EQ(format_fixed(1228.8, 1), "1228.8");
}

// A whole number keeps its ".0", and the exponent form starts at 1e16 and below 0.0001.
TEST(Numbers, ShortestRealTexts) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {12.0, "12.0"},     {0.0, "0.0"},       {-0.0, "-0.0"},     {0.1, "0.1"},
      {0.755, "0.755"},   {1e16, "1e+16"},    {1234567890123456.0, "1234567890123456.0"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"}, {123.456, "123.456"},
      {1e22, "1e+22"},    {-2.5, "-2.5"},     {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_real(c.value), c.text) << c.value;
}
