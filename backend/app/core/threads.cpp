#include "app/core/threads.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace trovik::core {
namespace {
thread_local std::string g_thread_name;
}

void start_named_thread(const std::string& name, std::function<void()> fn) {
  std::thread t([name, fn = std::move(fn)] {
    g_thread_name = name;
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    fn();
  });
  t.detach();
}

const std::string& current_thread_name() { return g_thread_name; }

unsigned long current_thread_id() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

}  // namespace trovik::core
