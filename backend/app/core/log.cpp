/*
 * Filters, formats and delivers log lines. write drops a message below the atomic level, builds
 * the line with format_line, then takes the sink mutex and hands the line to the installed sink or
 * to write_stderr. The level is read without the lock, so a disabled message costs one atomic
 * load. stderr_tail stands apart: it only condenses a child's output into text that a caller can
 * log.
 */
#include "app/core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "app/core/text.hpp"

namespace trovik::core::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::info)};

// The mutex and the sink are function-local statics, built on first use, so logging also works
// while other globals are still being initialised.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}

void write_stderr(const std::string& line) {
  std::string out = line;
  out += '\n';
  const char* p = out.data();
  // write(2) may accept only part of the line, so the loop goes on from where the last call
  // stopped.
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere to write: the line is dropped, never retried for ever
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void set_level(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level level() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
bool enabled(Level l) { return static_cast<int>(l) >= g_level.load(std::memory_order_relaxed); }

// On an unknown name out keeps its former value, so a caller can preset a default.
bool parse_level(std::string_view text, Level& out) {
  std::string t = to_lower_ascii(text);
  if (t == "debug") out = Level::debug;
  else if (t == "info") out = Level::info;
  else if (t == "warning" || t == "warn") out = Level::warning;
  else if (t == "error") out = Level::error;
  else return false;
  return true;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

std::string format_line(Level l, std::string_view message) {
  using namespace std::chrono;
  // The seconds and the milliseconds come from this single reading, so they cannot disagree at a
  // second boundary.
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  char level_field[16];
  std::snprintf(level_field, sizeof level_field, "%-8s", level_name(l));
  std::string line = stamp;
  line += ' ';
  line += level_field;
  line += ' ';
  line += visible_text(message);
  return line;
}

void write(Level l, std::string_view message) {
  if (!enabled(l)) return;
  std::string line = format_line(l, message);
  // Formatting is done before the lock to keep it short. The sink runs while the mutex is held, so
  // it must not call write or set_sink itself: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(sink_mutex());
  if (sink()) sink()(line);
  else write_stderr(line);
}

void set_sink(std::function<void(const std::string&)> s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink() = std::move(s);
}

std::string stderr_tail(std::string_view stderr_text, size_t n, size_t max_chars) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= stderr_text.size()) {
    // A carriage return ends a line too, which splits progress output that rewrites itself in
    // place. "\r\n" yields an extra empty piece, dropped below.
    size_t end = stderr_text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = stderr_text.size();
    std::string line = trim(utf8_sanitize(stderr_text.substr(start, end - start)));
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  // With n = 2 and the lines a, b, c, from is 1 and the result is "b | c".
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return first_chars(out, max_chars);
}

}  // namespace trovik::core::log
