#pragma once
// A set-once flag shared between a request thread (which sets it) and a worker.
#include <atomic>
#include <memory>

namespace trovik::core {

class CancelEvent {
 public:
  void set() noexcept { flag_.store(true, std::memory_order_release); }
  bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

using CancelEventPtr = std::shared_ptr<CancelEvent>;

inline CancelEventPtr make_cancel_event() { return std::make_shared<CancelEvent>(); }

}  // namespace trovik::core
