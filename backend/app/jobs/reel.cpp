#include "app/jobs/reel.hpp"

#include <algorithm>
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

double number(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

Json reel_clips(const Json& result, const Json& review, double threshold) {
  const double duration = number(result, "duration");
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
  if (auto candidates = result.find("candidates"); candidates != result.end() && candidates->is_array()) {
    for (const auto& c : *candidates) {
      if (!c.is_object() || !c.contains("id") || !c.contains("time") || !c["time"].is_number()) continue;
      const auto group = c.find("group");
      all.push_back({text_of(c["id"]), c["time"].get<double>(), number(c, "score"),
                     group != c.end() && group->is_string() ? group->get<std::string>() : std::string()});
    }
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
  for (const Pick& p : chosen) ranges.push_back(saved_trim(p.id, p.time).value_or(default_trim(p.time, duration)));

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
    const auto card = saved_trim(first.id, last.time).value_or(fight_trim(first.time, last.time, duration));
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

ReelRequest parse_reel_request(const Json& body) {
  ReelRequest request;
  if (body.contains("title") && body["title"].is_string()) request.title = body["title"].get<std::string>();
  request.threshold = body["threshold"].get<double>();
  if (body.contains("music_path") && body["music_path"].is_string()) request.music_path = body["music_path"].get<std::string>();
  return request;
}

MontageRequest reel_request(const Json& result, const Json& review, const std::string& player, const std::string& date,
                            const ReelRequest& options) {
  Json clips = reel_clips(result, review, options.threshold);
  if (clips.empty()) throw core::Refusal(refusals::REEL_EMPTY);
  std::string card = options.title ? core::trim(*options.title) : core::trim(player + " · " + date);
  if (card.empty() || card == "·") card = "BGMI highlights";
  card = core::first_chars(card, 80);
  MontageRequest request;
  request.title = "reel " + card;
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
  if (options.music_path) s.music_path = *options.music_path;
  request.settings_record = settings_record(s);
  s.title_text = core::trim(card);  // a card cut at 80 characters may end in a space
  return request;
}

}  // namespace trovik::jobs
