#include "app/jobs/reel.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/schema.hpp"
#include "app/core/text.hpp"
#include "app/jobs/clip_rules.hpp"
#include "app/core/numbers.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/preset_length.hpp"
#include "app/jobs/refusals.hpp"
#include "app/services/montage/plan.hpp"
#include "app/services/montage/presets.hpp"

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

}  // namespace

namespace {

// A moment a reel may take, with its clip.
struct Eligible {
  std::string id;
  double time;
  double start;
  double end;
  bool kept;
};

// The moments of a reel with their clips, in time order: with `kept_first`, the kept ones and
// those not rejected at or above the threshold; without, the kept ones only when any is kept.
std::vector<Eligible> eligible_clips(const bgmi::AnalysisResult& result, const Json& review, double threshold,
                                     bool kept_first) {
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
    const bool take = kept_first ? (d == "keep" || (d != "reject" && p.score >= threshold))
                                 : (any_kept ? d == "keep" : (d != "reject" && p.score >= threshold));
    if (take) chosen.push_back(p);
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const Pick& a, const Pick& b) { return a.time < b.time; });

  // The most a montage takes (the picker counts its own, so that no kept moment is cut off).
  if (!kept_first && chosen.size() > MAX_CLIPS) chosen.resize(MAX_CLIPS);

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

  std::vector<Eligible> out;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    out.push_back({chosen[i].id, chosen[i].time, ranges[i].first, ranges[i].second, decision(chosen[i].id) == "keep"});
  }
  return out;
}

}  // namespace

Json reel_clips(const bgmi::AnalysisResult& result, const Json& review, double threshold) {
  Json clips = Json::array();
  for (const Eligible& e : eligible_clips(result, review, threshold, false)) {
    clips.push_back(Json{{"id", e.id}, {"start", e.start}, {"end", e.end}});
  }
  return clips;
}

Json ReelPlan::to_json() const {
  Json list = Json::array();
  for (const ReelPick& p : picks) {
    list.push_back(Json{{"ids", p.ids}, {"start", p.start}, {"end", p.end}, {"kills", p.kills},
                        {"highlight", p.highlight}, {"kept", p.kept}, {"reason", p.reason}});
  }
  return Json{{"length_seconds", length_seconds}, {"planned_seconds", planned_seconds}, {"picks", list}};
}

double reel_length(const ReelRequest& options) {
  const montage::Preset* preset = options.preset ? montage::find_preset(*options.preset) : nullptr;
  if (!options.length_seconds) return preset ? std::min(REEL_DEFAULT_SECONDS, preset->max_seconds) : REEL_DEFAULT_SECONDS;
  const double asked = *options.length_seconds;
  if (preset && asked > preset->max_seconds + 1e-6) {
    throw core::Refusal(refusals::MONTAGE_TOO_LONG, {{"planned", core::format_g(asked)},
                                                     {"allowed", core::format_g(preset->max_seconds)},
                                                     {"preset", std::string(preset->name)}});
  }
  return asked;
}

namespace {

// What the kill-feed line and the audio say of a moment; an entry read back from a saved result
// holds them as written.
bool headshot(const bgmi::EventCandidate& c) {
  if (!c.read_back) return c.feed && c.feed->headshot;
  const Json* feed = c.written.is_object() && c.written.contains("feed") ? &c.written["feed"] : nullptr;
  return feed && feed->is_object() && feed->value("headshot", Json(false)).is_boolean() && feed->value("headshot", false);
}

double audio_of(const bgmi::EventCandidate& c) {
  if (!c.read_back) return c.signals.audio;
  const Json* signals = c.written.is_object() && c.written.contains("signals") ? &c.written["signals"] : nullptr;
  if (!signals || !signals->is_object()) return 0.0;
  auto audio = signals->find("audio");
  return audio != signals->end() && audio->is_number() ? audio->get<double>() : 0.0;
}

std::string kills_label(int kills) {
  switch (kills) {
    case 1: return "kill";
    case 2: return "double kill";
    case 3: return "triple kill";
    case 4: return "squad wipe";
    default: return std::to_string(kills) + " kills";
  }
}

}  // namespace

namespace {

struct Weighed {
  std::vector<std::vector<std::size_t>> units;  // indices into the moments, each unit in time order
  std::vector<ReelPick> picks;                  // one per unit
};

// The fights and streaks of `moments` (in time order) and their highlight values.
Weighed weigh(const bgmi::AnalysisResult& result, const std::vector<Eligible>& moments) {
  std::map<std::string, const bgmi::EventCandidate*> by_id;
  for (const auto& c : result.candidates) {
    if (c.has_id) by_id.emplace(bgmi::id_as_written(c), &c);
  }
  auto group_of = [&](const std::string& id) {
    auto it = by_id.find(id);
    return it != by_id.end() && it->second->group ? *it->second->group : std::string();
  };

  // One unit per fight or streak: a moment (in time order) joins the one before it when it comes
  // within STREAK_SECONDS of it, the one whose clip it overlaps, and the others of its group.
  std::vector<std::size_t> parent(moments.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  std::function<std::size_t(std::size_t)> root = [&](std::size_t i) { return parent[i] == i ? i : parent[i] = root(parent[i]); };
  auto join = [&](std::size_t a, std::size_t b) { parent[root(a)] = root(b); };
  std::map<std::string, std::size_t> first_of_group;
  std::size_t reaching = 0;  // the earlier moment whose clip ends last
  for (std::size_t i = 0; i < moments.size(); ++i) {
    if (i > 0) {
      if (moments[i].time - moments[i - 1].time <= STREAK_SECONDS + 1e-9) join(i, i - 1);
      if (moments[i].start < moments[reaching].end - 1e-9) join(i, reaching);
      if (moments[i].end > moments[reaching].end) reaching = i;
    }
    const std::string group = group_of(moments[i].id);
    if (group.empty()) continue;
    auto [it, fresh] = first_of_group.emplace(group, i);
    if (!fresh) join(i, it->second);
  }
  std::vector<std::vector<std::size_t>> units;
  std::map<std::size_t, std::size_t> unit_of_root;
  for (std::size_t i = 0; i < moments.size(); ++i) {
    auto [it, fresh] = unit_of_root.emplace(root(i), units.size());
    if (fresh) units.emplace_back();
    units[it->second].push_back(i);
  }

  std::vector<ReelPick> picks;
  for (auto& unit : units) {
    std::sort(unit.begin(), unit.end());
    ReelPick pick;
    pick.start = moments[unit.front()].start;
    pick.end = moments[unit.front()].end;
    std::map<std::string, int> groups;
    int lone = 0, headshots = 0;
    double loudness = 0.0, score = 0.0;
    for (std::size_t i : unit) {
      const Eligible& m = moments[i];
      pick.ids.push_back(m.id);
      pick.start = std::min(pick.start, m.start);
      pick.end = std::max(pick.end, m.end);
      pick.kept = pick.kept || m.kept;
      const std::string group = group_of(m.id);
      if (group.empty()) ++lone;
      else ++groups[group];
      auto it = by_id.find(m.id);
      if (it == by_id.end()) continue;
      const bgmi::EventCandidate& c = *it->second;
      if (headshot(c)) ++headshots;
      if (const double audio = audio_of(c); std::isfinite(audio)) loudness = std::max(loudness, std::clamp(audio, 0.0, 1.0));
      if (std::isfinite(c.score)) score = std::max(score, std::clamp(c.score, 0.0, 1.0));
    }
    int finishes = 0;
    for (const auto& [group, count] : groups) finishes += count > 1 ? 1 : 0;
    pick.kills = lone + static_cast<int>(groups.size());
    const double value = HIGHLIGHT_KILL * pick.kills + HIGHLIGHT_FINISH * finishes + HIGHLIGHT_HEADSHOT * headshots +
                         HIGHLIGHT_LOUDNESS * loudness + score;
    pick.highlight = std::round(value * 1000.0) / 1000.0;
    std::vector<std::string> why;
    if (pick.kept) why.push_back("kept");
    why.push_back(kills_label(pick.kills));
    if (finishes > 0) why.push_back(finishes > 1 ? std::to_string(finishes) + " knocks and finishes" : "knock and finish");
    if (headshots > 0) why.push_back(headshots > 1 ? std::to_string(headshots) + " headshots" : "headshot");
    for (std::size_t k = 0; k < why.size(); ++k) pick.reason += (k ? " · " : "") + why[k];
    picks.push_back(std::move(pick));
  }

  return Weighed{std::move(units), std::move(picks)};
}

}  // namespace

std::map<std::string, double> highlight_values(const bgmi::AnalysisResult& result) {
  const std::vector<Eligible> moments = eligible_clips(result, Json::object(), -1.0, true);
  const Weighed w = weigh(result, moments);
  std::map<std::string, double> values;
  for (std::size_t u = 0; u < w.units.size(); ++u) {
    for (std::size_t i : w.units[u]) values[moments[i].id] = w.picks[u].highlight;
  }
  return values;
}

ReelPlan plan_reel(const bgmi::AnalysisResult& result, const Json& review, const ReelRequest& options,
                   const montage::MontageSettings& settings) {
  ReelPlan plan;
  plan.length_seconds = reel_length(options);
  const std::vector<Eligible> moments = eligible_clips(result, review, options.threshold, true);
  if (moments.empty()) return plan;
  Weighed weighed = weigh(result, moments);
  const std::vector<std::vector<std::size_t>>& units = weighed.units;
  const std::vector<ReelPick>& picks = weighed.picks;

  // The kept first, then by value; each taken when the reel with it still fits.
  std::vector<std::size_t> order(picks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (picks[a].kept != picks[b].kept) return picks[a].kept;
    return picks[a].highlight > picks[b].highlight;
  });
  const montage::SourceFacts facts = analysed_source(result);
  // Planned as the render will plan them (montage_plan: the moments each clip shows, so slowed
  // spans count), merged and laid out by the montage's plan.
  auto clips_of = [&](const std::vector<bool>& taken) {
    std::vector<ClipRequest> clips;
    for (std::size_t u = 0; u < units.size(); ++u) {
      if (!taken[u]) continue;
      for (std::size_t i : units[u]) clips.push_back(ClipRequest{moments[i].id, moments[i].start, moments[i].end});
    }
    return clips;
  };
  auto length_of = [&](const std::vector<bool>& taken) -> std::optional<double> {
    try {
      return montage::plan_montage(montage_plan(result, clips_of(taken)), settings, facts).planned_seconds;
    } catch (const core::EngineError&) {
      return std::nullopt;
    } catch (const core::Refusal&) {
      return std::nullopt;
    }
  };
  std::vector<bool> taken(units.size(), false);
  std::size_t clip_count = 0;
  for (std::size_t u : order) {
    if (!picks[u].kept && clip_count + units[u].size() > MAX_CLIPS) continue;
    taken[u] = true;
    const auto length = length_of(taken);
    if (!picks[u].kept && (!length || *length > plan.length_seconds + 1e-6)) {
      taken[u] = false;
      continue;
    }
    clip_count += units[u].size();
  }
  // A length too short for any of them still gets the best one: a reel is never empty for it.
  if (std::none_of(taken.begin(), taken.end(), [](bool t) { return t; }) && !order.empty()) taken[order.front()] = true;
  if (const auto length = length_of(taken)) plan.planned_seconds = std::round(*length * 1000.0) / 1000.0;
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (!taken[u]) continue;
    for (std::size_t i : units[u]) plan.clips.push_back(ClipRequest{moments[i].id, moments[i].start, moments[i].end});
    plan.picks.push_back(picks[u]);
  }
  return plan;
}

std::string reel_file_name(const std::string& card) {
  constexpr std::size_t MAX_CHARS = 80, MAX_BYTES = 160;
  const std::string text = core::utf8_sanitize("reel " + card);
  std::string stem;
  std::size_t chars = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = core::code_point_at(text, i);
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

std::vector<std::string> reel_preset_ids() {
  std::vector<std::string> ids;
  for (const auto& preset : montage::PRESETS) ids.emplace_back(preset.id);
  return ids;
}

ReelRequest parse_reel_request(const Json& body) {
  ReelRequest request;
  if (body.contains("title") && body["title"].is_string()) request.title = body["title"].get<std::string>();
  request.threshold = body["threshold"].get<double>();
  if (body.contains("music_path") && body["music_path"].is_string()) request.music_path = body["music_path"].get<std::string>();
  if (body.contains("music_gain_db") && body["music_gain_db"].is_number()) request.music_gain_db = body["music_gain_db"].get<double>();
  if (body.contains("music_duck") && body["music_duck"].is_boolean()) request.music_duck = body["music_duck"].get<bool>();
  if (body.contains("preset") && body["preset"].is_string()) request.preset = body["preset"].get<std::string>();
  if (body.contains("length_seconds") && body["length_seconds"].is_number()) {
    request.length_seconds = body["length_seconds"].get<double>();
  }
  return request;
}

MontageRequest reel_request(const bgmi::AnalysisResult& result, const Json& review, const std::string& player, const std::string& date,
                            const ReelRequest& options, ReelPlan* plan_out) {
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
  if (options.preset) s.preset = *options.preset;
  request.settings_record = settings_record(s);
  s.title_text = core::trim(card);  // a card cut at 80 characters may end in a space
  ReelPlan plan = plan_reel(result, review, options, s);
  if (plan.clips.empty()) throw core::Refusal(refusals::REEL_EMPTY);
  request.clips = plan.clips;
  if (plan_out) *plan_out = std::move(plan);
  return request;
}

}  // namespace trovik::jobs
