// The detector's cost per scored frame: letterbox plus one run of the default model on a
// 1280x720 frame, and the letterbox alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <opencv2/imgproc.hpp>

#include "app/services/bgmi_highlights/event_model.hpp"
#include "app/services/bgmi_highlights/event_model_internal.hpp"

namespace {

// TROVIK_MODEL_PATH measures another model; the default is the one in the source tree.
const std::string MODEL = std::getenv("TROVIK_MODEL_PATH")
                              ? std::getenv("TROVIK_MODEL_PATH")
                              : (std::filesystem::path(__FILE__).parent_path().parent_path() /
                                 "public/models/bgmi-killfeed.onnx")
                                    .string();

cv::Mat gameplay_frame() {
  cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(110, 120, 115));
  cv::randu(f(cv::Rect(0, 0, 1280, 360)), cv::Scalar(60, 70, 60), cv::Scalar(160, 170, 160));
  cv::rectangle(f, cv::Rect(430, 462, 420, 44), cv::Scalar(28, 24, 22), cv::FILLED);
  cv::putText(f, "You knocked out Raider07", cv::Point(446, 492), cv::FONT_HERSHEY_SIMPLEX, 0.75,
              cv::Scalar(250, 225, 40), 2, cv::LINE_AA);
  cv::ellipse(f, cv::Point(655, 516), cv::Size(15, 6), 0, 0, 360, cv::Scalar(0, 140, 255),
              cv::FILLED);
  return f;
}

void BM_ModelScores(benchmark::State& state) {
  trovik::services::EngineEnvironment environment;
  auto session = trovik::bgmi::open_detector(MODEL, environment);
  const cv::Mat frame = gameplay_frame();
  for (auto _ : state) {
    auto m = trovik::bgmi::model_scores(*session, frame);
    benchmark::DoNotOptimize(m);
  }
  // The label shows the provider and what the model saw on the frame.
  state.SetLabel(session->provider() + " " +
                 trovik::bgmi::model_scores(*session, frame).to_json().dump());
}
BENCHMARK(BM_ModelScores)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_Letterbox(benchmark::State& state) {
  const cv::Mat frame = gameplay_frame();
  for (auto _ : state) {
    auto input = trovik::bgmi::_letterbox(frame);
    benchmark::DoNotOptimize(input.data());
  }
}
BENCHMARK(BM_Letterbox)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpenDetector(benchmark::State& state) {
  trovik::services::EngineEnvironment environment;  // what the service keeps between analyses
  for (auto _ : state) {
    auto session = trovik::bgmi::open_detector(MODEL, environment);
    benchmark::DoNotOptimize(session.get());
  }
}
BENCHMARK(BM_OpenDetector)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
