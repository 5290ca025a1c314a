#include "app/jobs/reel.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/schema.hpp"
#include "app/core/text.hpp"
#include "app/jobs/clip_rules.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::jobs {
namespace {

// Whether a code point outside ASCII separates the words of a file name: spaces, punctuation,
// symbols, emoji, controls and private use. Everything else (the letters, marks and digits of
// every script, and the joiners Indic words are written with) stays in the name.
bool separates(char32_t c) {
  if (c < 0xC0) return c != 0xAA && c != 0xB5 && c != 0xBA;  // C1 controls, Latin-1 punctuation
  if (c == 0xD7 || c == 0xF7) return true;
  if (c == 0x0964 || c == 0x0965) return true;  // danda, double danda
  if (c >= 0x2000 && c <= 0x206F) return c != 0x200C && c != 0x200D;
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x20A0, 0x20CF}, {0x2190, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3000, 0x3004}, {0x3008, 0x303F},
      {0xE000, 0xF8FF}, {0xFE00, 0xFE6F}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40},
      {0xFF5B, 0xFF65}, {0xFFF0, 0xFFFF}, {0x1F000, 0x1FAFF}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF}};
  for (const auto& [low, high] : ranges) {
    if (c >= low && c <= high) return true;
  }
  return false;
}

// The code point of the UTF-8 sequence at text[i] (valid text), and its length in bytes.
std::pair<char32_t, std::size_t> code_point(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if ((lead >> 5) == 0x6) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  if ((lead >> 4) == 0xE) {
    return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)), 3};
  }
  return {static_cast<char32_t>(((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                (byte(3) & 0x3F)),
          4};
}

}  // namespace

Json reel_clips(const bgmi::AnalysisResult& result, const Json& review, double threshold) {
  const double duration = result.duration;
  const std::vector<ScreenSpan>& screens = result.non_gameplay;
  const Json empty = Json::object();
  const Json& decisions = review.contains("decisions") && review["decisions"].is_object() ? review["decisions"] : empty;
  const Json& trims = review.contains("trims") && review["trims"].is_object() ? review["trims"] : empty;
  auto decision = [&](const std::string& id) {
    auto it = decisions.find(id);
    return it != decisions.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  struct Pick {
    std::string id;
    double time;
    double score;
    std::string group;  // a knock and the finish of the same enemy share one
  };
  std::vector<Pick> all;
  for (const auto& c : result.candidates) {
    if (!c.has_id || std::isnan(c.time)) continue;
    all.push_back({bgmi::id_as_written(c), c.time, c.score, c.group.value_or(std::string())});
  }
  const bool any_kept = std::any_of(all.begin(), all.end(), [&](const Pick& p) { return decision(p.id) == "keep"; });
  std::vector<Pick> chosen;
  for (const Pick& p : all) {
    const std::string d = decision(p.id);
    if (any_kept ? d == "keep" : (d != "reject" && p.score >= threshold)) chosen.push_back(p);
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const Pick& a, const Pick& b) { return a.time < b.time; });

  if (chosen.size() > MAX_CLIPS) chosen.resize(MAX_CLIPS);  // the most a montage takes

  // A saved trim is the player's choice, when it is one the montage takes and holds `time`.
  auto saved_trim = [&](const std::string& id, double time) -> std::optional<std::pair<double, double>> {
    auto t = trims.find(id);
    if (t == trims.end() || !t->is_array() || t->size() != 2 || !(*t)[0].is_number() || !(*t)[1].is_number()) {
      return std::nullopt;
    }
    const double s = (*t)[0].get<double>(), e = (*t)[1].get<double>();
    const double length = e - s;
    if (s >= 0.0 && length >= MIN_CLIP_SECONDS && length <= MAX_CLIP_SECONDS && s <= time && time <= e &&
        (duration <= 0.0 || e <= duration)) {
      return std::pair{s, e};
    }
    return std::nullopt;
  };
  std::vector<std::pair<double, double>> ranges;
  for (const Pick& p : chosen) ranges.push_back(saved_trim(p.id, p.time).value_or(default_trim(p.time, duration, screens)));

  // A fight is one card of the review with one clip, kept under its first moment: the player's
  // trim of it, else the fight's default clip (which ends 2 s after the last kill). Each member
  // that clip holds is sent with it, so that the plan merges them; one it cannot hold keeps its
  // own clip.
  std::map<std::string, std::vector<std::size_t>> fights;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (!chosen[i].group.empty()) fights[chosen[i].group].push_back(i);
  }
  for (const auto& [group, members] : fights) {
    if (members.size() < 2) continue;
    const Pick& first = chosen[members.front()];
    const Pick& last = chosen[members.back()];
    const auto card = saved_trim(first.id, last.time).value_or(fight_trim(first.time, last.time, duration, screens));
    for (std::size_t i : members) {
      if (card.first <= chosen[i].time && chosen[i].time <= card.second) ranges[i] = card;
    }
  }

  Json clips = Json::array();
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    clips.push_back(Json{{"id", chosen[i].id}, {"start", ranges[i].first}, {"end", ranges[i].second}});
  }
  return clips;
}

std::string reel_file_name(const std::string& card) {
  constexpr std::size_t MAX_CHARS = 80, MAX_BYTES = 160;
  const std::string text = core::utf8_sanitize("reel " + card);
  std::string stem;
  std::size_t chars = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = code_point(text, i);
    const bool ascii_name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    const bool keep = c < 0x80 ? ascii_name : !separates(c);
    const std::string piece = keep ? text.substr(i, length) : std::string(in_run || stem.empty() ? "" : "-");
    i += length;
    in_run = !keep;
    if (piece.empty()) continue;
    if (chars + 1 > MAX_CHARS || stem.size() + piece.size() > MAX_BYTES) break;
    stem += piece;
    ++chars;
  }
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  return (stem.empty() ? std::string("reel") : stem) + ".mp4";
}

ReelRequest parse_reel_request(const Json& body) {
  ReelRequest request;
  if (body.contains("title") && body["title"].is_string()) request.title = body["title"].get<std::string>();
  request.threshold = body["threshold"].get<double>();
  if (body.contains("music_path") && body["music_path"].is_string()) request.music_path = body["music_path"].get<std::string>();
  if (body.contains("music_gain_db") && body["music_gain_db"].is_number()) request.music_gain_db = body["music_gain_db"].get<double>();
  if (body.contains("music_duck") && body["music_duck"].is_boolean()) request.music_duck = body["music_duck"].get<bool>();
  return request;
}

MontageRequest reel_request(const bgmi::AnalysisResult& result, const Json& review, const std::string& player, const std::string& date,
                            const ReelRequest& options) {
  Json clips = reel_clips(result, review, options.threshold);
  if (clips.empty()) throw core::Refusal(refusals::REEL_EMPTY);
  // "name · date", or whichever of them there is: no separator is left dangling. Their spaces
  // are no-break ones, so the card draws them on one line.
  std::string card;
  for (std::string piece : {core::trim(player), core::trim(date)}) {
    if (piece.empty()) continue;
    std::string kept;
    for (char c : piece) kept += c == ' ' ? std::string("\xC2\xA0") : std::string(1, c);
    card += (card.empty() ? "" : " · ") + kept;
  }
  if (options.title) card = core::trim(*options.title);
  if (card.empty()) card = "BGMI highlights";
  card = core::first_chars(card, 80);
  MontageRequest request;
  request.title = "reel " + card;
  request.file_name = reel_file_name(card);
  for (const auto& clip : clips) {
    request.clips.push_back(ClipRequest{clip["id"].get<std::string>(), clip["start"].get<double>(), clip["end"].get<double>()});
  }
  montage::MontageSettings& s = request.settings;
  s.aspect = "auto";
  s.transition = "crossfade";
  s.transition_ms = 300;
  s.normalize_loudness = true;
  s.title_text = card;
  s.title_seconds = 2.0;
  s.slow_motion = montage::SlowMotion{};
  s.kill_counter = true;
  s.streak_captions = true;
  s.name_tag = core::first_chars(core::trim(player), 40);
  s.title_backdrop = true;
  s.cover_frame = true;
  if (options.music_path) s.music_path = *options.music_path;
  s.music_gain_db = options.music_gain_db;
  s.music_duck = options.music_duck;
  request.settings_record = settings_record(s);
  s.title_text = core::trim(card);  // a card cut at 80 characters may end in a space
  return request;
}

}  // namespace trovik::jobs
