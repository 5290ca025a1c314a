#pragma once
// The kill-feed line read as text: "{killer} knocked out|eliminated|finished|killed|finally killed
// {victim}", optionally followed by " by headshot" or " with {weapon}"; a killer "You" is the
// player. The centred kill-feed region is searched for the line with PP-OCRv4's text detector
// (any plate or none, any colour, anywhere in the band), the line read by its recogniser with a
// confidence per character, then parsed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "app/core/json_writer.hpp"
#include "app/services/bgmi_highlights/text_reader.hpp"
#include "app/services/engine_environment.hpp"

namespace trovik::bgmi {

// A reading at or above this confidence is trusted to say whose kill it was.
inline constexpr double FEED_TRUSTED = 0.6;

struct FeedLine {
  std::string text;
  std::string killer;
  std::string action;  // "knocked out", "eliminated", "finished", "killed" or "finally killed"
  bool headshot = false;
  std::optional<std::string> weapon;
  std::string victim;
  double confidence = 0.0;  // 0..1, rounded to 3 decimals in the document
  std::vector<double> char_confidence;  // per code point of text; empty: unknown, use confidence
  // The killer reads "You" (or "YOU"): the game names the player so in its own lines.
  bool yours = false;
  // The recogniser's confidence in each character (code point) of the names, as read; empty for
  // a line parsed from plain text. Not part of the document.
  std::vector<double> killer_confidences;
  std::vector<double> victim_confidences;
  // {"text", "killer", "action", "headshot", "weapon" (string or null), "victim", "confidence"}
  core::Json to_json() const;
};

// Parses a line as read; confidence says how well it fitted the form (1 when exactly), and is
// absent when no action word, killer or victim can be found.
std::optional<FeedLine> parse_feed_line(std::string_view text);
// The same for a recogniser's reading: the names keep their characters' confidences, and the
// line's confidence is the form's times the mean confidence of its characters.
std::optional<FeedLine> parse_feed_line(const TextReading& reading);

// The centred kill-feed region of a BGR frame (a view): the band in which the game shows the
// player's own kill message, with room on every side of the line.
cv::Mat _feed_region(const cv::Mat& frame);

// Where the reader's model files are when the environment names no directory: the source
// tree's public/models (tests and benchmarks; the service and the command line always name one).
std::filesystem::path _default_ocr_model_dir();
// Whether a directory holds the three model files.
bool ocr_models_present(const std::filesystem::path& directory);

// Reads kill-feed lines with the PP-OCR models (shared by every reader of the process while any
// holds them). One reader serves one thread at a time.
class FeedReader {
 public:
  // Loads the models of the environment's directory (or _default_ocr_model_dir()); throws
  // std::runtime_error with the reason when a file is missing or cannot be loaded. With an
  // environment, every read() is added to its totals.
  explicit FeedReader(services::EngineEnvironment* environment = nullptr);
  FeedReader(const std::filesystem::path& model_dir, services::EngineEnvironment* environment);
  ~FeedReader();
  FeedReader(const FeedReader&) = delete;
  FeedReader& operator=(const FeedReader&) = delete;

  // The line of a whole BGR frame; absent when nothing readable is there.
  std::optional<FeedLine> read(const cv::Mat& frame);
  // The line of a frame's feed band as _feed_region() cuts it (kept apart from its frame).
  std::optional<FeedLine> read_band(const cv::Mat& band);
  // The line found in a region (a crop of the feed band, for the benchmark and tests).
  std::optional<FeedLine> read_region(const cv::Mat& region);
  // The recogniser alone on a picture of one line.
  TextReading recognise(const cv::Mat& line) const;

 private:
  std::shared_ptr<const TextModels> models_;
  services::EngineEnvironment* environment_ = nullptr;
};

// Readers for the threads of one analysis, made when first wanted and each lent to one thread at
// a time. When the models cannot be loaded, acquire() gives null from then on and the reason is
// kept for one warning.
class FeedReaders {
 public:
  // The readers count their readings in the environment, when one is given.
  explicit FeedReaders(services::EngineEnvironment* environment = nullptr) : environment_(environment) {}
  class Lease {
   public:
    Lease(FeedReaders* owner, std::unique_ptr<FeedReader> reader) : owner_(owner), reader_(std::move(reader)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    FeedReader* get() const { return reader_.get(); }

   private:
    FeedReaders* owner_;
    std::unique_ptr<FeedReader> reader_;
  };
  Lease acquire();
  // Why no reader could be made (empty while none failed).
  std::string failure() const;

 private:
  services::EngineEnvironment* const environment_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FeedReader>> idle_;
  bool failed_ = false;
  std::string failure_;
};

// How many frames of one moment the line is read from at most.
inline constexpr size_t FEED_READS = 3;

// The frames a moment's line is read from, in reading order: of the frames at or after `time`
// (a frame before it shows the line that preceded it), the max_reads nearest. Chosen by time
// alone, so that every caller holding those frames reads the same.
std::vector<size_t> _feed_frame_order(const std::vector<double>& times, double time, size_t max_reads = FEED_READS);

// The readings already made of one stream's frames, by frame time (to the millisecond), so that
// windows sharing frames read each frame once. Only for frames that are the same picture whenever
// their time is the same (one decoded stream). Readings far behind the latest are forgotten:
// windows come in time order.
class FeedMemo {
 public:
  std::optional<FeedLine> get_or_read(double time, const std::function<std::optional<FeedLine>()>& read);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::optional<FeedLine>> held_;
};

// Reads the line on the frames of one moment (_feed_frame_order), stopping at a confident
// reading or at a trusted reading that agrees with an earlier one (killer, action and victim); the most
// confident reading, or absent. A chosen frame without pixels is skipped, not replaced by another.
// The pictures are whole frames, or their feed bands (_feed_region(), cut out to be kept).
struct TimedFrame {
  double time;
  const cv::Mat* frame;
};
enum class FeedPicture { Frame, Band };
std::optional<FeedLine> read_feed_around(FeedReader& reader, const std::vector<TimedFrame>& frames, double time,
                                         size_t max_reads = FEED_READS, FeedMemo* memo = nullptr,
                                         FeedPicture picture = FeedPicture::Frame);

}  // namespace trovik::bgmi
