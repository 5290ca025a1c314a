/*
 * Finds the line of text in a BGR picture and reads its characters with two ONNX models, one that
 * maps where text is and one that scores characters step by step. Both paths turn the picture into
 * planar floats, run a session and check the output's shape before using the values: detection
 * groups the map's blobs into one box, recognition collapses the steps into text with confidences.
 * The models and the key list are loaded together and shared per directory. An unusable picture
 * gives an empty answer, while missing files and unexpected model output throw.
 */
#include "app/services/bgmi_highlights/text_reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include "app/services/bgmi_highlights/event_model_internal.hpp"

namespace trovik::bgmi {
namespace {

// The detector's map: pixels above this are text, and a blob is kept when its mean is at least
// BLOB_SCORE. Its boxes hug the letters' cores; each side grows by area * UNCLIP / perimeter.
constexpr float PIXEL_THRESHOLD = 0.3f;
constexpr double BLOB_SCORE = 0.5;
constexpr double UNCLIP = 1.5;
// Counted on the thresholded pixels, before a box is grown.
constexpr int MIN_BLOB_PIXELS = 6;
// The detector is fed pictures whose sides are multiples of this.
constexpr int DETECTOR_STRIDE = 32;
// Its input normalisation, channel by channel in the picture's own (BGR) order.
constexpr std::array<float, 3> DETECTOR_MEAN = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> DETECTOR_STD = {0.229f, 0.224f, 0.225f};
// The recogniser's widest input: a kill-feed line at 48 px high stays well under it.
constexpr int MAX_LINE_WIDTH = 1600;

// Counts characters by skipping continuation bytes (10xxxxxx): the two bytes C3 A9 count as one.
size_t utf8_length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

struct Session {
  Ort::Session session{nullptr};
  std::string input;
  std::string output;
};

Session open_session(const std::filesystem::path& file) {
  Ort::SessionOptions options;
  // Readers run on the analysis' own threads: one thread each, and no arena that keeps the
  // largest of many line widths.
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  options.SetExecutionMode(ORT_SEQUENTIAL);
  options.DisableCpuMemArena();
  // Nor a memory pattern: it is planned and kept for every input shape, and every line width is
  // a new shape.
  options.DisableMemPattern();
  Session s;
  s.session = Ort::Session(_ort_env(), file.c_str(), options);
  Ort::AllocatorWithDefaultOptions allocator;
  if (s.session.GetInputCount() < 1 || s.session.GetOutputCount() < 1) {
    throw std::runtime_error(file.filename().string() + " has no input or output");
  }
  // The allocated name is freed at the end of the statement, so the session keeps its own copy for
  // the later runs.
  s.input = s.session.GetInputNameAllocated(0, allocator).get();
  s.output = s.session.GetOutputNameAllocated(0, allocator).get();
  return s;
}

// Runs a 1x3xHxW float input; the first output's shape and values.
std::pair<std::vector<int64_t>, std::vector<float>> run(Session& s, std::vector<float>& input, int height, int width) {
  const std::array<int64_t, 4> shape = {1, 3, height, width};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor borrows input's memory without copying it, so input must stay alive and unresized
  // until Run returns.
  auto tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
  const char* inputs[] = {s.input.c_str()};
  const char* outputs[] = {s.output.c_str()};
  auto out = s.session.Run(Ort::RunOptions{nullptr}, inputs, &tensor, 1, outputs, 1);
  if (out.empty() || !out[0].IsTensor()) throw std::runtime_error("OCR model output is not a tensor");
  auto info = out[0].GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error("OCR model output is not a float tensor");
  }
  const float* data = out[0].GetTensorData<float>();
  // The values are copied because out, which owns them, is released on return.
  return {info.GetShape(), std::vector<float>(data, data + info.GetElementCount())};
}

// Planar CHW floats of a BGR picture: (value / 255 - mean[c]) / std[c].
std::vector<float> planes(const cv::Mat& bgr, const std::array<float, 3>& mean, const std::array<float, 3>& stdev,
                          int height, int width) {
  const size_t plane = static_cast<size_t>(height) * static_cast<size_t>(width);
  // What the picture does not cover to the right and below stays 0, which after normalisation is
  // the mean colour.
  std::vector<float> out(3 * plane, 0.0f);
  cv::Mat channels[3];
  cv::split(bgr, channels);
  for (int c = 0; c < 3; ++c) {
    // target is a view into out, and window already has the right size and type, so convertTo
    // writes straight into the plane instead of allocating.
    cv::Mat target(height, width, CV_32F, out.data() + static_cast<size_t>(c) * plane);
    cv::Mat window = target(cv::Rect(0, 0, bgr.cols, bgr.rows));
    channels[c].convertTo(window, CV_32F, 1.0 / (255.0 * stdev[c]), -mean[c] / stdev[c]);
  }
  return out;
}

}  // namespace

double TextReading::mean_confidence() const {
  if (confidences.empty()) return 0.0;
  return std::accumulate(confidences.begin(), confidences.end(), 0.0) / static_cast<double>(confidences.size());
}

// Takes the best class of each step, merges repeats and drops class 0, the blank. Class k stands
// for keys[k - 1]. Best classes 5 5 0 5 give keys[4] twice: the first two steps merge, and the
// blank between lets the same key start again. Each run reports its highest probability. classes
// must be at least 1.
TextReading _ctc_greedy(const float* probabilities, size_t steps, size_t classes, const std::vector<std::string>& keys) {
  TextReading out;
  size_t previous = 0;
  double top = 0.0;
  size_t run = 0;
  auto close = [&] {
    if (run > 0) out.confidences.push_back(top);
    top = 0.0;
    run = 0;
  };
  for (size_t t = 0; t < steps; ++t) {
    const float* row = probabilities + t * classes;
    const size_t best = static_cast<size_t>(std::max_element(row, row + classes) - row);
    if (best == previous && best != 0) {
      top = std::max(top, static_cast<double>(row[best]));
      ++run;
      continue;
    }
    close();
    previous = best;
    if (best == 0) continue;
    // The class just past the list is the space: with 100 keys, class 100 is keys[99] and class
    // 101 a space. The conditional yields a temporary, which the reference keeps alive.
    const std::string& key = best <= keys.size() ? keys[best - 1] : std::string(" ");
    out.text += key;
    top = row[best];
    run = 1;
    // A key of several characters (none in the shipped list) shares its confidence.
    for (size_t extra = utf8_length(key); extra > 1; --extra) out.confidences.push_back(row[best]);
  }
  // Text that lasts to the final step has no later class to end its run.
  close();
  return out;
}

std::vector<std::string> _read_ocr_keys(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::vector<std::string> keys;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Empty lines in the middle are kept, since a key's position decides its class; dropping one
    // would shift all the keys after it.
    keys.push_back(line);
  }
  while (!keys.empty() && keys.back().empty()) keys.pop_back();
  if (keys.empty()) throw std::runtime_error(file.string() + " holds no keys");
  return keys;
}

// Returns the box in the map's own pixels, or nothing when no blob passes the size and score
// tests.
std::optional<cv::Rect> _line_box(const cv::Mat& probability) {
  if (probability.empty() || probability.type() != CV_32F) return std::nullopt;
  cv::Mat mask = probability > PIXEL_THRESHOLD;
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  struct Blob {
    cv::Rect box;
    int area;
  };
  std::vector<Blob> blobs;
  // Label 0 is the background.
  for (int i = 1; i < count; ++i) {
    const int area = stats.at<int>(i, cv::CC_STAT_AREA);
    if (area < MIN_BLOB_PIXELS) continue;
    const cv::Rect r(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                     stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    // The mean is taken over the blob's own pixels, not its whole box, so the gaps around thin
    // letters do not lower it.
    if (cv::mean(probability(r), labels(r) == i)[0] < BLOB_SCORE) continue;
    // A 40x10 box gives 400 * 1.5 / 100 = 6, so it grows to 52x22 before it is cut to the map.
    const double offset = static_cast<double>(r.area()) * UNCLIP / (2.0 * (r.width + r.height));
    const int grow = static_cast<int>(std::lround(offset));
    cv::Rect grown(r.x - grow, r.y - grow, r.width + 2 * grow, r.height + 2 * grow);
    grown &= cv::Rect(0, 0, probability.cols, probability.rows);
    blobs.push_back({grown, area});
  }
  if (blobs.empty()) return std::nullopt;
  const auto largest = std::max_element(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) {
    return a.area < b.area;
  });
  // The words of one line: blobs whose middle lies within the largest one's rows.
  cv::Rect line = largest->box;
  // The rows are fixed from the largest blob before the loop; testing against the growing line
  // would let it creep into neighbouring lines.
  const int top = largest->box.y, bottom = largest->box.y + largest->box.height;
  for (const auto& b : blobs) {
    const int middle = b.box.y + b.box.height / 2;
    if (middle >= top && middle <= bottom) line |= b.box;
  }
  return line;
}

struct TextModels::Impl {
  Session detector;
  Session recogniser;
  std::vector<std::string> keys;
};

TextModels::TextModels(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr can only destroy Impl where its type is complete.
TextModels::~TextModels() = default;

std::shared_ptr<const TextModels> TextModels::load(const std::filesystem::path& directory) {
  // One set of models per directory while anyone holds it.
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<const TextModels>> loaded;
  // Held through the whole load, so threads asking for the same directory at once do not load it
  // twice.
  std::lock_guard<std::mutex> lock(mutex);
  const std::string key = directory.string();
  // The map holds weak pointers, so the models are freed with their last holder and loaded afresh
  // on the next call. A failed load leaves an empty entry, and the next call tries again.
  if (auto held = loaded[key].lock()) return held;
  for (const char* name : {OCR_DETECTOR_FILE, OCR_RECOGNISER_FILE, OCR_KEYS_FILE}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(directory / name, ec)) {
      throw std::runtime_error("no " + std::string(name) + " in " + directory.string());
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->keys = _read_ocr_keys(directory / OCR_KEYS_FILE);
  try {
    impl->detector = open_session(directory / OCR_DETECTOR_FILE);
    impl->recogniser = open_session(directory / OCR_RECOGNISER_FILE);
  } catch (const Ort::Exception& e) {
    throw std::runtime_error(std::string("the OCR models in ") + directory.string() + " cannot be loaded: " + e.what());
  }
  std::shared_ptr<const TextModels> models(new TextModels(std::move(impl)));
  loaded[key] = models;
  return models;
}

size_t TextModels::key_count() const { return impl_->keys.size(); }

std::optional<cv::Rect> TextModels::detect(const cv::Mat& bgr) const {
  if (bgr.empty() || bgr.type() != CV_8UC3) return std::nullopt;
  // Rounds up to the stride, 50 rows becoming 64. The picture is padded rather than scaled, so map
  // and picture share coordinates.
  const int height = (bgr.rows + DETECTOR_STRIDE - 1) / DETECTOR_STRIDE * DETECTOR_STRIDE;
  const int width = (bgr.cols + DETECTOR_STRIDE - 1) / DETECTOR_STRIDE * DETECTOR_STRIDE;
  auto input = planes(bgr, DETECTOR_MEAN, DETECTOR_STD, height, width);
  auto [shape, values] = run(impl_->detector, input, height, width);
  if (shape.size() != 4 || shape[2] != height || shape[3] != width) {
    throw std::runtime_error("unexpected OCR detector output shape");
  }
  const cv::Mat map(height, width, CV_32F, values.data());
  // Cuts the padding off first, so no box can reach outside the picture.
  auto box = _line_box(map(cv::Rect(0, 0, bgr.cols, bgr.rows)));
  return box;
}

TextReading TextModels::recognise(const cv::Mat& bgr) const {
  if (bgr.empty() || bgr.type() != CV_8UC3) return {};
  const double factor = static_cast<double>(OCR_LINE_HEIGHT) / bgr.rows;
  // A line beyond the limit is squeezed to fit rather than cut, which narrows its letters.
  const int width = std::clamp(static_cast<int>(std::lround(bgr.cols * factor)), 8, MAX_LINE_WIDTH);
  cv::Mat line;
  cv::resize(bgr, line, cv::Size(width, OCR_LINE_HEIGHT), 0, 0, factor > 1.0 ? cv::INTER_CUBIC : cv::INTER_AREA);
  // Maps 0..255 to -1..1; the width is the line's own, so nothing is padded.
  auto input = planes(line, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, OCR_LINE_HEIGHT, width);
  auto [shape, values] = run(impl_->recogniser, input, OCR_LINE_HEIGHT, width);
  if (shape.size() != 3 || shape[0] != 1 || shape[2] < 1) throw std::runtime_error("unexpected OCR recogniser output shape");
  return _ctc_greedy(values.data(), static_cast<size_t>(shape[1]), static_cast<size_t>(shape[2]), impl_->keys);
}

}  // namespace trovik::bgmi
