/*
 * Checks the log's line format, level filter, escaping and two text helpers. The sink and the
 * level are shared by the whole process, so the tests that log hold a Capture, which collects
 * lines and resets both when it goes.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/core/log.hpp"

namespace logging = trovik::core::log;

namespace {

struct Capture {
  std::vector<std::string> lines;
  Capture() {
    // The sink keeps a pointer to this object, so the destructor must remove it before lines is
    // gone.
    logging::set_sink([this](const std::string& line) { lines.push_back(line); });
  }
  ~Capture() {
    logging::set_sink(nullptr);
    logging::set_level(logging::Level::info);
  }
};

}  // namespace

TEST(Log, LevelsFilterAndLinesHaveTimeAndLevel) {
  Capture cap;
  logging::set_level(logging::Level::warning);
  logging::info("dropped");
  logging::warning("kept");
  logging::error("kept too");
  ASSERT_EQ(cap.lines.size(), 2u);
  // The level name is padded to eight characters and followed by a space, so messages start in the
  // same column.
  EXPECT_TRUE(std::regex_match(cap.lines[0], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} WARNING  kept)"))) << cap.lines[0];
  EXPECT_TRUE(std::regex_match(cap.lines[1], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} ERROR    kept too)"))) << cap.lines[1];
  logging::set_level(logging::Level::debug);
  logging::debug("now shown");
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_NE(cap.lines[2].find("DEBUG    now shown"), std::string::npos);
}

TEST(Log, ControlCharactersCannotForgeLines) {
  Capture cap;
  logging::info("name\nINFO     forged\x1b[31m");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(cap.lines[0].find('\x1b'), std::string::npos);
  // The newline and the escape byte appear as visible \x0a and \x1b, so one call stays one line
  // and the forged level remains part of the message.
  EXPECT_NE(cap.lines[0].find("name\\x0aINFO     forged\\x1b[31m"), std::string::npos) << cap.lines[0];
}

TEST(Log, ParseLevel) {
  struct Case {
    const char* text;
    bool ok;
    logging::Level level;
  } cases[] = {{"error", true, logging::Level::error},   {"WARNING", true, logging::Level::warning},
               {"warn", true, logging::Level::warning},  {"info", true, logging::Level::info},
               {"Debug", true, logging::Level::debug},   {"verbose", false, logging::Level::info},
               {"", false, logging::Level::info}};
  for (const auto& c : cases) {
    // Starts at info, and got is checked only for accepted names, so nothing is required of it
    // after a refusal.
    logging::Level got = logging::Level::info;
    EXPECT_EQ(logging::parse_level(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.level) << c.text;
    }
  }
}

TEST(Log, StderrTailKeepsTheLastLines) {
  std::string err = "ffmpeg version 5.1\n  built with gcc\n\n[mov] moov atom not found\r\nin.mp4: Invalid data\n";
  // The last two lines are joined by a bar, and the carriage return before the newline is dropped.
  // The third call shows the length limit: 1000 characters are cut to 10.
  EXPECT_EQ(logging::stderr_tail(err, 2), "[mov] moov atom not found | in.mp4: Invalid data");
  EXPECT_EQ(logging::stderr_tail("", 3), "");
  EXPECT_EQ(logging::stderr_tail(std::string(1000, 'x'), 3, 10), std::string(10, 'x'));
}
