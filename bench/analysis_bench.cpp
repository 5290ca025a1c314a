// The whole analysis of one clip (ANALYSIS_BENCH_CLIP, model from ANALYSIS_BENCH_MODEL or the
// default), with the time spent in each stage taken from the progress reports; and the
// detector's cost per frame on a 1280x720 gameplay frame. bench/analysis_bench.sh makes the
// clip, measures the decoding limit and runs these.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/log.hpp"
#include "app/services/bgmi_highlights/event_model.hpp"
#include "app/services/bgmi_highlights/kill_feed_text.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"
#include "tools/gameplay/frame_renderer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string model_path() {
  // The default model of the source tree this file belongs to.
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path();
  return env_or("ANALYSIS_BENCH_MODEL", (root / "public/models/bgmi-killfeed.onnx").string());
}

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void BM_Analysis(benchmark::State& state) {
  const std::string clip = env_or("ANALYSIS_BENCH_CLIP", "");
  if (clip.empty()) {
    state.SkipWithError("set ANALYSIS_BENCH_CLIP to a video file");
    return;
  }
  // ANALYSIS_BENCH_LOG=debug shows the engine's debug lines (how many windows the scan answered).
  if (trovik::core::log::Level level; trovik::core::log::parse_level(env_or("ANALYSIS_BENCH_LOG", "info"), level)) {
    trovik::core::log::set_level(level);
  }
  // One environment for every run, as the service keeps one for its whole life.
  trovik::services::EngineEnvironment environment;
  for (auto _ : state) {
    // Stage boundaries: the first report of the audio stage's end (0.2), the scan's end (0.54),
    // the detector (0.57) and the ranking (0.98).
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> audio_done, scan_done, model_done, verify_done;
    size_t seeds = 0;
    auto progress = [&](double fraction, const std::string& phase, const std::optional<std::string>&) {
      const auto now = Clock::now();
      if (!audio_done && fraction >= 0.2) audio_done = now;
      if (!scan_done && phase == "Candidate scan complete") scan_done = now;
      if (!model_done && phase == "Event model ready") model_done = now;
      if (phase == "Verifying temporal BGMI events") ++seeds;
      if (!verify_done && fraction >= 0.98) verify_done = now;
    };
    trovik::core::CancelEvent cancel;
    const auto read_before = environment.feed_read_totals();
    // ANALYSIS_BENCH_IGN: the player's name (others are kept apart only with one).
    const auto doc = trovik::bgmi::analyze_bgmi_video(clip, model_path(), progress, cancel, environment,
                                                      env_or("ANALYSIS_BENCH_IGN", "TrovikAce"));
    const auto end = Clock::now();
    const auto read_after = environment.feed_read_totals();
    benchmark::DoNotOptimize(doc);
    if (!audio_done || !scan_done || !model_done || !verify_done) {
      state.SkipWithError("the progress plan was incomplete");
      return;
    }
    state.counters["total_s"] = seconds(start, end);
    state.counters["audio_s"] = seconds(start, *audio_done);
    state.counters["scan_s"] = seconds(*audio_done, *scan_done);
    state.counters["model_load_s"] = seconds(*scan_done, *model_done);
    state.counters["verify_s"] = seconds(*model_done, *verify_done);
    state.counters["seeds"] = static_cast<double>(seeds);
    state.counters["per_seed_s"] = seeds ? seconds(*model_done, *verify_done) / static_cast<double>(seeds) : 0.0;
    state.counters["candidates"] = static_cast<double>(doc["candidates"].size());
    state.counters["others"] = static_cast<double>(doc["others"].size());
    // The kill-feed reading: its wall time (on the verification threads, so partly overlapping
    // other work), per candidate of the document, and its share of the whole analysis (goal: 5 %).
    const double ocr_s = read_after.seconds - read_before.seconds;
    const double listed = static_cast<double>(doc["candidates"].size() + doc["others"].size());
    state.counters["ocr_reads"] = static_cast<double>(read_after.reads - read_before.reads);
    state.counters["ocr_s"] = ocr_s;
    state.counters["ocr_per_candidate_ms"] = listed > 0 ? 1000.0 * ocr_s / listed : 0.0;
    state.counters["ocr_share_pct"] = 100.0 * ocr_s / seconds(start, end);
    if (const std::string out = env_or("ANALYSIS_BENCH_RESULT", ""); !out.empty()) {
      trovik::core::write_file_atomic(out, trovik::core::write_document(doc));
    }
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["cpu_s"] = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
BENCHMARK(BM_Analysis)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// One detector run (letterbox, inference, class maxima) on an analysis-sized frame with a
// knock on screen.
void BM_DetectorPerFrame(benchmark::State& state) {
  using namespace trovik::gameplay;
  Scenario scenario;
  scenario.events = {{1.0, Reason::knock}};
  FrameRenderer renderer(1280, 720, scenario);
  const cv::Mat frame = renderer.render(1.2);
  trovik::services::EngineEnvironment environment;
  auto session = trovik::bgmi::open_detector(model_path(), environment);
  for (auto _ : state) benchmark::DoNotOptimize(trovik::bgmi::model_scores(*session, frame));
  state.SetLabel(session->provider());
}
BENCHMARK(BM_DetectorPerFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
