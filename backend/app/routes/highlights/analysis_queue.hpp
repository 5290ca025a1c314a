#pragma once
// Analyses wait their turn: at most settings().MAX_ANALYSES run at once; the others stay
// "queued", in order of submission, until a running one ends. Renders and preview frames are
// not counted here.
#include <cstddef>
#include <string>

#include "app/routes/highlights/registry.hpp"

namespace trovik::highlights {

// Starts the worker of a registered job at once when a slot is free; otherwise puts the job in
// line, says so (with its place) in its log and on the console, and shows its place as phase.
void _schedule_analysis(const std::string& job_id);
// Takes a job that waits in line out of it and ends it "cancelled" at once; nothing runs for
// it. False when the job was not waiting. The caller holds the registry lock.
bool _cancel_waiting(HighlightJob& job);
// The number of jobs waiting in line and of analyses running (for tests and logs).
std::size_t _waiting_count();
std::size_t _running_count();

}  // namespace trovik::highlights
