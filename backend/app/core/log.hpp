#pragma once
// The service's console log: one line per event on standard error, with a level.
//
//   13:40:01.207 INFO     GET /api/highlights/{id} 200 0.4 ms
//
// Lines are written whole (one write per line, under a lock), so lines of different threads
// never mix. Never pass a token, a query string or a request body to the log.
#include <functional>
#include <string>
#include <string_view>

namespace trovik::core::log {

enum class Level { debug = 0, info = 1, warning = 2, error = 3 };

// Lines below this level are dropped. The default is info.
void set_level(Level level);
Level level();
bool enabled(Level level);

// "error", "warning", "info" or "debug" (case-insensitive; "warn" too). False for anything else.
bool parse_level(std::string_view text, Level& level);
const char* level_name(Level level);  // "DEBUG", "INFO", "WARNING", "ERROR"

void write(Level level, std::string_view message);
inline void debug(std::string_view message) { write(Level::debug, message); }
inline void info(std::string_view message) { write(Level::info, message); }
inline void warning(std::string_view message) { write(Level::warning, message); }
inline void error(std::string_view message) { write(Level::error, message); }

// Formats one line (without the newline) as it is written: local time with milliseconds, the
// level padded to 8 characters, the message with control characters made visible.
std::string format_line(Level level, std::string_view message);

// Where lines go (default: standard error). Tests capture lines with this; an empty function
// restores the default. The sink receives the formatted line without its newline.
void set_sink(std::function<void(const std::string& line)> sink);

// The last n lines of a child's standard error, each trimmed, empty lines dropped, joined with
// " | " and cut to max_chars characters: what a log line says about a failed ffmpeg.
std::string stderr_tail(std::string_view stderr_text, size_t n = 3, size_t max_chars = 400);

}  // namespace trovik::core::log
