#pragma once
// What an analysis is doing, as a player reads it. The phase and the log stay the engineers'
// words (the desktop front-end reads them); the step is the line a page shows.
#include <string>
#include <string_view>

namespace trovik::jobs {

// The player's line for an analysis phase; a phase the table does not know gets a general line.
std::string analysis_step(std::string_view phase);

}  // namespace trovik::jobs
