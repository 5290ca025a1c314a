// Timed loudness steps of a normalised montage, for montage_loudness.sh.
//
//   montage_loudness_bench SOURCE OUTPUT
//       Four 8 s clips (2-10, 14-22, 26-34, 38-46 s), cut, the source's framing, normalised
//       loudness. Prints one line: the seconds spent measuring before the render, rendering, and
//       checking (and fixing) the encoded audio after it, then the renderer's loudness log lines.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/log.hpp"
#include "app/services/montage/renderer.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::fprintf(stderr, "usage: montage_loudness_bench SOURCE OUTPUT\n");
    return 2;
  }
  std::vector<std::string> lines;
  trovik::core::log::set_sink([&](const std::string& line) {
    if (line.find("loudness") != std::string::npos || line.find("audio") != std::string::npos) lines.push_back(line);
  });
  // When each phase was first reported.
  std::optional<Clock::time_point> measuring, rendering, checking;
  auto start = Clock::now();
  trovik::montage::MontageSettings settings;
  settings.normalize_loudness = true;
  trovik::core::CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  trovik::montage::render_montage(
      argv[1], argv[2], std::vector<trovik::montage::ClipWindow>{{2.0, 10.0}, {14.0, 22.0}, {26.0, 34.0}, {38.0, 46.0}},
      [&](double, const std::string& phase, const std::optional<std::string>&) {
        auto now = Clock::now();
        if (phase == "Measuring loudness" && !measuring) measuring = now;
        if (phase.rfind("Rendering", 0) == 0 && !rendering) rendering = now;
        if ((phase == "Checking loudness" || phase == "Fixing loudness") && !checking) checking = now;
      },
      cancel, environment, settings);
  auto end = Clock::now();
  auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  Clock::time_point render_start = rendering.value_or(start);
  Clock::time_point check_start = checking.value_or(end);
  std::printf("measure %.2f s, render %.2f s, check+fix %.2f s, total %.2f s\n",
              measuring ? seconds(*measuring, render_start) : 0.0, seconds(render_start, check_start),
              seconds(check_start, end), seconds(start, end));
  for (const auto& line : lines) std::printf("  %s\n", line.c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "montage_loudness_bench: %s\n", e.what());
  return 1;
}
