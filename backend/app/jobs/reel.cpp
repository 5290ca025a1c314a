/*
 * Picks a reel's clips from an analysis and its review, then wraps them in a montage request with
 * fixed vertical settings. reel_request is the way in: it takes the windows from reel_clips, which
 * starts from default_trim for each chosen moment, and runs the finished request through the
 * montage route's own schema. Nothing is rendered or written here, and joining overlapping windows
 * is left to the montage plan.
 */
#include "app/jobs/reel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/schema.hpp"
#include "app/core/text.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::jobs {
namespace {

constexpr double MIN_CLIP = 3.0;
constexpr double MAX_CLIP = 15.0;
// The frame strip's reach around a moment, which bounds a trim the page can make.
constexpr double SPAN_BEFORE = 10.0;
constexpr double SPAN_AFTER = 4.0;

double round1(double v) { return std::round(v * 10.0) / 10.0; }

// A missing or non-numeric value reads as 0, which for the duration means unknown and for a score
// means it fails a threshold above 0.
double number(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A numeric id such as 7 becomes "7", so it can match the text keys of decisions and trims.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

std::pair<double, double> default_trim(double time, double duration) {
  const double lo = std::max(0.0, time - SPAN_BEFORE);
  const double hi = duration > 0.0 ? std::min(duration, time + SPAN_AFTER) : time + SPAN_AFTER;
  double start = std::max(lo, time - 4.0);
  double end = std::min(hi, time + 2.0);
  if (end - start < MIN_CLIP) start = std::max(lo, end - MIN_CLIP);
  // A moment at 0.5 s first gives 0 to 2.5; start cannot go below 0, so end moves to 3.0. A video
  // shorter than 3 s still gives a shorter clip, since hi stops at its duration.
  if (end - start < MIN_CLIP) end = std::min(hi, start + MIN_CLIP);
  return {round1(start), round1(end)};
}

Json reel_clips(const Json& result, const Json& review, double threshold) {
  const double duration = number(result, "duration");
  // A named object, because the two references below may bind to it and need it until the function
  // returns.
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
    // One kept moment switches the rule for the whole reel: with a kept moment scoring 0.2 and an
    // undecided one scoring 0.9, only the first is chosen.
    if (any_kept ? d == "keep" : (d != "reject" && p.score >= threshold)) chosen.push_back(p);
  }
  // Sorting comes before the cap of 100 below, so the cap drops the latest moments; equal times
  // keep the candidates' order.
  std::stable_sort(chosen.begin(), chosen.end(), [](const Pick& a, const Pick& b) { return a.time < b.time; });

  Json clips = Json::array();
  for (const Pick& p : chosen) {
    auto [start, end] = default_trim(p.time, duration);
    // A saved trim is the player's choice, when it is one the montage takes.
    if (auto t = trims.find(p.id); t != trims.end() && t->is_array() && t->size() == 2 && (*t)[0].is_number() &&
                                   (*t)[1].is_number()) {
      const double s = (*t)[0].get<double>(), e = (*t)[1].get<double>();
      const double length = e - s;
      // A trim that fails a test here is ignored and the default window stays; the reel is not
      // refused for it.
      if (s >= 0.0 && length >= MIN_CLIP && length <= MAX_CLIP && s <= p.time && p.time <= e &&
          (duration <= 0.0 || e <= duration)) {
        start = s;
        end = e;
      }
    }
    clips.push_back(Json{{"id", p.id}, {"start", start}, {"end", end}, {"group", p.group}});
    if (clips.size() == 100) break;  // the most a montage takes
  }
  // The members of one fight get one clip from the first one's start to the last one's end, when
  // that is not longer than a clip may be; the montage plan then merges them into one.
  for (auto& clip : clips) {
    const std::string group = clip["group"].get<std::string>();
    if (group.empty()) continue;
    double start = clip["start"].get<double>(), end = clip["end"].get<double>();
    for (const auto& other : clips) {
      if (other["group"] != group) continue;
      start = std::min(start, other["start"].get<double>());
      end = std::max(end, other["end"].get<double>());
    }
    // Moments at 20 s and 27 s have windows 16 to 22 and 23 to 29; joined they last 13 s, so both
    // become 16 to 29 and the plan sees one overlap. With the second at 30 s the span is 16 s, and
    // both keep their own windows.
    if (end - start <= MAX_CLIP) {
      for (auto& other : clips) {
        if (other["group"] != group) continue;
        other["start"] = start;
        other["end"] = end;
      }
    }
  }
  // The group served the joining above; the returned clips carry just id, start and end.
  for (auto& clip : clips) clip.erase("group");
  return clips;
}

Json reel_request(const Json& result, const Json& review, const std::string& player, const std::string& date,
                  const ReelOptions& options) {
  Json clips = reel_clips(result, review, options.threshold);
  if (clips.empty()) throw core::Refusal(refusals::REEL_EMPTY);
  std::string card = options.title ? core::trim(*options.title) : core::trim(player + " · " + date);
  // With neither player nor date the trimmed text is a lone "·", which gets the default card, as a
  // blank title does.
  if (card.empty() || card == "·") card = "BGMI highlights";
  card = core::first_chars(card, 80);
  Json settings = Json{{"aspect", "9:16-stack"},
                       {"transition", "crossfade"},
                       {"transition_ms", 300},
                       {"normalize_loudness", true},
                       {"title", Json{{"text", card}, {"seconds", 2.0}}}};
  if (options.music_path) settings["music"] = Json{{"path", *options.music_path}};
  Json request = Json{{"title", "reel " + card}, {"clips", clips}, {"settings", settings}};
  Json errors = Json::array();
  Json valid = core::validate_object(request, montage_request_schema(), Json::array(), errors);
  // A logic_error and not a refusal, because the settings are fixed above: a change to the
  // schema's bounds may need a change here too.
  if (!errors.empty()) throw std::logic_error("A reel made a montage request out of range: " + errors.dump());
  return valid;
}

}  // namespace trovik::jobs
