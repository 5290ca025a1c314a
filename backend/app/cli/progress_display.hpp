#pragma once
// Progress of a long task on standard error: on a terminal, one bar redrawn in place with the
// phase and the time left; otherwise plain lines, one per phase and per tenth of the way, so
// logs of batch runs stay readable. Log lines of the task are printed as lines of their own.
// Every text is shown with its control characters escaped (core::visible_text): a file name
// holding a newline or an escape sequence neither breaks a line nor drives the terminal.
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/progress.hpp"
#include "app/jobs/progress_pace.hpp"

namespace trovik::cli {

class ProgressDisplay {
 public:
  // terminal: draw a bar (width in columns); otherwise write plain lines.
  ProgressDisplay(std::FILE* out, bool terminal, int width);
  // For standard error: a bar when it is a terminal (and TERM is not "dumb").
  static ProgressDisplay for_stderr();

  // A new task: resets the clock; label prefixes its lines ("[2/5] clip.mp4"). The time left is
  // told as the service tells it (jobs::ProgressPace), over `share` of the progress when given
  // (jobs::analysis_share for an analysis).
  void start(const std::string& label, std::function<double(double)> share = {});
  void update(double fraction, const std::string& phase, const std::optional<std::string>& line);
  // A line of its own (the bar is cleared and drawn again below it).
  void message(const std::string& text);
  // Clears the bar of the current task.
  void finish();
  // A callback bound to this display (safe to call from any thread).
  core::ProgressCallback callback();
  bool terminal() const { return terminal_; }

  // "1:23 left" for seconds left; empty when they cannot be told yet.
  static std::string time_left(std::optional<double> seconds_left);
  // "m:ss", or "h:mm:ss" from an hour on.
  static std::string clock_text(double seconds);
  // The bar line of a state, at most width columns (counted in characters).
  static std::string bar_line(const std::string& label, double fraction, const std::string& phase,
                              std::optional<double> seconds_left, int width);
  // The plain line of a state.
  static std::string plain_line(const std::string& label, double fraction, const std::string& phase,
                                std::optional<double> seconds_left);

 private:
  void draw_locked();
  void clear_locked();
  std::optional<double> seconds_left() const;

  std::FILE* out_;
  bool terminal_;
  int width_;
  std::mutex mutex_;
  std::string label_;
  std::string phase_;
  double fraction_ = 0.0;
  int last_tenth_ = -1;
  std::string last_phase_;
  bool drawn_ = false;
  jobs::ProgressPace pace_;
  std::function<double(double)> share_;
  std::chrono::steady_clock::time_point last_draw_{};
};

// While it lives, the service's console log (warnings and errors only) goes through the display,
// so a library's line never cuts a bar in half.
class LogThroughDisplay {
 public:
  explicit LogThroughDisplay(ProgressDisplay& display);
  ~LogThroughDisplay();
  LogThroughDisplay(const LogThroughDisplay&) = delete;
  LogThroughDisplay& operator=(const LogThroughDisplay&) = delete;
};

}  // namespace trovik::cli
