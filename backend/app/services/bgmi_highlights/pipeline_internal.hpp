#pragma once
// How the pipeline spreads its work, for the engine's own files and its tests.
#include <cstddef>

namespace trovik::bgmi {

// Seed windows are verified on this many threads at once (one per core, at most this many); the
// outcomes are still taken in seed order.
inline constexpr size_t MAX_VERIFICATION_WORKERS = 4;
size_t _verification_workers();

// Whether seed windows that the coarse scan's frames can answer are verified from them during the
// scan (on by default; the second function is for tests, which turn it off to compare with windows
// decoded one by one).
bool _scan_window_reuse_enabled();
void _set_scan_window_reuse(bool enabled);

}  // namespace trovik::bgmi
