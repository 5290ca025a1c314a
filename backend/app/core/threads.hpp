#pragma once
// Detached background threads with a name (Linux shows at most 15 characters).
#include <functional>
#include <string>

namespace trovik::core {

// Starts fn on a detached thread named name; the OS sees the first 15 characters.
void start_named_thread(const std::string& name, std::function<void()> fn);

}  // namespace trovik::core
