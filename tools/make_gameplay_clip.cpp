// Renders a synthetic BGMI gameplay clip and its ground truth (OUTPUT's stem + ".truth.json").
#include <cstdio>
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/core/numbers.hpp"
#include "tools/gameplay/command_line.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using namespace trovik::gameplay;

// Parses the arguments into a scenario, renders it, then prints paths, counts and timings to
// stdout. All three stages share one try block, so an exception at any of them skips the rest. The
// exit status is 0 for success or requested help, 2 for bad usage and 1 for other standard
// exceptions.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The empty test comes first so that args[0] is not read from an empty vector. Help counts only
  // as the first argument.
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::fputs(CLIP_USAGE, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  try {
    auto [output, options, scenario] = parse_clip_command(args);
    auto result = make_gameplay_clip(output, options, scenario);
    // The floor avoids dividing by zero; 300 frames in 2.5 s gives 120.
    double fps_made = result.frames / std::max(result.total_seconds, 1e-9);
    std::cout << "clip: " << result.clip.string() << "\n"
              << "truth: " << result.truth.string() << "\n"
              << "frames: " << result.frames << " (" << scenario.events.size() << " events, "
              << scenario.distractors.size() << " distractors, " << scenario.others.size()
              << " other kills)\n"
              << "drawing: " << trovik::core::format_fixed(result.render_seconds, 3) << " s ("
              << trovik::core::format_fixed(
                     1000.0 * result.render_seconds / std::max(result.frames, 1), 3)
              << " ms per frame)\n"
              << "total: " << trovik::core::format_fixed(result.total_seconds, 3) << " s ("
              << trovik::core::format_fixed(fps_made, 1) << " frames per second)\n";
    return 0;
  } catch (const std::invalid_argument& e) {
    // This handler must stay ahead of std::exception, its base class, or usage errors would return
    // 1 without the usage text.
    std::cerr << "make_gameplay_clip: " << e.what() << "\n\n" << CLIP_USAGE;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "make_gameplay_clip: " << e.what() << "\n";
    return 1;
  }
}
