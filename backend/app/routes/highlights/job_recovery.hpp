#pragma once
// Taking jobs back after a restart.
#include <cstddef>

namespace trovik::highlights {

struct RecoveryCount {
  size_t taken_back = 0;  // finished analyses registered again
  size_t removed = 0;     // directories of analyses that never finished
  size_t skipped = 0;     // directories left alone (unreadable or sourceless analysis.json)
};

// Scans the work root once at start: every job directory (a 32-digit id) with an analysis.json
// becomes a finished job again; one without it belonged to an analysis that never finished and
// is removed. Only one service at a time does this for a work root; a second
// service sharing the work root leaves every directory alone (a lock on the directory).
RecoveryCount take_back_jobs();

}  // namespace trovik::highlights
