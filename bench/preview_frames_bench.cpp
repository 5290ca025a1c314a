// Preview stills on a generated 1080p30 H.264 recording with a keyframe every 2 s: the
// in-process decoder against the ffmpeg child it replaces, a card's 8-tile strip, the cards of
// 20 candidates made when an analysis ends, and the memory of ten jobs' decoders.
//
//   preview_frames_bench [SOURCE] [SECONDS]
//
// SOURCE is made with ffmpeg when it does not exist (default /tmp/trovik-preview-bench.mp4,
// SECONDS long, default 300). Prints figures; asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/preview_decoder.hpp"
#include "app/services/bgmi_highlights/preview_frames.hpp"

namespace fs = std::filesystem;
namespace bgmi = trovik::bgmi;
using Clock = std::chrono::steady_clock;

namespace {

// Generous: the figures are wanted even on a loaded machine.
const bgmi::FrameOptions SLOW_OK{.time_limit = std::chrono::minutes(5)};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0.0;
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path source = argc > 1 ? argv[1] : "/tmp/trovik-preview-bench.mp4";
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 300;
  if (!fs::exists(source)) {
    std::printf("making %s (%d s of 1080p30 H.264, keyframe every 2 s)...\n", source.c_str(), seconds);
    auto made = trovik::core::Subprocess::run(
        {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
         "testsrc2=s=1920x1080:r=30:d=" + std::to_string(seconds), "-c:v", "libx264", "-preset", "superfast", "-g",
         "60", "-keyint_min", "60", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-b:v", "12M", "-y", source.string()});
    if (made.exit_code != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", made.err.c_str());
      return 1;
    }
  }
  const fs::path out = fs::temp_directory_path() / ("trovik-preview-bench-" + std::to_string(::getpid()));
  fs::create_directories(out);
  std::mt19937 random(42);
  std::uniform_real_distribution<double> anywhere(0.0, seconds - 1.0);
  const long rss_start = status_kb("VmRSS");

  // Uncached stills at random times: the job's decoder stays open between requests, as in the
  // service; the child starts ffmpeg for each.
  const int N = 30;
  std::vector<double> times;
  for (int i = 0; i < N; ++i) times.push_back(std::round(anywhere(random) * 1000.0) / 1000.0);
  std::vector<double> ours, child;
  {
    bgmi::PreviewDecoders decoders;
    for (int i = 0; i < N; ++i) {
      auto start = Clock::now();
      bgmi::make_preview_frames(decoders, "job", source, {{times[i], out / ("ours-" + std::to_string(i) + ".jpg")}},
                                  SLOW_OK);
      ours.push_back(ms_since(start));
      start = Clock::now();
      bgmi::extract_candidate_frame(source, times[i], out / ("child-" + std::to_string(i) + ".jpg"), SLOW_OK);
      child.push_back(ms_since(start));
    }
    auto c = decoders.counters();
    std::printf("random uncached stills (%d, 1600 wide): in-process p50 %.0f ms, p95 %.0f ms (first, with the open: "
                "%.0f ms; %llu seeks, %llu decoded on) | ffmpeg child p50 %.0f ms, p95 %.0f ms\n",
                N, percentile(ours, 0.5), percentile(ours, 0.95), ours[0], static_cast<unsigned long long>(c.seeks),
                static_cast<unsigned long long>(c.continued), percentile(child, 0.5), percentile(child, 0.95));
  }

  // A card's strip: 8 tiles from -10 to +4 s around a moment, by a decoder already open for the
  // job (the card's still was just served) and by a fresh one.
  {
    std::vector<double> strip_ms, cold_ms;
    for (int i = 0; i < 5; ++i) {
      double moment = 15.0 + anywhere(random) * 0.9;
      std::vector<double> tiles;
      for (int k = 0; k < 8; ++k) tiles.push_back(std::round((moment - 10.0 + k * 14.0 / 7.0) * 1000.0) / 1000.0);
      bgmi::PreviewDecoders decoders;
      auto start = Clock::now();
      bgmi::make_preview_strip(decoders, "job", source, tiles, out, SLOW_OK);
      cold_ms.push_back(ms_since(start));
      bgmi::make_preview_frames(decoders, "job", source, {{moment, out / ("card-" + std::to_string(i) + ".jpg")}},
                                  SLOW_OK);
      start = Clock::now();
      bgmi::make_preview_strip(decoders, "job", source, tiles, out, SLOW_OK);
      strip_ms.push_back(ms_since(start));
    }
    std::printf("8-tile strip (-10..+4 s): to the last tile p50 %.0f ms, max %.0f ms with the job's decoder open; "
                "p50 %.0f ms with a decoder opened for it\n",
                percentile(strip_ms, 0.5), *std::max_element(strip_ms.begin(), strip_ms.end()),
                percentile(cold_ms, 0.5));
  }

  // The cards when an analysis ends: 20 candidates spread over the recording, one call.
  {
    std::vector<bgmi::PreviewFrame> cards;
    for (int i = 0; i < 20; ++i) {
      double t = std::round((5.0 + (seconds - 10.0) * i / 19.0 + anywhere(random) / seconds) * 1000.0) / 1000.0;
      cards.push_back({t, out / "cards" / ("frame-" + std::to_string(i) + ".jpg")});
    }
    bgmi::PreviewDecoders decoders;
    auto start = Clock::now();
    bgmi::make_preview_frames(decoders, "job", source, cards, SLOW_OK);
    double in_process = ms_since(start);
    start = Clock::now();
    for (std::size_t i = 0; i < cards.size(); ++i)
      bgmi::extract_candidate_frame(source, cards[i].time, out / "cards-child" / ("frame-" + std::to_string(i) + ".jpg"),
                                    SLOW_OK);
    std::printf("20 cards over %d s: %.0f ms in-process (one decoder, opened for them) | %.0f ms by ffmpeg children\n",
                seconds, in_process, ms_since(start));
  }

  // Ten jobs asking for stills at once on 4 threads (the service's frame workers), with the
  // service's bounds (2 decoders per job, 8 in all).
  {
    bgmi::PreviewDecoders decoders;
    const long before = status_kb("VmHWM");
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937 mine(static_cast<unsigned>(w));
        for (int i = 0; i < 15; ++i) {
          int job = (w * 15 + i) % 10;
          double t = std::round(anywhere(mine) * 1000.0) / 1000.0;
          bgmi::make_preview_frames(decoders, "job-" + std::to_string(job), source,
                                    {{t, out / ("ten-" + std::to_string(w) + "-" + std::to_string(i) + ".jpg")}}, SLOW_OK);
        }
      });
    }
    for (auto& t : threads) t.join();
    std::printf("ten jobs, 60 stills on 4 threads: peak RSS %ld MB (%ld MB before them, %ld MB at the start), %zu "
                "decoders open after (bound 8)\n",
                status_kb("VmHWM") / 1024, before / 1024, rss_start / 1024, decoders.open_count());
  }
  fs::remove_all(out);
  return 0;
}
