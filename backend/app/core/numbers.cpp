/*
 * Converts between doubles and text, and rounds. round_half_even goes through format_fixed and
 * back through strtod, so a rounded value agrees with its printed form. format_real takes the
 * shortest round-trip digits from std::to_chars and places the decimal point itself. The functions
 * share no state.
 */
#include "app/core/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace trovik::core {

std::string format_fixed(double value, int decimals) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n < 0) return {};
  // snprintf returns the length the full text needs, without the terminator. A result of 512 or
  // more was cut off, so it is printed again into a buffer of the exact size.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  return std::string(big.data(), static_cast<size_t>(n));
}

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // glibc's printf rounds the exact binary value to nearest, ties to even.
  std::string text = format_fixed(value, decimals);
  // 0.125 to two decimals is an exact tie and gives 0.12. -0.001 prints as "-0.00" and reads back
  // as negative zero, which the next line turns into plain zero.
  double out = std::strtod(text.c_str(), nullptr);
  return out == 0.0 ? 0.0 : out;  // no negative zero
}

std::optional<double> parse_decimal(const std::string& text) {
  // strtod would stop at the terminator of an empty text and return 0, which the check below would
  // accept.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::int64_t round_to_int(double value) {
  // nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5
  // gives 4. The value must be finite and fit in 64 bits, or the cast is undefined.
  return static_cast<std::int64_t>(std::nearbyint(value));
}

std::string format_g(double value) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%g", value);
  return std::string(buf, static_cast<size_t>(std::max(n, 0)));
}

std::string format_real(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  // s looks like "-d.ddde+XX"
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  auto epos = s.find('e');
  std::string mantissa = s.substr(0, epos);
  int exponent = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  // 1500 arrives as "1.5e+03": digits "15", decpt 4, so two zeros and ".0" are added. 0.00015 has
  // decpt -3 and becomes "0." plus "000" plus "15".
  int decpt = exponent + 1;  // value = 0.digits * 10^decpt
  std::string out;
  if (decpt > 16 || decpt <= -4) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  } else if (decpt <= 0) {
    out = "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
  } else if (static_cast<size_t>(decpt) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
  }
  return negative ? "-" + out : out;
}

// NaN comes out as high, because std::min keeps its first argument when the comparison is false.
double clamp(double value, double low, double high) { return std::max(low, std::min(high, value)); }

}  // namespace trovik::core
