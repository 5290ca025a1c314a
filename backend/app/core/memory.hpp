#pragma once
// Returning memory to the system between long pieces of work.

namespace trovik::core {

// Hands the allocator's free pages back to the system (every arena, not only the top of the
// heap). A finished analysis leaves tens of megabytes of freed frame buffers in the arenas of the
// threads that decoded them; without this the process keeps them resident, and each analysis on a
// new thread adds its own. Cheap (a few milliseconds); call it when a job has ended, never per frame.
void release_free_memory() noexcept;

}  // namespace trovik::core
