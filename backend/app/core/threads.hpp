#pragma once
// Detached background threads with a logical name (Linux shows at most 15 characters).
#include <functional>
#include <string>

namespace trovik::core {

// Starts fn on a detached thread named name; the OS sees the first 15 characters.
void start_named_thread(const std::string& name, std::function<void()> fn);
// The logical name of the calling thread ("" for threads not started here).
const std::string& current_thread_name();
// A numeric identifier of the calling thread, distinct among live threads.
unsigned long current_thread_id();

}  // namespace trovik::core
