#include "app/services/bgmi_highlights/kill_feed_text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "app/core/numbers.hpp"
#include "app/services/bgmi_highlights/player_names.hpp"

namespace trovik::bgmi {
namespace {

// The centred band of the own kill message, as fractions of the frame: the generator's and the
// detector's FEED_TEXT (0.335, 0.548, 0.78, 0.588) with room around it for other placements.
constexpr double REGION_X0 = 0.2, REGION_Y0 = 0.52, REGION_X1 = 0.8, REGION_Y1 = 0.62;
// The region is scaled to this height for the text detector: a line then stands some 30 px.
constexpr int REGION_HEIGHT = 96;
// The line's box is cut with this share of its height added above and below.
constexpr double LINE_MARGIN = 0.2;
// A reading this confident is not read again on a neighbouring frame.
constexpr double GOOD_ENOUGH = 0.85;
// The memo forgets readings this many milliseconds behind the latest one.
constexpr std::int64_t MEMO_SPAN_MS = 30000;
// Each departure from the form takes this share off the parse quality.
constexpr double EXTRA_TOKEN = 0.85;
constexpr double ODD_NAME = 0.7;

const std::array<const char*, 12> WEAPONS = {"M416",  "AKM",    "AWM",    "UMP45", "Kar98K", "DP-28",
                                             "S12K",  "Groza",  "Vector", "M762",  "SKS",    "Mini14"};

// A word of the line as read, with its characters' confidences.
struct Token {
  std::string text;
  std::vector<double> confidences;
};

size_t code_point_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Words split at white space (ASCII and the ideographic space); a character without a
// confidence of its own counts as certain.
std::vector<Token> tokens_of(std::string_view text, const std::vector<double>& confidences) {
  std::vector<Token> out;
  Token current;
  size_t character = 0;
  for (size_t i = 0; i < text.size(); ++character) {
    const size_t n = std::min(code_point_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view c = text.substr(i, n);
    i += n;
    const bool space = c == " " || c == "\t" || c == "\n" || c == "\r" || c == "\u3000";
    if (space) {
      if (!current.text.empty()) out.push_back(std::move(current));
      current = Token{};
      continue;
    }
    current.text += c;
    current.confidences.push_back(character < confidences.size() ? confidences[character] : 1.0);
  }
  if (!current.text.empty()) out.push_back(std::move(current));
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
  size_t first = 0;  // token index of the action's first word
  size_t words = 1;  // 1, or 2 for "knocked out" and "finally killed"
  std::string name;
  double quality = 0.0;
};

std::optional<Action> find_action(const std::vector<Token>& tokens) {
  std::optional<Action> best;
  auto consider = [&](size_t i, size_t words, const char* name, double quality) {
    if (quality < 0.7) return;
    // Ties go to the longer form: "finally killed" over its "killed".
    if (!best || quality > best->quality || (quality == best->quality && words > best->words)) {
      best = Action{i, words, name, quality};
    }
  };
  // The killer comes first, the victim after: the action never starts or ends the line.
  for (size_t i = 1; i + 1 < tokens.size(); ++i) {
    if (i + 2 < tokens.size()) {
      const double knocked = word_like(tokens[i].text, "knocked");
      const double out = word_like(tokens[i + 1].text, "out");
      if (knocked >= 0.7 && out >= 0.6) consider(i, 2, "knocked out", std::min(knocked, out));
      const double finally = word_like(tokens[i].text, "finally");
      const double killed = word_like(tokens[i + 1].text, "killed");
      if (finally >= 0.7 && killed >= 0.7) consider(i, 2, "finally killed", std::min(finally, killed));
    }
    consider(i, 1, "eliminated", word_like(tokens[i].text, "eliminated"));
    consider(i, 1, "finished", word_like(tokens[i].text, "finished"));
    // "killed" right after "finally" belongs to the two-word form.
    if (!(i > 1 && word_like(tokens[i - 1].text, "finally") >= 0.7)) {
      consider(i, 1, "killed", word_like(tokens[i].text, "killed"));
    }
  }
  return best;
}

std::optional<FeedLine> parse_tokens(const std::vector<Token>& tokens) {
  const auto action = find_action(tokens);
  if (!action) return std::nullopt;
  FeedLine line;
  // The characters' confidences over the whole text (the spaces between tokens are the parser's
  // own), when the recogniser gave every token its own.
  bool every_token = true;
  for (const auto& t : tokens) {
    every_token = every_token && !t.confidences.empty();
    if (!line.text.empty()) {
      line.text += " ";
      line.char_confidence.push_back(1.0);
    }
    line.text += t.text;
    line.char_confidence.insert(line.char_confidence.end(), t.confidences.begin(), t.confidences.end());
  }
  if (!every_token) line.char_confidence.clear();
  line.action = action->name;
  double quality = action->quality;
  // Names hold no spaces: the killer is the word before the action; anything before it is noise.
  const Token& killer = tokens[action->first - 1];
  line.killer = killer.text;
  line.killer_confidences = killer.confidences;
  quality *= std::pow(EXTRA_TOKEN, static_cast<double>(action->first - 1));
  size_t next = action->first + action->words;
  const Token& victim = tokens[next++];
  line.victim = victim.text;
  line.victim_confidences = victim.confidences;
  // The game writes the player as "You" in the player's own lines: no name to weigh there.
  std::string bare = line.killer;
  while (!bare.empty() && std::ispunct(static_cast<unsigned char>(bare.back()))) bare.pop_back();
  line.yours = bare == "You" || bare == "YOU";
  quality *= (line.yours ? 1.0 : name_quality(line.killer)) * name_quality(line.victim);

  if (next + 1 < tokens.size() && word_like(tokens[next].text, "by") >= 0.5 &&
      word_like(tokens[next + 1].text, "headshot") >= 0.7) {
    line.headshot = true;
    quality *= word_like(tokens[next + 1].text, "headshot");
    next += 2;
  } else if (next + 1 < tokens.size() && word_like(tokens[next].text, "with") >= 0.5) {
    double best = 0.0;
    for (const char* w : WEAPONS) {
      const double s = word_like(tokens[next + 1].text, w);
      if (s > best) {
        best = s;
        line.weapon = w;
      }
    }
    if (best < 0.6) {
      line.weapon = tokens[next + 1].text;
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

// Small letters at low resolution are often read without the spaces between the words. The
// line's own words are cut out of the tokens that hold them, each cut costing a little (the
// characters' own confidences say how well they were read).
constexpr double CUT = 0.95;
const std::array<std::pair<const char*, std::array<const char*, 2>>, 9> RUN_TOGETHER = {{
    {"finallykilled", {"finally", "killed"}},
    {"knockedout", {"knocked", "out"}},
    {"knockedou", {"knocked", "ou"}},
    {"byheadshot", {"by", "headshot"}},
    {"eliminated", {"eliminated", nullptr}},
    {"finished", {"finished", nullptr}},
    {"knocked", {"knocked", nullptr}},
    {"killed", {"killed", nullptr}},
    {"with", {"with", nullptr}},
}};

Token slice(const Token& t, size_t from, size_t to) {
  Token out;
  size_t character = 0;
  for (size_t i = 0; i < t.text.size(); ++character) {
    const size_t n = std::min(code_point_length(static_cast<unsigned char>(t.text[i])), t.text.size() - i);
    if (i >= from && i < to) {
      out.text += t.text.substr(i, n);
      out.confidences.push_back(character < t.confidences.size() ? t.confidences[character] : 1.0);
    }
    i += n;
  }
  return out;
}

std::vector<Token> respaced(const std::vector<Token>& tokens, size_t& cuts) {
  std::vector<Token> out;
  for (const auto& token : tokens) {
    std::string folded = token.text;
    for (auto& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool cut = false;
    for (const auto& [joined, words] : RUN_TOGETHER) {
      const size_t at = folded.find(joined);
      if (at == std::string::npos || folded == joined || (words[1] == nullptr && folded == words[0])) continue;
      const size_t end = at + std::string_view(joined).size();
      size_t made = 0;
      if (at > 0) out.push_back(slice(token, 0, at)), ++made;
      if (words[1]) {
        const size_t split = at + std::string_view(words[0]).size();
        out.push_back(slice(token, at, split));
        out.push_back(slice(token, split, end));
        ++made;
      } else {
        out.push_back(slice(token, at, end));
      }
      if (end < token.text.size()) {
        // The rest may hold a later word of the line ("falcon82with").
        size_t more = 0;
        auto rest = respaced({slice(token, end, token.text.size())}, more);
        for (auto& r : rest) out.push_back(std::move(r));
        cuts += more;
        ++made;
      }
      cuts += made;
      cut = true;
      break;
    }
    if (!cut) out.push_back(token);
  }
  return out;
}

std::optional<FeedLine> parse_spaced(const std::vector<Token>& tokens) {
  auto plain = parse_tokens(tokens);
  // A line that parses as it was read keeps its reading, unless the victim swallowed the line's
  // ending ("Viper23withAKM"): the same killer and action with a known weapon or a headshot win.
  if (plain && (plain->weapon || plain->headshot)) return plain;
  size_t cuts = 0;
  const auto cut = respaced(tokens, cuts);
  if (cuts == 0) return plain;
  auto line = parse_tokens(cut);
  if (!line) return plain;
  const bool known_weapon =
      line->weapon && std::find(WEAPONS.begin(), WEAPONS.end(), *line->weapon) != WEAPONS.end();
  if (plain && (line->killer != plain->killer || line->action != plain->action || !(known_weapon || line->headshot))) {
    return plain;
  }
  line->confidence *= std::pow(CUT, static_cast<double>(cuts));
  return line;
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

std::optional<FeedLine> parse_feed_line(std::string_view text) { return parse_spaced(tokens_of(text, {})); }

std::optional<FeedLine> parse_feed_line(const TextReading& reading) {
  auto line = parse_spaced(tokens_of(reading.text, reading.confidences));
  if (line) line->confidence = core::round_half_even(line->confidence * reading.mean_confidence(), 3);
  return line;
}

cv::Mat _feed_region(const cv::Mat& frame) {
  if (frame.empty()) return {};
  const auto at = [](int size, double f) { return static_cast<int>(std::lround(size * f)); };
  cv::Rect r(at(frame.cols, REGION_X0), at(frame.rows, REGION_Y0), 0, 0);
  r.width = at(frame.cols, REGION_X1) - r.x;
  r.height = at(frame.rows, REGION_Y1) - r.y;
  r &= cv::Rect(0, 0, frame.cols, frame.rows);
  if (r.width < 16 || r.height < 8) return {};
  return frame(r);
}

std::filesystem::path _default_ocr_model_dir() { return std::filesystem::path(TROVIK_SOURCE_MODELS_DIR); }

bool ocr_models_present(const std::filesystem::path& directory) {
  std::error_code ec;
  for (const char* name : {OCR_DETECTOR_FILE, OCR_RECOGNISER_FILE, OCR_KEYS_FILE})
    if (!std::filesystem::is_regular_file(directory / name, ec)) return false;
  return true;
}

namespace {

std::filesystem::path model_dir_of(const services::EngineEnvironment* environment) {
  const std::string named = environment ? environment->ocr_model_dir() : std::string();
  return named.empty() ? _default_ocr_model_dir() : std::filesystem::path(named);
}

}  // namespace

FeedReader::FeedReader(services::EngineEnvironment* environment) : FeedReader(model_dir_of(environment), environment) {}

FeedReader::FeedReader(const std::filesystem::path& model_dir, services::EngineEnvironment* environment)
    : models_(TextModels::load(model_dir)), environment_(environment) {}

FeedReader::~FeedReader() = default;

TextReading FeedReader::recognise(const cv::Mat& line) const { return models_->recognise(line); }

std::optional<FeedLine> FeedReader::read_region(const cv::Mat& region) {
  if (region.empty() || region.type() != CV_8UC3) return std::nullopt;
  cv::Mat scaled;
  const double factor = static_cast<double>(REGION_HEIGHT) / region.rows;
  cv::resize(region, scaled, cv::Size(std::max(16, static_cast<int>(std::lround(region.cols * factor))), REGION_HEIGHT),
             0, 0, factor > 1.0 ? cv::INTER_CUBIC : cv::INTER_AREA);
  const auto box = models_->detect(scaled);
  if (!box || box->height < 6 || box->width < 2 * box->height) return std::nullopt;
  // The line is cut from the region's own pixels (one resampling, to the recogniser's height).
  const double back = 1.0 / factor;
  const double margin = LINE_MARGIN * box->height;
  const auto px = [](double v) { return static_cast<int>(std::lround(v)); };
  cv::Rect cut(px((box->x - margin) * back), px((box->y - margin) * back), px((box->width + 2 * margin) * back),
               px((box->height + 2 * margin) * back));
  cut &= cv::Rect(0, 0, region.cols, region.rows);
  if (cut.width < 4 || cut.height < 4) return std::nullopt;
  if (auto line = parse_feed_line(models_->recognise(region(cut)))) return line;
  // The detector may have found only part of a faint line: the whole band.
  return parse_feed_line(models_->recognise(region));
}

std::optional<FeedLine> FeedReader::read(const cv::Mat& frame) {
  return read_band(frame.empty() || frame.type() != CV_8UC3 ? cv::Mat() : _feed_region(frame));
}

std::optional<FeedLine> FeedReader::read_band(const cv::Mat& band) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<FeedLine> line;
  if (!band.empty() && band.type() == CV_8UC3) line = read_region(band);
  if (environment_) environment_->add_feed_read(std::chrono::steady_clock::now() - start);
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
    // One warning an analysis: the first failure is kept and no reader is tried again.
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
                                         size_t max_reads, FeedMemo* memo, FeedPicture picture) {
  std::vector<double> times;
  for (const auto& f : frames) times.push_back(f.time);
  std::optional<FeedLine> best;
  std::vector<FeedLine> seen;
  for (size_t i : _feed_frame_order(times, time, max_reads)) {
    if (!frames[i].frame || frames[i].frame->empty()) continue;
    const auto read = [&] {
      return picture == FeedPicture::Band ? reader.read_band(*frames[i].frame) : reader.read(*frames[i].frame);
    };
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
