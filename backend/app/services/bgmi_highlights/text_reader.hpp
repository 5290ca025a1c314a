#pragma once
// A line of text read with PP-OCRv4 on ONNX Runtime (CPU): the text detector finds where the line
// lies in a picture, the line recogniser reads it (CTC over the model's key list) with a
// confidence per character.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace trovik::bgmi {

// The model files, in one directory.
inline constexpr const char* OCR_DETECTOR_FILE = "ch_PP-OCRv4_det_infer.onnx";
inline constexpr const char* OCR_RECOGNISER_FILE = "ch_PP-OCRv4_rec_infer.onnx";
inline constexpr const char* OCR_KEYS_FILE = "ppocr_keys_v1.txt";

// The recogniser's input height.
inline constexpr int OCR_LINE_HEIGHT = 48;

struct TextReading {
  std::string text;                 // UTF-8
  std::vector<double> confidences;  // one per character (code point) of text, 0..1
  double mean_confidence() const;
};

// Greedy CTC decoding of a steps x classes matrix of probabilities (row-major): the most likely
// class of each step, repeats collapsed, class 0 the blank; class k (1 <= k <= keys.size()) is
// keys[k - 1], the class after the last key a space. A character's confidence is the highest
// probability among its steps.
TextReading _ctc_greedy(const float* probabilities, size_t steps, size_t classes, const std::vector<std::string>& keys);

// The key list: one key a line (a last line without its newline counts too). Throws
// std::runtime_error when the file cannot be read or holds no key.
std::vector<std::string> _read_ocr_keys(const std::filesystem::path& file);

// The box of the text line in a detector probability map (CV_32F, 0..1): the pixels above
// threshold grouped into blobs, each kept when its mean probability is high enough, grown by the
// detector's usual margin; the blobs on the row of the largest one joined. Absent when none.
std::optional<cv::Rect> _line_box(const cv::Mat& probability);

// The loaded models, shared by every reader of a process while one holds them. Reading is safe
// from several threads at once.
class TextModels {
 public:
  // Loads the three files of `directory`; throws std::runtime_error with the reason (a missing
  // file names it; an unloadable model gives the runtime's message).
  static std::shared_ptr<const TextModels> load(const std::filesystem::path& directory);
  ~TextModels();
  TextModels(const TextModels&) = delete;
  TextModels& operator=(const TextModels&) = delete;

  // The line's box in a BGR picture (its own coordinates), absent when no text is found.
  std::optional<cv::Rect> detect(const cv::Mat& bgr) const;
  // The text of a BGR picture holding one line.
  TextReading recognise(const cv::Mat& bgr) const;
  size_t key_count() const;

 private:
  struct Impl;
  explicit TextModels(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trovik::bgmi
