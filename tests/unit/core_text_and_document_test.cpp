/*
 * Checks the UTF-8 text helpers and the JSON writer on small literals. Text is measured and cut in
 * characters, not bytes, and the document is compared as one whole string, so spacing, key order
 * and escapes are all fixed.
 */
#include <gtest/gtest.h>

#include "app/core/json_writer.hpp"
#include "app/core/text.hpp"

using namespace trovik::core;

TEST(Text, SanitizeTrimAndCut) {
  EXPECT_EQ(utf8_sanitize("ok\xff" "x"), "ok\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_sanitize("\xC3"), "\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("\xCE\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a lone surrogate
  EXPECT_EQ(trim("  ab \n\t"), "ab");
  // The literal is split because a and b are hex digits and would extend the escape. The two bytes
  // are a no-break space.
  EXPECT_EQ(trim("\xC2\xA0" "ab"), "ab");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(first_chars("\xCE\xA9\xCE\xA9\xCE\xA9", 2), "\xCE\xA9\xCE\xA9");
  EXPECT_EQ(char_count("\xCE\xA9x"), 2u);
  // Trimming has to come before the cut: cutting first would spend three of the 300 characters on
  // the leading blanks.
  EXPECT_EQ(error_detail("  \n" + std::string(400, 'x') + "  ", 300), std::string(300, 'x'));
}

// Keys keep their insertion order, zeta before alpha. A character beyond U+FFFF becomes a
// surrogate pair, and 0x7f is escaped as well.
TEST(Document, LayoutAndEscapes) {
  Json doc = Json::object();
  doc["filename"] = "a\"b\\c\n\t\x01\x7f";
  doc["ign"] = "\xCE\xA9mega \xF0\x9F\x98\x80";
  doc["result"] = Json::object();
  doc["result"]["duration"] = 12.0;
  doc["result"]["zeta"] = 1;
  doc["result"]["alpha"] = Json::array();
  doc["result"]["empty"] = Json::object();
  doc["result"]["list"] = Json::array({true, nullptr, 0.755});
  std::string expected =
      "{\n"
      "  \"filename\": \"a\\\"b\\\\c\\n\\t\\u0001\\u007f\",\n"
      "  \"ign\": \"\\u03a9mega \\ud83d\\ude00\",\n"
      "  \"result\": {\n"
      "    \"duration\": 12.0,\n"
      "    \"zeta\": 1,\n"
      "    \"alpha\": [],\n"
      "    \"empty\": {},\n"
      "    \"list\": [\n"
      "      true,\n"
      "      null,\n"
      "      0.755\n"
      "    ]\n"
      "  }\n"
      "}";
  EXPECT_EQ(write_document(doc), expected);
}

TEST(Document, InvalidUtf8IsReplacedNotThrown) {
  Json doc = Json::object();
  doc["k"] = std::string("a\xff");
  EXPECT_EQ(write_document(doc), "{\n  \"k\": \"a\\ufffd\"\n}");
  EXPECT_NO_THROW(dump_compact(doc));
}
