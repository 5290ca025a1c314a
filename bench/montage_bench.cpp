// Timed pieces for montage_bench.sh, which runs them beside plain ffmpeg commands.
//
//   montage_bench render SOURCE MUSIC OUTPUT
//       A 9:16 montage through render_montage: three 5 s clips (2-7, 10-15, 18-23 s), a 2 s
//       title, 400 ms crossfades, ducked music. Prints the wall seconds.
//   montage_bench preview SOURCE DIR
//       extract_candidate_frame at 10 s: the first request (median of 5) and a cached request
//       (median of 2000). Prints both in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/services/bgmi_highlights/preview_frames.hpp"
#include "app/services/montage/renderer.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

int render(const fs::path& source, const fs::path& music, const fs::path& output) {
  trovik::montage::MontageSettings settings;
  settings.aspect = "9:16";
  settings.transition = "crossfade";
  settings.transition_ms = 400;
  settings.title_text = "Top plays";
  settings.title_seconds = 2.0;
  settings.music_path = music;
  trovik::core::CancelEvent cancel;
  trovik::services::EngineEnvironment environment;
  auto start = Clock::now();
  trovik::montage::render_montage(source, output, std::vector<trovik::montage::ClipWindow>{{2.0, 7.0}, {10.0, 15.0}, {18.0, 23.0}}, nullptr, cancel,
                                  environment, settings);
  std::printf("%.3f\n", seconds_since(start));
  return 0;
}

int preview(const fs::path& source, const fs::path& dir) {
  fs::path frame = dir / "frame-0000010000.jpg";
  std::vector<double> first, cached;
  for (int i = 0; i < 5; ++i) {
    fs::remove(frame);
    auto start = Clock::now();
    trovik::bgmi::extract_candidate_frame(source, 10.0, frame);
    first.push_back(seconds_since(start));
  }
  for (int i = 0; i < 2000; ++i) {
    auto start = Clock::now();
    trovik::bgmi::extract_candidate_frame(source, 10.0, frame);
    cached.push_back(seconds_since(start));
  }
  std::printf("%.1f %.4f\n", median(first) * 1000.0, median(cached) * 1000.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "render") return render(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "preview") return preview(args[1], args[2]);
  std::fprintf(stderr, "usage: montage_bench render SOURCE MUSIC OUTPUT | preview SOURCE DIR\n");
  return 2;
} catch (const std::exception& e) {
  std::fprintf(stderr, "montage_bench: %s\n", e.what());
  return 1;
}
