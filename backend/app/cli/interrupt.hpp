#pragma once
// Ctrl-C and termination as a cancel event: SIGINT, SIGTERM and SIGHUP are blocked in every
// thread of the process and a watcher thread takes them, sets the event and says so once. The
// engines then stop their children and return, and the command ends cleanly.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "app/core/cancel.hpp"

namespace trovik::cli {

class InterruptWatch {
 public:
  // Must be made before any other thread starts, so that every thread inherits the mask.
  // on_first is called (on the watcher thread) with the signal's name when the first one
  // arrives.
  explicit InterruptWatch(std::function<void(const std::string&)> on_first);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  const core::CancelEventPtr& cancel() const { return cancel_; }
  bool interrupted() const { return cancel_->is_set(); }
  // The signal that stopped the command (0 when none came): the exit status is 128 + it.
  int signal_number() const { return signal_.load(); }

 private:
  core::CancelEventPtr cancel_ = core::make_cancel_event();
  std::function<void(const std::string&)> on_first_;
  std::thread watcher_;
  std::atomic<int> signal_{0};
};

}  // namespace trovik::cli
