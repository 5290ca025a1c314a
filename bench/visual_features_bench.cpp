// Cost of the per-frame display measurements on 1280x720 frames, one thread.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "app/services/bgmi_highlights/hud_features.hpp"
#include "app/services/bgmi_highlights/icon_detector_internal.hpp"

namespace {

using namespace trovik::bgmi;

// A gameplay-like frame: a blurred, noisy landscape with the display drawn over it (kill feed
// with a dark banner, knock icon, damage numbers, a tracer, the corner buttons).
cv::Mat gameplay_frame(int seed) {
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::RNG rng(static_cast<uint64_t>(seed));
  cv::Mat coarse(45, 80, CV_8UC3);
  rng.fill(coarse, cv::RNG::UNIFORM, 20, 230);
  cv::resize(coarse, frame, frame.size(), 0, 0, cv::INTER_CUBIC);
  cv::Mat noise(frame.size(), CV_8UC3);
  rng.fill(noise, cv::RNG::NORMAL, 0, 12);
  cv::add(frame, noise, frame);
  // Sky and ground.
  cv::Mat sky = frame(cv::Rect(0, 0, 1280, 260));
  sky.convertTo(sky, -1, 0.6);
  sky += cv::Scalar(120, 90, 40);
  // Kill feed: dark banner with a cyan name, white text and an orange icon.
  cv::Mat banner = frame(cv::Rect(470, 470, 340, 60));
  banner.convertTo(banner, -1, 0.25);
  cv::putText(frame, "PLAYER_ONE", cv::Point(490, 510), cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(255, 230, 40), 2);
  cv::putText(frame, "knocked enemy", cv::Point(650, 510), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(240, 240, 240), 1);
  cv::rectangle(frame, cv::Rect(640, 535, 34, 18), cv::Scalar(0, 128, 255), cv::FILLED);
  // Damage numbers and a tracer in the combat area.
  cv::putText(frame, "87", cv::Point(700, 300), cv::FONT_HERSHEY_DUPLEX, 1.2, cv::Scalar(30, 30, 240), 3);
  cv::line(frame, cv::Point(300, 500), cv::Point(900, 200), cv::Scalar(60, 240, 60), 2);
  // Buttons and a few HUD widgets.
  cv::circle(frame, cv::Point(1150, 600), 60, cv::Scalar(200, 200, 200), 3);
  cv::circle(frame, cv::Point(150, 600), 70, cv::Scalar(180, 180, 180), 3);
  cv::rectangle(frame, cv::Rect(20, 20, 220, 40), cv::Scalar(40, 40, 40), cv::FILLED);
  return frame;
}

void BM_VisualFeatures(benchmark::State& state) {
  const cv::Mat frames[] = {gameplay_frame(1), gameplay_frame(2)};
  cv::Mat previous = visual_features(frames[1]).second;
  size_t i = 0;
  for (auto _ : state) {
    auto result = visual_features(frames[i & 1], previous);
    benchmark::DoNotOptimize(result.first);
    previous = std::move(result.second);
    ++i;
  }
}
BENCHMARK(BM_VisualFeatures)->Unit(benchmark::kMillisecond);

void BM_VisualFeaturesNoiseFrame(benchmark::State& state) {
  // Worst case for the blob labelling: every pixel an independent random colour.
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::RNG rng(3);
  rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
  cv::Mat previous = visual_features(frame).second;
  for (auto _ : state) {
    auto result = visual_features(frame, previous);
    benchmark::DoNotOptimize(result.first);
  }
}
BENCHMARK(BM_VisualFeaturesNoiseFrame)->Unit(benchmark::kMillisecond);

void BM_EventIconScores(benchmark::State& state) {
  const cv::Mat frame = gameplay_frame(1);
  for (auto _ : state) benchmark::DoNotOptimize(_event_icon_scores(frame));
}
BENCHMARK(BM_EventIconScores)->Unit(benchmark::kMillisecond);

}  // namespace

// The goal is per analysis thread: OpenCV's own worker threads are switched off so that the
// figures are the cost on one core.
int main(int argc, char** argv) {
  cv::setNumThreads(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
