/*
 * Feeds literal byte strings and small documents to the text helpers and the JSON writer and
 * compares the results exactly. The text cases pin how invalid UTF-8, blanks and code points are
 * counted; the document cases pin key order, indentation and escapes. Each test builds its own
 * input, so no order between them matters.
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
  // The literal is split because a and b are hex digits and would be read as part of the \xA0
  // escape. The two bytes encode U+00A0, a no-break space, so trimming has to cover more than
  // ASCII blanks.
  EXPECT_EQ(trim("\xC2\xA0" "ab"), "ab");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(first_chars("\xCE\xA9\xCE\xA9\xCE\xA9", 2), "\xCE\xA9\xCE\xA9");
  EXPECT_EQ(char_count("\xCE\xA9x"), 2u);
  // The blanks must go before the cut to 300; cutting first would spend three of the 300
  // characters on the leading blanks.
  EXPECT_EQ(error_detail("  \n" + std::string(400, 'x') + "  ", 300), std::string(300, 'x'));
}

// Code points as utf8_sanitize reads them: an invalid sequence is one U+FFFD, as long as the part
// it replaces; and the edit distance between two texts counts code points, not bytes.
TEST(Text, CodePointsAndEditDistance) {
  struct Case {
    std::string text;
    std::u32string points;
  } cases[] = {
      {"", U""},
      {"ab", U"ab"},
      {"\u0915\u094D\u0937", U"\u0915\u094D\u0937"},
      {"\xF0\x9F\x94\xA5x", U"\U0001F525x"},
      {"a\xE0\xA4", U"a\uFFFD"},        // a cut sequence: one replacement
      {"\xff\xfe" "b", U"\uFFFD\uFFFDb"},  // two stray bytes: two
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate is no code point
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_points(c.text), c.points) << c.text;
    EXPECT_EQ(code_points(utf8_sanitize(c.text)), c.points) << "as sanitised: " << c.text;
  }
  EXPECT_EQ(code_point_at("\xE0\xA4\x95", 0), (std::pair<char32_t, size_t>{U'\u0915', 3}));
  EXPECT_EQ(edit_distance(U"Kartik_07", U"Kartik_08"), 1u);
  // Two edits: the underscore becomes p, and the 0 is dropped.
  EXPECT_EQ(edit_distance(U"Kartik_07", U"Kartikp7"), 2u);
  EXPECT_EQ(edit_distance(U"", U"abc"), 3u);
  EXPECT_EQ(edit_distance(code_points("\u0915\u093E"), code_points("\u0915")), 1u);
}

TEST(Document, LayoutAndEscapes) {
  Json doc = Json::object();
  doc["filename"] = "a\"b\\c\n\t\x01\x7f";
  // U+1F600 does not fit in 16 bits, so the writer has to emit it as a surrogate pair.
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
