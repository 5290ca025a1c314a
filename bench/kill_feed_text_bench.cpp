// The kill-feed reading's cost on one thread, for a 1280x720 frame (the analysis' frame size):
// PP-OCR's text detection on the feed band, the recogniser on the line, the whole reading of a
// frame with a line and of one without, and loading the models. The share of a whole analysis
// comes from analysis_bench (counters ocr_s, ocr_per_candidate_ms, ocr_share_pct).
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "app/services/bgmi_highlights/text_reader.hpp"

#include "app/services/bgmi_highlights/kill_feed_text.hpp"

namespace {

// The own style: cyan text on the dark banner, fitted into the feed text box.
cv::Mat feed_frame() {
  const cv::Size size(1280, 720);
  cv::Mat frame(size, CV_8UC3, cv::Scalar(150, 160, 155));
  cv::Mat banner = frame(cv::Rect(332, 385, 679, 94));
  banner.convertTo(banner, -1, 0.3, 12.0);
  const cv::Rect box(428, 394, 570, 29);
  const std::string text = "xX_Falcon82_Xx knocked out TrovikAce with M416";
  int baseline = 0;
  const cv::Size unit = cv::getTextSize(text, cv::FONT_HERSHEY_DUPLEX, 1.0, 2, &baseline);
  const double scale = std::min(0.72 * box.height / unit.height, 0.98 * box.width / unit.width);
  cv::putText(frame, text, {box.x + 2, box.y + box.height - 6}, cv::FONT_HERSHEY_DUPLEX, scale,
              cv::Scalar(255, 187, 0), 2, cv::LINE_AA);
  return frame;
}

cv::Mat band_of(const cv::Mat& frame) {
  cv::Mat band = trovik::bgmi::_feed_region(frame);
  cv::Mat scaled;
  const double factor = 96.0 / band.rows;
  cv::resize(band, scaled, cv::Size(), factor, factor, cv::INTER_CUBIC);
  return scaled;
}

void BM_DetectLine(benchmark::State& state) {
  const auto models = trovik::bgmi::TextModels::load(trovik::bgmi::_default_ocr_model_dir());
  const cv::Mat band = band_of(feed_frame());
  for (auto _ : state) {
    auto box = models->detect(band);
    if (!box) state.SkipWithError("no line found");
    benchmark::DoNotOptimize(box);
  }
}
BENCHMARK(BM_DetectLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RecogniseLine(benchmark::State& state) {
  const auto models = trovik::bgmi::TextModels::load(trovik::bgmi::_default_ocr_model_dir());
  const cv::Mat band = band_of(feed_frame());
  const auto box = models->detect(band);
  if (!box) {
    state.SkipWithError("no line found");
    return;
  }
  const cv::Mat line = band(*box);
  for (auto _ : state) benchmark::DoNotOptimize(models->recognise(line));
}
BENCHMARK(BM_RecogniseLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadFrame(benchmark::State& state) {
  trovik::bgmi::FeedReader reader;
  const cv::Mat frame = feed_frame();
  for (auto _ : state) {
    auto line = reader.read(frame);
    if (!line) state.SkipWithError("the line was not read");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_ReadFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A frame whose band shows no line (the banner alone): what a moment's frame before its line
// costs.
void BM_ReadFrameWithoutLine(benchmark::State& state) {
  trovik::bgmi::FeedReader reader;
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(150, 160, 155));
  cv::Mat banner = frame(cv::Rect(332, 385, 679, 94));
  banner.convertTo(banner, -1, 0.3, 12.0);
  for (auto _ : state) benchmark::DoNotOptimize(reader.read(frame));
}
BENCHMARK(BM_ReadFrameWithoutLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Loading the models (the first reader of an analysis; later ones share them).
void BM_LoadModels(benchmark::State& state) {
  for (auto _ : state) trovik::bgmi::FeedReader reader;
}
BENCHMARK(BM_LoadModels)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
