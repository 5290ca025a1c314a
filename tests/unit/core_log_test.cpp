#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/core/log.hpp"

namespace log = trovik::core::log;

namespace {

struct Capture {
  std::vector<std::string> lines;
  Capture() {
    log::set_sink([this](const std::string& line) { lines.push_back(line); });
  }
  ~Capture() {
    log::set_sink(nullptr);
    log::set_level(log::Level::info);
  }
};

}  // namespace

TEST(Log, LevelsFilterAndLinesHaveTimeAndLevel) {
  Capture cap;
  log::set_level(log::Level::warning);
  log::info("dropped");
  log::warning("kept");
  log::error("kept too");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(cap.lines[0], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} WARNING  kept)"))) << cap.lines[0];
  EXPECT_TRUE(std::regex_match(cap.lines[1], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} ERROR    kept too)"))) << cap.lines[1];
  log::set_level(log::Level::debug);
  log::debug("now shown");
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_NE(cap.lines[2].find("DEBUG    now shown"), std::string::npos);
}

TEST(Log, ControlCharactersCannotForgeLines) {
  Capture cap;
  log::info("name\nINFO     forged\x1b[31m");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].find('\n'), std::string::npos);
  EXPECT_EQ(cap.lines[0].find('\x1b'), std::string::npos);
  EXPECT_NE(cap.lines[0].find("name\\x0aINFO     forged\\x1b[31m"), std::string::npos) << cap.lines[0];
}

TEST(Log, ParseLevel) {
  struct Case {
    const char* text;
    bool ok;
    log::Level level;
  } cases[] = {{"error", true, log::Level::error},   {"WARNING", true, log::Level::warning},
               {"warn", true, log::Level::warning},  {"info", true, log::Level::info},
               {"Debug", true, log::Level::debug},   {"verbose", false, log::Level::info},
               {"", false, log::Level::info}};
  for (const auto& c : cases) {
    log::Level got = log::Level::info;
    EXPECT_EQ(log::parse_level(c.text, got), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.level) << c.text;
    }
  }
}

TEST(Log, StderrTailKeepsTheLastLines) {
  std::string err = "ffmpeg version 5.1\n  built with gcc\n\n[mov] moov atom not found\r\nin.mp4: Invalid data\n";
  EXPECT_EQ(log::stderr_tail(err, 2), "[mov] moov atom not found | in.mp4: Invalid data");
  EXPECT_EQ(log::stderr_tail("", 3), "");
  EXPECT_EQ(log::stderr_tail(std::string(1000, 'x'), 3, 10), std::string(10, 'x'));
}
