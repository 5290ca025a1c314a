/*
 * Turns the phase text of an analysis into the line a player reads. A phase is looked up in a
 * fixed table first, then tried as a queue position, whose number changes and so cannot be in the
 * table; whatever is left gets a general line.
 */
#include "app/jobs/steps.hpp"

#include <utility>

namespace trovik::jobs {

namespace {

// Every phase an analysis reports (the worker's own and the engine's), in the order they come.
constexpr std::pair<std::string_view, std::string_view> STEPS[] = {
    {"Source ready", "Getting your recording ready"},
    {"Starting BGMI scan", "Getting your recording ready"},
    {"Preparing video", "Opening your recording"},
    {"Extracting audio", "Listening for gunfire"},
    {"Audio ready", "Listening for gunfire"},
    {"Audio unavailable", "No sound in this recording: looking at the picture only"},
    {"Scanning BGMI regions", "Watching the match for your kill messages"},
    {"Candidate scan complete", "Getting ready to check each possible kill"},
    {"Event model ready", "Checking each possible kill"},
    {"Verifying temporal BGMI events", "Checking each possible kill"},
    {"Ranking visual event candidates", "Putting your kills in order"},
    {"Making preview frames", "Taking a picture of each kill"},
    {"Analysis complete", "Your kills are ready"},
    {"Restored from the last review", "Your kills are ready"},
    {"Analysis failed", "The analysis stopped"},
    {"Cancelled", "The analysis was cancelled"},
};

constexpr std::string_view QUEUED = "Queued: number ";

}  // namespace

std::string analysis_step(std::string_view phase) {
  for (const auto& [known, step] : STEPS) {
    // The match is exact, including case, so a phase reworded where it is reported must be
    // reworded in the table too, or it falls through to the general line.
    if (phase == known) return std::string(step);
  }
  // "Queued: number N in line"
  if (phase.substr(0, QUEUED.size()) == QUEUED) {
    // From "Queued: number 3 in line" the rest is "3 in line", cut at the first space to "3".
    // Without a space, find() gives npos and the whole rest is used.
    const std::string_view rest = phase.substr(QUEUED.size());
    return "Waiting its turn (number " + std::string(rest.substr(0, rest.find(' '))) + " in line)";
  }
  return "Finding your kills";
}

}  // namespace trovik::jobs
