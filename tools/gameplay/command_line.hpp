#pragma once
// The generator's command line: options and scenario from the arguments.
#include <string>
#include <vector>

#include "tools/gameplay/gameplay_clip.hpp"

namespace trovik::gameplay {

extern const char* const CLIP_USAGE;

struct ClipCommand {
  std::string output;
  ClipOptions options;
  Scenario scenario;
};

// Reads the arguments after the program name. Throws std::invalid_argument naming the bad
// argument.
ClipCommand parse_clip_command(const std::vector<std::string>& args);

}  // namespace trovik::gameplay
