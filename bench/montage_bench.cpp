// Whole-run figures for the montage renderer and the preview frames (run by montage_bench.sh).
//
// Render: a three-clip 9:16 montage of a 1080p source with a title card, crossfades and music,
// timed through render_montage, against the very same ffmpeg passes run directly one after the
// other (recorded once through a logging ffmpeg wrapper). The difference is what the renderer
// itself adds: probing, bookkeeping, progress reading and file handling.
// Preview: extract_candidate_frame on the same source, first request and cached request.
//
// Usage: montage_bench --out DIR --wrapper FAKE_FFMPEG --ffmpeg REAL_FFMPEG [--runs N]
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/subprocess.hpp"
#include "app/services/bgmi_highlights/preview_frames.hpp"
#include "app/services/montage/renderer.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using trovik::core::Subprocess;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds (user + system) of this process and its reaped children so far.
double cpu_seconds() {
  double total = 0.0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  }
  return total;
}

struct Timing {
  double wall;
  double cpu;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "error"});
  auto r = Subprocess::run(args);
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

std::vector<std::vector<std::string>> read_log(const fs::path& log) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> args = {"ffmpeg"};
    std::stringstream fields(line);
    for (std::string a; std::getline(fields, a, '\t');) args.push_back(a);
    calls.push_back(args);
  }
  return calls;
}

struct Options {
  fs::path out;
  fs::path wrapper;
  std::string real_ffmpeg;
  int runs = 3;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--out") o.out = argv[i + 1];
    else if (key == "--wrapper") o.wrapper = argv[i + 1];
    else if (key == "--ffmpeg") o.real_ffmpeg = argv[i + 1];
    else if (key == "--runs") o.runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (o.out.empty() || o.wrapper.empty() || o.real_ffmpeg.empty())
    throw std::runtime_error("usage: montage_bench --out DIR --wrapper FAKE_FFMPEG --ffmpeg REAL_FFMPEG [--runs N]");
  return o;
}

}  // namespace

int main(int argc, char** argv) try {
  Options opt = parse(argc, argv);
  fs::create_directories(opt.out);
  fs::path source = opt.out / "source-1080p.mp4";
  fs::path music = opt.out / "music.m4a";
  if (!fs::exists(source))
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=20", "-f", "lavfi", "-i",
            "sine=frequency=300:sample_rate=48000", "-shortest", "-c:v", "libx264", "-preset", "veryfast",
            "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac", source.string()});
  if (!fs::exists(music))
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=6", "-c:a", "aac", music.string()});

  trovik::montage::MontageSettings settings;
  settings.aspect = "9:16";
  settings.transition = "crossfade";
  settings.transition_ms = 500;
  settings.title_text = "Top plays";
  settings.title_seconds = 2.0;
  settings.music_path = music;
  const std::vector<std::pair<double, double>> clips = {{2.0, 5.0}, {8.0, 11.0}, {14.0, 17.0}};
  fs::path render_dir = opt.out / "render";
  fs::create_directories(render_dir);
  fs::path output = render_dir / "bench-montage.mp4";
  trovik::core::CancelEvent cancel;

  // Record the passes once through the logging wrapper.
  fs::path wrapper_dir = opt.out / "wrapper-bin";
  fs::path log = opt.out / "passes.log";
  fs::create_directories(wrapper_dir);
  fs::remove(wrapper_dir / "ffmpeg");
  fs::create_symlink(fs::absolute(opt.wrapper), wrapper_dir / "ffmpeg");
  fs::remove(log);
  std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (wrapper_dir.string() + ":" + old_path).c_str(), 1);
  ::setenv("TROVIK_FAKE_MONTAGE_LOG", log.c_str(), 1);
  ::setenv("TROVIK_FAKE_MONTAGE_EXEC", opt.real_ffmpeg.c_str(), 1);
  trovik::montage::render_montage(source, output, clips, nullptr, cancel, settings);
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("TROVIK_FAKE_MONTAGE_LOG");
  ::unsetenv("TROVIK_FAKE_MONTAGE_EXEC");
  auto passes = read_log(log);
  fs::path title_text = render_dir / ".bench-montage.title.txt";

  auto direct = [&] {
    auto start = Clock::now();
    double cpu = cpu_seconds();
    fs::path last;
    for (const auto& command : passes) {
      if (command.back() == (render_dir / ".bench-montage.title.mp4").string()) {
        std::ofstream(title_text, std::ios::binary) << settings.title_text;
      }
      Subprocess child(command);
      child.read_all();
      child.close_stdout();
      child.stderr_text();
      if (child.wait() == 0) last = command.back();
    }
    fs::rename(last, output);
    Timing elapsed{seconds_since(start), cpu_seconds() - cpu};
    for (const auto& entry : fs::directory_iterator(render_dir))
      if (entry.path().filename().string().rfind(".bench-montage.", 0) == 0) fs::remove(entry.path());
    return elapsed;
  };
  auto rendered = [&] {
    auto start = Clock::now();
    double cpu = cpu_seconds();
    trovik::montage::render_montage(source, output, clips, nullptr, cancel, settings);
    return Timing{seconds_since(start), cpu_seconds() - cpu};
  };

  std::vector<double> render_times, direct_times, render_cpu, direct_cpu;
  for (int run = 0; run < opt.runs; ++run) {  // interleaved, so machine load hits both alike
    Timing a = rendered();
    Timing b = direct();
    render_times.push_back(a.wall);
    direct_times.push_back(b.wall);
    render_cpu.push_back(a.cpu);
    direct_cpu.push_back(b.cpu);
    std::printf("  run %d: render_montage %.3f s (cpu %.3f s), direct passes %.3f s (cpu %.3f s)\n", run + 1,
                a.wall, a.cpu, b.wall, b.cpu);
    std::fflush(stdout);
  }
  double r = median(render_times), d = median(direct_times);
  double rc = median(render_cpu), dc = median(direct_cpu);
  // Load from other work drifts during a run; the ratio within each interleaved pair is steadier.
  std::vector<double> paired;
  for (size_t i = 0; i < render_times.size(); ++i) paired.push_back(render_times[i] / direct_times[i] - 1.0);
  std::printf("montage 9:16, 3 clips x 3 s, title 2 s, crossfade 500 ms, music; %zu ffmpeg passes "
              "(failed attempts included)\n",
              passes.size());
  std::printf("  render_montage median  %.3f s\n  direct passes median   %.3f s\n  overhead               %+.2f %% "
              "(goal <= 5 %%)\n",
              r, d, (r - d) / d * 100.0);
  std::printf("  paired overhead median %+.2f %%\n", median(paired) * 100.0);
  std::printf("  cpu: render_montage    %.3f s\n  cpu: direct passes     %.3f s\n  cpu overhead           %+.2f %%\n",
              rc, dc, (rc - dc) / dc * 100.0);

  // The renderer's own extra child work: the source probes made at construction.
  std::vector<double> probes;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    trovik::montage::_source_has_audio(source);
    trovik::montage::_source_geometry(source);
    probes.push_back(seconds_since(start));
  }
  std::printf("  source probes median   %.3f s (%.2f %% of the direct passes)\n", median(probes),
              median(probes) / d * 100.0);

  // Preview frames of the 1080p source.
  fs::path frames = opt.out / "frames";
  fs::path frame = frames / "frame-0000010000.jpg";
  std::vector<double> first, cached;
  for (int i = 0; i < std::max(5, opt.runs); ++i) {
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
  std::printf("preview frame, 1080p source, t = 10 s\n  first request median   %.1f ms (%zu runs)\n"
              "  cached request median  %.4f ms (2000 calls; goal < 2 ms)\n",
              median(first) * 1000.0, first.size(), median(cached) * 1000.0);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "montage_bench: %s\n", e.what());
  return 1;
}
