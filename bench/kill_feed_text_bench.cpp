// The kill-feed reading's cost: preparing the crop of a 1280x720 frame (the analysis' frame size)
// and Tesseract's reading of the prepared line, separately and together. The share of a whole
// analysis comes from analysis_bench (counters ocr_s, ocr_per_candidate_ms, ocr_share_pct).
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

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

void BM_PrepareCrop(benchmark::State& state) {
  const cv::Mat frame = feed_frame();
  for (auto _ : state) benchmark::DoNotOptimize(trovik::bgmi::_prepare_feed_crop(trovik::bgmi::_feed_text_crop(frame)));
}
BENCHMARK(BM_PrepareCrop)->Unit(benchmark::kMicrosecond);

void BM_ReadPreparedLine(benchmark::State& state) {
  trovik::bgmi::FeedReader reader;
  const cv::Mat prepared = trovik::bgmi::_prepare_feed_crop(trovik::bgmi::_feed_text_crop(feed_frame()));
  for (auto _ : state) {
    auto line = reader.read_prepared(prepared);
    if (!line) state.SkipWithError("the line was not read");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_ReadPreparedLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadFrame(benchmark::State& state) {
  trovik::bgmi::FeedReader reader;
  const cv::Mat frame = feed_frame();
  for (auto _ : state) benchmark::DoNotOptimize(reader.read(frame));
}
BENCHMARK(BM_ReadFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpenReader(benchmark::State& state) {
  for (auto _ : state) trovik::bgmi::FeedReader reader;
}
BENCHMARK(BM_OpenReader)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
