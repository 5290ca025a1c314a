#pragma once
// The kill-feed line read as text: "{killer} knocked out|eliminated|finished {victim}", optionally
// followed by " by headshot" or " with {weapon}". The line is cropped from the feed text box,
// prepared with OpenCV (its luma scaled, the bright text stretched dark on light) and read by
// Tesseract (single line, the line's alphabet only), then parsed.
#include <cstdint>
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
#include "app/services/engine_environment.hpp"

namespace trovik::bgmi {

// A reading at or above this confidence is trusted to say whose kill it was.
inline constexpr double FEED_TRUSTED = 0.6;

struct FeedLine {
  std::string text;
  std::string killer;
  std::string action;  // "knocked out", "eliminated" or "finished"
  bool headshot = false;
  std::optional<std::string> weapon;
  std::string victim;
  double confidence = 0.0;  // 0..1, rounded to 3 decimals in the document
  std::vector<double> char_confidence;  // per code point of text; empty: unknown, use confidence
  // {"text", "killer", "action", "headshot", "weapon" (string or null), "victim", "confidence"}
  core::Json to_json() const;
};

// Parses a line as read; confidence says how well it fitted the form (1 when exactly), and is
// absent when no action word, killer or victim can be found.
std::optional<FeedLine> parse_feed_line(std::string_view text);

// The feed text box of a BGR frame (a view, with a little margin around the text).
cv::Mat _feed_text_crop(const cv::Mat& frame);
// The crop ready for Tesseract: its bright text (the own style's cyan or the others' white)
// black on white, scaled to a text height Tesseract reads well, cut to the columns the line
// takes, with a white margin. Empty when
// the crop holds no text-like contrast (an empty banner, a flat picture).
cv::Mat _prepare_feed_crop(const cv::Mat& crop);
// The directory holding eng.traineddata: TESSDATA_PREFIX (itself or its tessdata/) when set,
// else Debian's places; empty when none has it.
std::string _tessdata_dir();

// One Tesseract instance; never used by two threads at once.
class FeedReader {
 public:
  // Throws std::runtime_error with the reason when Tesseract or its data cannot be loaded. With
  // an environment, every read() is added to its totals.
  explicit FeedReader(services::EngineEnvironment* environment = nullptr);
  ~FeedReader();
  FeedReader(const FeedReader&) = delete;
  FeedReader& operator=(const FeedReader&) = delete;

  // The line of a whole BGR frame; absent when nothing readable is there.
  std::optional<FeedLine> read(const cv::Mat& frame);
  // The line of a prepared crop (for the benchmark and tests).
  std::optional<FeedLine> read_prepared(const cv::Mat& prepared);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Readers for the threads of one analysis, made when first wanted and each lent to one thread at
// a time. When Tesseract cannot be loaded, acquire() gives null from then on and the reason is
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
struct TimedFrame {
  double time;
  const cv::Mat* frame;
};
std::optional<FeedLine> read_feed_around(FeedReader& reader, const std::vector<TimedFrame>& frames, double time,
                                         size_t max_reads = FEED_READS, FeedMemo* memo = nullptr);

}  // namespace trovik::bgmi
