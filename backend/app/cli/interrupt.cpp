/*
 * Turns the first stop signal into a cancel: the constructor starts a thread that sits in sigwait,
 * and the destructor wakes it with STOP_SIGNAL and joins it. Later signals are taken and ignored.
 */
#include "app/cli/interrupt.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace trovik::cli {

namespace {

// The watcher leaves its wait when it receives this one from the destructor.
constexpr int STOP_SIGNAL = SIGUSR1;

sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, STOP_SIGNAL);
  return set;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(const std::string&)> on_first) : on_first_(std::move(on_first)) {
  sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this, set] {
    for (;;) {
      int number = 0;
      if (sigwait(&set, &number) != 0) continue;
      if (number == STOP_SIGNAL) return;
      if (signal_.load() == 0) {
        // Stored before the event is set, so code that sees the cancel also reads a nonzero signal
        // number.
        signal_.store(number);
        cancel_->set();
        if (on_first_) on_first_(number == SIGINT ? "interrupt" : ::strsignal(number));
      }
    }
  });
}

InterruptWatch::~InterruptWatch() {
  if (watcher_.joinable()) {
    pthread_kill(watcher_.native_handle(), STOP_SIGNAL);
    watcher_.join();
  }
}

}  // namespace trovik::cli
