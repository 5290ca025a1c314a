/*
 * Turns progress updates into either one terminal line redrawn in place or plain lines written
 * when the phase or the tenth changes. start() resets the state for a task, update() moves it
 * forward and draws, message() puts a line above the bar, and finish() erases the bar. These four
 * take the mutex, so an update and a log line may come from different threads. The _locked helpers
 * and seconds_left() take no lock themselves and rely on the caller holding it.
 */
#include "app/cli/progress_display.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/core/log.hpp"
#include "app/core/text.hpp"

namespace trovik::cli {

namespace {

constexpr int BAR_CELLS = 24;

// Rounds down, so 100 shows only once the work is complete: 0.996 gives 99. Clamping first keeps a
// fraction slightly outside 0 to 1 from showing as a negative percentage or one above 100.
int percent(double fraction) { return static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0)); }

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* out, bool terminal, int width)
    : out_(out), terminal_(terminal), width_(std::max(width, 20)) {}

ProgressDisplay ProgressDisplay::for_stderr() {
  const char* term = std::getenv("TERM");
  bool terminal = ::isatty(STDERR_FILENO) == 1 && !(term && std::string(term) == "dumb");
  int width = 80;
  winsize size{};
  // The width stays 80 when the query fails or the terminal reports 0 columns.
  if (terminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width = size.ws_col;
  return ProgressDisplay(stderr, terminal, width);
}

std::string ProgressDisplay::clock_text(double seconds) {
  // Rounding to whole seconds before splitting lets the carry work: 59.6 becomes 60 and prints
  // 1:00, not 0:60.
  long total = std::lround(std::max(0.0, seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, (total / 60) % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

std::string ProgressDisplay::time_left(std::optional<double> seconds_left) {
  return seconds_left ? clock_text(*seconds_left) + " left" : "";
}

std::string ProgressDisplay::bar_line(const std::string& label, double fraction, const std::string& phase,
                                      std::optional<double> seconds_left, int width) {
  int filled = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * BAR_CELLS));
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", percent(fraction));
  std::string left = time_left(seconds_left);
  // The label is kept to a third of the line; what does not fit is cut from the phase's end.
  size_t limit = static_cast<size_t>(std::max(width, 20)) - 1;
  // With width 80 the limit is 79: the last column stays free so the line does not wrap, as a
  // carriage return cannot go back over a wrapped line. The label gets 79 / 3 = 26 characters; a
  // longer one keeps 25 and ends in "~".
  size_t label_room = std::max<size_t>(limit / 3, 8);
  std::string shown = core::char_count(label) > label_room ? core::first_chars(label, label_room - 1) + "~" : label;
  std::string line = shown + "  [" + std::string(filled, '#') + std::string(BAR_CELLS - filled, '-') + "] " + pct +
                     (left.empty() ? "" : "  " + left) + "  " + phase;
  return core::char_count(line) > limit ? core::first_chars(line, limit) : line;
}

std::string ProgressDisplay::plain_line(const std::string& label, double fraction, const std::string& phase,
                                        std::optional<double> seconds_left) {
  std::string left = time_left(seconds_left);
  return label + ": " + std::to_string(percent(fraction)) + "% " + phase + (left.empty() ? "" : " (" + left + ")");
}

std::optional<double> ProgressDisplay::seconds_left() const {
  if (fraction_ >= 1.0) return std::nullopt;
  return pace_.time_left(std::chrono::steady_clock::now());
}

void ProgressDisplay::start(const std::string& label, std::function<double(double)> share) {
  std::lock_guard<std::mutex> lock(mutex_);
  clear_locked();
  label_ = core::visible_text(label);
  phase_.clear();
  last_phase_.clear();
  fraction_ = 0.0;
  // No tenth equals -1, so the first update in plain mode prints a line even at 0%.
  last_tenth_ = -1;
  pace_ = jobs::ProgressPace();
  share_ = std::move(share);
}

void ProgressDisplay::update(double fraction, const std::string& phase, const std::optional<std::string>& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A lower fraction than one already seen is ignored, so the bar does not run backwards within a
  // task.
  fraction_ = std::max(fraction_, fraction);
  // share_ is called with the mutex held, so it must not call back into this display.
  pace_.record(share_ ? share_(fraction_) : fraction_, std::chrono::steady_clock::now());
  phase_ = core::visible_text(phase);
  if (line && !line->empty()) {
    // Clearing also resets drawn_, so the check below redraws the bar under the log line without
    // waiting out the 100 ms.
    clear_locked();
    std::fprintf(out_, "%s: %s\n", label_.c_str(), core::visible_text(*line).c_str());
  }
  if (terminal_) {
    // Redraw at most ten times a second, and at once for a new phase or a log line.
    auto now = std::chrono::steady_clock::now();
    if (!drawn_ || phase_ != last_phase_ || now - last_draw_ >= std::chrono::milliseconds(100)) {
      last_phase_ = phase_;
      last_draw_ = now;
      draw_locked();
    }
  } else {
    int tenth = percent(fraction_) / 10;
    if (phase_ != last_phase_ || tenth != last_tenth_) {
      last_phase_ = phase_;
      last_tenth_ = tenth;
      std::fprintf(out_, "%s\n", plain_line(label_, fraction_, phase_, seconds_left()).c_str());
    }
  }
  std::fflush(out_);
}

void ProgressDisplay::message(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool redraw = drawn_;
  clear_locked();
  std::fprintf(out_, "%s\n", core::visible_text(text).c_str());
  if (redraw) draw_locked();
  std::fflush(out_);
}

void ProgressDisplay::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  clear_locked();
  std::fflush(out_);
}

core::ProgressCallback ProgressDisplay::callback() {
  // Captures this, so the display must outlive every copy of the callback.
  return [this](double fraction, const std::string& phase, const std::optional<std::string>& line) {
    update(fraction, phase, line);
  };
}

void ProgressDisplay::draw_locked() {
  if (!terminal_) return;
  std::fprintf(out_, "\r\033[K%s", bar_line(label_, fraction_, phase_, seconds_left(), width_).c_str());
  drawn_ = true;
}

void ProgressDisplay::clear_locked() {
  if (terminal_ && drawn_) std::fprintf(out_, "\r\033[K");
  drawn_ = false;
}

LogThroughDisplay::LogThroughDisplay(ProgressDisplay& display) {
  core::log::set_level(core::log::Level::warning);
  // The sink keeps a reference to the display, which must therefore outlive this object.
  core::log::set_sink([&display](const std::string& line) { display.message(line); });
}

LogThroughDisplay::~LogThroughDisplay() { core::log::set_sink(nullptr); }

}  // namespace trovik::cli
