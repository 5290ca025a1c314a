// The renderer at scale: wall time and peak memory of render_montage against the one ffmpeg
// command that makes the same montage in a single pass, and the draft reel's wall time.
//
//   montage_scale_bench pair SOURCE OUTDIR CLIPS CLIP_SECONDS RUNS [ASPECT]
//       CLIPS crossfaded (250 ms) clips of CLIP_SECONDS from SOURCE, libx264 medium CRF 18. Each
//       run renders through render_montage, then runs alone the one-pass command the renderer
//       would run for the whole montage (its own _render_command and output arguments); the
//       first of the pair alternates. Prints wall seconds and peak RSS of each (the largest
//       process of the render: the bench's own child and every ffmpeg under it), and the
//       median of the paired wall ratios.
//   montage_scale_bench draft SOURCE OUTDIR
//       A 30 s draft reel: six 5.4 s clips, 9:16-stack, 400 ms crossfades, a 2 s title. Prints
//       the wall seconds (median of 3).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/montage/encoder_ladder_internal.hpp"
#include "app/services/montage/renderer.hpp"
#include "app/services/montage/renderer_internal.hpp"
#include "app/services/montage/settings_internal.hpp"

namespace fs = std::filesystem;
namespace montage = trovik::montage;
using Clock = std::chrono::steady_clock;

namespace {

struct Measured {
  double seconds = 0.0;
  double peak_mb = 0.0;
  int status = 0;
};

// Runs `work` in a child process: its wall time and the peak RSS of the child and everything
// it waited for (the kernel keeps the largest of them).
Measured in_child(const std::function<int()>& work) {
  // What the parent printed must not be printed again by the child's exit.
  std::fflush(nullptr);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "montage_scale_bench: %s\n", e.what());
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Measured m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

std::vector<std::pair<double, double>> spread_clips(int count, double seconds, double source_seconds) {
  std::vector<std::pair<double, double>> clips;
  double step = std::max(seconds + 0.2, (source_seconds - seconds - 1.0) / std::max(1, count));
  for (int k = 0; k < count; ++k) clips.emplace_back(0.5 + k * step, 0.5 + k * step + seconds);
  return clips;
}

int pair(const fs::path& source, const fs::path& out, int count, double seconds, int runs, const std::string& aspect) {
  fs::create_directories(out);
  montage::MontageSettings settings;
  settings.aspect = aspect;
  settings.transition = "crossfade";
  settings.transition_ms = 250;
  montage::SourceStreams streams = montage::_source_streams(source.string());
  montage::Geometry geometry = montage::_source_geometry(source);
  auto clips = spread_clips(count, seconds, streams.video_seconds.value_or(60.0));

  // The one-pass command, as the renderer builds it for the whole montage with libx264.
  const montage::MontagePlan planned = montage::plan_montage(
      clips, settings, montage::SourceFacts{geometry.width, geometry.height, geometry.fps, streams.video_seconds,
                                            streams.has_audio});
  const montage::MontageCommands planner(planned, source.string());
  const montage::RenderPlan& plan = planned.parts;
  std::vector<std::string> one_pass = planner._render_command(plan, "libx264", std::nullopt, "");
  std::vector<std::string> tail = planner._output_args(true, "libx264");
  one_pass.insert(one_pass.end(), tail.begin(), tail.end());
  one_pass.push_back((out / "one-pass.mp4").string());

  auto render = [&] {
    return in_child([&] {
      trovik::core::CancelEvent cancel;
      trovik::services::EngineEnvironment environment;
      montage::render_montage(source, out / "render.mp4", clips, nullptr, cancel, environment, settings);
      return 0;
    });
  };
  auto direct = [&] {
    return in_child([&] {
      auto result = trovik::core::Subprocess::run(one_pass);
      if (result.exit_code != 0) std::fprintf(stderr, "one-pass command failed: %s\n", result.err.c_str());
      return result.exit_code;
    });
  };
  std::printf("%d crossfaded clips of %.1f s, %s, %dx%d -> %dx%d, %.2f s of montage, %zu batch(es)\n", count, seconds,
              aspect.c_str(), geometry.width, geometry.height, planned.output.width, planned.output.height, plan.total,
              planned.batches.size());
  std::vector<double> ratios, render_walls, direct_walls, render_peaks, direct_peaks;
  for (int run = 0; run < runs; ++run) {
    Measured r, d;
    if (run % 2 == 0) {
      r = render();
      d = direct();
    } else {
      d = direct();
      r = render();
    }
    if (r.status != 0 || d.status != 0) {
      std::fprintf(stderr, "run %d failed: render %d, one pass %d\n", run + 1, r.status, d.status);
      return 1;
    }
    std::printf("  run %d: render_montage %.2f s, peak %.0f MB; one-pass command %.2f s, peak %.0f MB; ratio %.3f\n",
                run + 1, r.seconds, r.peak_mb, d.seconds, d.peak_mb, r.seconds / d.seconds);
    std::fflush(stdout);
    ratios.push_back(r.seconds / d.seconds);
    render_walls.push_back(r.seconds);
    direct_walls.push_back(d.seconds);
    render_peaks.push_back(r.peak_mb);
    direct_peaks.push_back(d.peak_mb);
  }
  std::printf("  median: render_montage %.2f s, peak %.0f MB; one-pass %.2f s, peak %.0f MB; paired ratio %.3f\n",
              median(render_walls), median(render_peaks), median(direct_walls), median(direct_peaks),
              median(ratios));
  return 0;
}

int draft(const fs::path& source, const fs::path& out) {
  fs::create_directories(out);
  montage::MontageSettings settings;
  settings.draft = true;
  settings.aspect = "9:16-stack";
  settings.transition = "crossfade";
  settings.transition_ms = 400;
  settings.title_text = "Top plays";
  settings.title_seconds = 2.0;
  // Six clips of 5.4 s and the title, less seven blends of 0.4 s: 32.8 - 2.8 = 30 s.
  std::vector<std::pair<double, double>> clips;
  for (int k = 0; k < 6; ++k) clips.emplace_back(2.0 + k * 7.0, 2.0 + k * 7.0 + 5.4);
  std::vector<double> walls;
  for (int run = 0; run < 3; ++run) {
    Measured m = in_child([&] {
      trovik::core::CancelEvent cancel;
      trovik::services::EngineEnvironment environment;
      montage::render_montage(source, out / "reel-draft.mp4", clips, nullptr, cancel, environment, settings);
      return 0;
    });
    if (m.status != 0) return 1;
    std::printf("  run %d: %.2f s, peak %.0f MB\n", run + 1, m.seconds, m.peak_mb);
    walls.push_back(m.seconds);
  }
  std::printf("  draft reel (30 s, 9:16-stack, crossfades, title) median %.2f s (goal <= 9 s)\n", median(walls));
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 6 || args.size() == 7) && args[0] == "pair")
    return pair(args[1], args[2], std::stoi(args[3]), std::stod(args[4]), std::stoi(args[5]),
                args.size() == 7 ? args[6] : "source");
  if (args.size() == 3 && args[0] == "draft") return draft(args[1], args[2]);
  std::fprintf(stderr,
               "usage: montage_scale_bench pair SOURCE OUTDIR CLIPS CLIP_SECONDS RUNS [ASPECT] | draft SOURCE OUTDIR\n");
  return 2;
} catch (const std::exception& e) {
  std::fprintf(stderr, "montage_scale_bench: %s\n", e.what());
  return 1;
}
