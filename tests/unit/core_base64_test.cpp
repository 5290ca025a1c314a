/*
 * Runs one table through base64 encoding and decoding, then checks that malformed texts decode to
 * nullopt.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/core/base64.hpp"

using namespace trovik::core;

// RFC 4648's own vectors, bytes that are not text, and what a canonical decoder refuses.
TEST(Base64, EncodesAndDecodesCanonically) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}, {"/x\xff\xfey.mp4", "L3j//nkubXA0"}, {std::string("\0\xfb", 2), "APs="}};
  for (const auto& k : cases) {
    EXPECT_EQ(base64_encode(k.bytes), k.text) << k.text;
    EXPECT_EQ(base64_decode(k.text), k.bytes) << k.text;
  }
  // Zh== has the length and padding of Zg== but leaves set bits after its one byte; accepting it
  // would give that byte two spellings.
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "=Zm9"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}
