#pragma once
// Number formatting and rounding with the exact texts that messages and command lines use.
#include <cstdint>
#include <optional>
#include <string>

namespace trovik::core {

// Rounds to n decimals, ties to even on the exact binary value.
double round_half_even(double value, int decimals);
// Rounds to an integer, ties to even.
std::int64_t round_to_int(double value);
// printf("%.*f")
std::string format_fixed(double value, int decimals);
// printf("%g"): six significant digits, no trailing zeros.
std::string format_g(double value);
// Shortest text that reads back to the same double; whole values keep ".0"; exponent form
// below 1e-4 and from 1e16 on (as "1e-05", "1e+16").
std::string format_real(double value);
// A whole text read as a finite decimal number (as ffprobe writes durations, "12.5"); no value
// for an empty text, "N/A", trailing characters or a value that is not finite.
std::optional<double> parse_decimal(const std::string& text);
// Clamps to [low, high].
double clamp(double value, double low = 0.0, double high = 1.0);

}  // namespace trovik::core
