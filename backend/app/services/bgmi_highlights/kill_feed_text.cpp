#include "app/services/bgmi_highlights/kill_feed_text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <dlfcn.h>
#include <tesseract/baseapi.h>

#include "app/core/numbers.hpp"
#include "app/services/bgmi_highlights/player_names.hpp"

namespace trovik::bgmi {
namespace {

// The feed text box as fractions of the frame, with a little margin: the generator's and the
// detector's FEED_TEXT is 0.335, 0.548, 0.78, 0.588. The orange weapon mark ends at 0.32.
constexpr double CROP_X0 = 0.33, CROP_Y0 = 0.541, CROP_X1 = 0.785, CROP_Y1 = 0.595;
// The crop is scaled to this height: the text, about 3/4 of it, then stands some 35 px tall.
constexpr int PREPARED_HEIGHT = 48;
constexpr int MARGIN = 12;
// Text and banner differ at least this much in luma (the thin strokes of a line scaled down from
// 1080p reach some 55).
constexpr double MIN_CONTRAST = 40.0;
// A reading this confident is not read again on a neighbouring frame.
constexpr double GOOD_ENOUGH = 0.85;
// The memo forgets readings this many milliseconds behind the latest one.
constexpr std::int64_t MEMO_SPAN_MS = 30000;
// Each departure from the form takes this share off the parse quality.
constexpr double EXTRA_TOKEN = 0.85;
constexpr double ODD_NAME = 0.7;

// The line's alphabet; without the space, Tesseract 5 runs the words together.
const char* const WHITELIST = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-|~* ";
const std::array<const char*, 12> WEAPONS = {"M416",  "AKM",    "AWM",    "UMP45", "Kar98K", "DP-28",
                                             "S12K",  "Groza",  "Vector", "M762",  "SKS",    "Mini14"};

std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// How much a token looks like a word of the line, on the forms OCR confusions fold to.
double word_like(const std::string& token, std::string_view word) { return name_similarity(token, word); }

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '|' || c == '~' || c == '*';
}

// 1 for a well-formed name (3 to 16 characters of the alphabet), less for an odd one.
double name_quality(const std::string& name) {
  if (name.size() < 3 || name.size() > 16) return ODD_NAME;
  return std::all_of(name.begin(), name.end(), name_char) ? 1.0 : ODD_NAME;
}

struct Action {
  size_t first = 0;   // token index of the action's first word
  size_t words = 1;   // 1, or 2 for "knocked out"
  std::string name;
  double quality = 0.0;
};

std::optional<Action> find_action(const std::vector<std::string>& tokens) {
  std::optional<Action> best;
  auto consider = [&](size_t i, size_t words, const char* name, double quality) {
    if (quality < 0.7) return;
    if (!best || quality > best->quality) best = Action{i, words, name, quality};
  };
  // The killer comes first, the victim after: the action never starts or ends the line.
  for (size_t i = 1; i + 1 < tokens.size(); ++i) {
    if (i + 2 < tokens.size()) {
      const double knocked = word_like(tokens[i], "knocked");
      const double out = word_like(tokens[i + 1], "out");
      if (knocked >= 0.7 && out >= 0.6) consider(i, 2, "knocked out", std::min(knocked, out));
    }
    consider(i, 1, "eliminated", word_like(tokens[i], "eliminated"));
    consider(i, 1, "finished", word_like(tokens[i], "finished"));
  }
  return best;
}

// Debian's Tesseract runs its recogniser on OpenMP teams of four, which on a busy two-core machine
// spin and cost five times the CPU of one thread. An OpenMP parallel region started on a thread
// whose max-active-levels is 0 runs on that thread alone; the setting is per thread, so it is made
// on the thread that reads. Looked up at run time: a Tesseract built without OpenMP needs nothing.
void one_thread_for_openmp() {
  using SetLevels = void (*)(int);
  static const auto set_levels = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (set_levels) set_levels(0);
}

// Tesseract keeps some of its parameters (the debug file among them) process-wide: readers are
// set up one at a time.
std::mutex setting_up;

bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

core::Json FeedLine::to_json() const {
  core::Json out = core::Json::object();
  out["text"] = text;
  out["killer"] = killer;
  out["action"] = action;
  out["headshot"] = headshot;
  out["weapon"] = weapon ? core::Json(*weapon) : core::Json(nullptr);
  out["victim"] = victim;
  out["confidence"] = core::round_half_even(confidence, 3);
  return out;
}

std::optional<FeedLine> parse_feed_line(std::string_view text) {
  const auto tokens = tokens_of(text);
  const auto action = find_action(tokens);
  if (!action) return std::nullopt;
  FeedLine line;
  for (const auto& t : tokens) line.text += (line.text.empty() ? "" : " ") + t;
  line.action = action->name;
  double quality = action->quality;
  // Names hold no spaces: the killer is the word before the action; anything before it is noise.
  line.killer = tokens[action->first - 1];
  quality *= std::pow(EXTRA_TOKEN, static_cast<double>(action->first - 1));
  size_t next = action->first + action->words;
  line.victim = tokens[next++];
  quality *= name_quality(line.killer) * name_quality(line.victim);

  if (next + 1 < tokens.size() && word_like(tokens[next], "by") >= 0.5 &&
      word_like(tokens[next + 1], "headshot") >= 0.7) {
    line.headshot = true;
    quality *= word_like(tokens[next + 1], "headshot");
    next += 2;
  } else if (next + 1 < tokens.size() && word_like(tokens[next], "with") >= 0.5) {
    double best = 0.0;
    for (const char* w : WEAPONS) {
      const double s = word_like(tokens[next + 1], w);
      if (s > best) {
        best = s;
        line.weapon = w;
      }
    }
    if (best < 0.6) {
      line.weapon = tokens[next + 1];
      best = ODD_NAME;
    }
    quality *= best;
    next += 2;
  }
  quality *= std::pow(EXTRA_TOKEN, static_cast<double>(tokens.size() - next));
  if (line.killer.size() < 2 || line.victim.size() < 2) return std::nullopt;
  line.confidence = std::clamp(quality, 0.0, 1.0);
  return line;
}

cv::Mat _feed_text_crop(const cv::Mat& frame) {
  if (frame.empty()) return {};
  const auto at = [](int size, double f) { return static_cast<int>(std::lround(size * f)); };
  cv::Rect r(at(frame.cols, CROP_X0), at(frame.rows, CROP_Y0), 0, 0);
  r.width = at(frame.cols, CROP_X1) - r.x;
  r.height = at(frame.rows, CROP_Y1) - r.y;
  r &= cv::Rect(0, 0, frame.cols, frame.rows);
  if (r.width < 8 || r.height < 4) return {};
  return frame(r);
}

namespace {

// Scales one channel of text and turns it dark on white; empty when it shows no line of text.
cv::Mat text_on_white(const cv::Mat& text);

}  // namespace

cv::Mat _prepare_feed_crop(const cv::Mat& crop) {
  if (crop.empty() || crop.type() != CV_8UC3) return {};
  // Luma: video keeps it at full resolution (4:2:0 halves the colour planes), and the line's
  // letters are the brightest thing in the box in both styles: the others' white, and the own
  // style's light letters over its deep plate and the dark banner.
  cv::Mat grey;
  cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
  return text_on_white(grey);
}

namespace {

cv::Mat text_on_white(const cv::Mat& text) {
  cv::Mat scaled;
  const double factor = static_cast<double>(PREPARED_HEIGHT) / text.rows;
  cv::resize(text, scaled, cv::Size(), factor, factor, factor > 1.0 ? cv::INTER_CUBIC : cv::INTER_AREA);
  cv::Mat ink;
  const double threshold = cv::threshold(scaled, ink, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  const double bright = cv::mean(scaled, ink)[0];
  cv::Mat dark_mask;
  cv::bitwise_not(ink, dark_mask);
  const double dark = cv::mean(scaled, dark_mask)[0];
  const double share = static_cast<double>(cv::countNonZero(ink)) / static_cast<double>(ink.total());
  if (bright - dark < MIN_CONTRAST || share < 0.02 || share > 0.6 || threshold <= 0.0) return {};

  // Only the columns the line takes: Tesseract's time grows with the width.
  cv::Mat columns;
  cv::reduce(ink, columns, 0, cv::REDUCE_MAX);
  int first = 0, last = columns.cols - 1;
  while (first < last && columns.at<uchar>(0, first) == 0) ++first;
  while (last > first && columns.at<uchar>(0, last) == 0) --last;
  // Dark text on white, the grey levels stretched from the background's mean (white) to the
  // letters' (black) rather than thresholded: the letters keep their anti-aliased edges, which
  // tell the recogniser 8 from 6 and c from e on small, compressed text.
  cv::Mat prepared;
  const double span = bright - dark;
  scaled.colRange(first, last + 1).convertTo(prepared, CV_8U, -255.0 / span, 255.0 * bright / span);
  cv::copyMakeBorder(prepared, prepared, MARGIN, MARGIN, MARGIN, MARGIN, cv::BORDER_CONSTANT, cv::Scalar(255));
  return prepared;
}

}  // namespace

std::string _tessdata_dir() {
  namespace fs = std::filesystem;
  std::vector<fs::path> places;
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) {
    places.emplace_back(prefix);
    places.emplace_back(fs::path(prefix) / "tessdata");
  }
  places.emplace_back("/usr/share/tesseract-ocr/5/tessdata");
  places.emplace_back("/usr/share/tesseract-ocr/4.00/tessdata");
  for (const auto& p : places)
    if (regular_file(p / "eng.traineddata")) return p.string();
  return {};
}

struct FeedReader::Impl {
  tesseract::TessBaseAPI api;
  services::EngineEnvironment* environment = nullptr;
};

FeedReader::FeedReader(services::EngineEnvironment* environment) : impl_(std::make_unique<Impl>()) {
  impl_->environment = environment;
  const std::string data = _tessdata_dir();
  if (data.empty()) throw std::runtime_error("no eng.traineddata found (set TESSDATA_PREFIX)");
  // No dictionaries: player names are no English words, and the line's own words are parsed
  // with tolerance.
  std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg"};
  std::vector<std::string> values = {"0", "0"};
  one_thread_for_openmp();
  std::lock_guard<std::mutex> one_at_a_time(setting_up);
  if (impl_->api.Init(data.c_str(), "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
    throw std::runtime_error("Tesseract could not load its English data from " + data);
  }
  impl_->api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  impl_->api.SetVariable("tessedit_char_whitelist", WHITELIST);
  impl_->api.SetVariable("user_defined_dpi", "300");  // the crop carries no resolution
  impl_->api.SetVariable("debug_file", "/dev/null");
  impl_->api.SetVariable("tessedit_do_invert", "0");  // the crop is prepared dark on light
}

FeedReader::~FeedReader() {
  if (impl_) impl_->api.End();
}

std::optional<FeedLine> FeedReader::read_prepared(const cv::Mat& prepared) {
  if (prepared.empty() || prepared.type() != CV_8UC1) return std::nullopt;
  auto& api = impl_->api;
  one_thread_for_openmp();
  api.SetImage(prepared.data, prepared.cols, prepared.rows, 1, static_cast<int>(prepared.step));
  std::unique_ptr<char[]> raw(api.GetUTF8Text());
  const int mean_confidence = api.MeanTextConf();
  api.Clear();
  if (!raw) return std::nullopt;
  auto line = parse_feed_line(raw.get());
  if (!line) return std::nullopt;
  const double ocr = std::clamp(mean_confidence, 0, 100) / 100.0;
  line->confidence = core::round_half_even(line->confidence * ocr, 3);
  return line;
}

std::optional<FeedLine> FeedReader::read(const cv::Mat& frame) {
  const auto start = std::chrono::steady_clock::now();
  auto line = read_prepared(_prepare_feed_crop(_feed_text_crop(frame)));
  if (impl_->environment) impl_->environment->add_feed_read(std::chrono::steady_clock::now() - start);
  return line;
}

FeedReaders::Lease::~Lease() {
  if (!owner_ || !reader_) return;
  std::lock_guard<std::mutex> lock(owner_->mutex_);
  owner_->idle_.push_back(std::move(reader_));
}

FeedReaders::Lease FeedReaders::acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      auto reader = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(reader));
    }
    if (failed_) return Lease(this, nullptr);
  }
  try {
    return Lease(this, std::make_unique<FeedReader>(environment_));
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_) failure_ = e.what();
    failed_ = true;
    return Lease(this, nullptr);
  }
}

std::string FeedReaders::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

std::vector<size_t> _feed_frame_order(const std::vector<double>& times, double time, size_t max_reads) {
  std::vector<size_t> order;
  // The moment's line appears at the moment: a frame before it shows the line that preceded it,
  // which may be another player's. The candidate's time is rounded to 2 decimals.
  for (size_t i = 0; i < times.size(); ++i)
    if (times[i] >= time - 0.01) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
  if (order.size() > max_reads) order.resize(max_reads);
  return order;
}

std::optional<FeedLine> FeedMemo::get_or_read(double time, const std::function<std::optional<FeedLine>()>& read) {
  const auto key = static_cast<std::int64_t>(std::llround(time * 1000.0));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = held_.find(key); it != held_.end()) return it->second;
  }
  auto line = read();
  std::lock_guard<std::mutex> lock(mutex_);
  held_.emplace(key, line);
  held_.erase(held_.begin(), held_.lower_bound(held_.rbegin()->first - MEMO_SPAN_MS));
  return line;
}

size_t FeedMemo::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

std::optional<FeedLine> read_feed_around(FeedReader& reader, const std::vector<TimedFrame>& frames, double time,
                                         size_t max_reads, FeedMemo* memo) {
  std::vector<double> times;
  for (const auto& f : frames) times.push_back(f.time);
  std::optional<FeedLine> best;
  std::vector<FeedLine> seen;
  for (size_t i : _feed_frame_order(times, time, max_reads)) {
    if (!frames[i].frame || frames[i].frame->empty()) continue;
    const auto read = [&] { return reader.read(*frames[i].frame); };
    auto line = memo ? memo->get_or_read(frames[i].time, read) : read();
    if (!line) continue;
    // Two frames that read the same line settle it (the line stays on screen unchanged), once the
    // reading is trusted: a doubtful one is read on the next frame as well.
    const bool agreed = std::any_of(seen.begin(), seen.end(), [&](const FeedLine& s) {
      return s.killer == line->killer && s.action == line->action && s.victim == line->victim;
    });
    seen.push_back(*line);
    if (!best || line->confidence > best->confidence) best = std::move(line);
    if (best->confidence >= GOOD_ENOUGH || (agreed && best->confidence >= FEED_TRUSTED)) break;
  }
  return best;
}

}  // namespace trovik::bgmi
