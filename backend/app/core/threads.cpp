/*
 * Runs a callable on a detached thread that names itself first; fn must not throw, as that ends
 * the process.
 */
#include "app/core/threads.hpp"

#include <pthread.h>

#include <thread>

namespace trovik::core {

void start_named_thread(const std::string& name, std::function<void()> fn) {
  std::thread t([name, fn = std::move(fn)] {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    fn();
  });
  t.detach();
}

}  // namespace trovik::core
