#include "tools/gameplay/scenario.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "app/core/numbers.hpp"

namespace trovik::gameplay {

namespace {

// A small stateless mixer, so that the numbers and names of one event never depend on the
// order in which frames are drawn.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t key(unsigned seed, int family, int index, int item) {
  return mix(mix(mix(seed) ^ static_cast<std::uint64_t>(family)) ^
             (static_cast<std::uint64_t>(index) << 8) ^ static_cast<std::uint64_t>(item));
}

std::string enemy_name(unsigned seed, int family, int index) {
  static const char* const kNames[] = {"Ghost", "Viper", "Raven", "Blaze", "Nomad", "Falcon"};
  auto k = key(seed, family, index, 99);
  return std::string(kNames[k % 6]) + std::to_string(10 + (k >> 8) % 90);
}

std::string damage_text(unsigned seed, int family, int index, int item) {
  // Three-digit numbers keep every damage number the same width on screen.
  return std::to_string(100 + key(seed, family, index, item) % 90);
}

std::string fmt_time(double t) { return core::format_g(t); }

void add_damage(std::vector<DamageNumber>& out, double t, double event_time, unsigned seed,
                int family, int index) {
  auto whole = damage_interval(event_time);
  if (!whole.contains(t)) return;
  for (int k = 0; k < DAMAGE_NUMBERS; ++k) {
    double from = whole.from + k * DAMAGE_STAGGER_SECONDS;
    if (t < from) continue;
    double rise = core::clamp((t - from) / std::max(whole.until - from, 1e-6));
    out.push_back({damage_text(seed, family, index, k), k, rise});
  }
}

}  // namespace

std::string_view reason_name(Reason reason) {
  return reason == Reason::knock ? "knock" : "elimination";
}

Reason parse_reason(std::string_view text) {
  if (text == "knock") return Reason::knock;
  if (text == "elimination") return Reason::elimination;
  throw std::invalid_argument("unknown event reason: " + std::string(text));
}

std::string_view distractor_name(DistractorKind kind) {
  switch (kind) {
    case DistractorKind::lobby:
      return "lobby";
    case DistractorKind::feed_without_icon:
      return "feed_without_icon";
    case DistractorKind::damage_without_feed:
      return "damage_without_feed";
  }
  return "lobby";
}

DistractorKind parse_distractor(std::string_view text) {
  if (text == "lobby") return DistractorKind::lobby;
  if (text == "feed_without_icon") return DistractorKind::feed_without_icon;
  if (text == "damage_without_feed") return DistractorKind::damage_without_feed;
  throw std::invalid_argument("unknown distractor: " + std::string(text));
}

Interval feed_interval(const Event& event) { return {event.time, event.time + FEED_SECONDS}; }

Interval icon_interval(const Event& event) { return {event.time, event.time + ICON_SECONDS}; }

Interval damage_interval(double event_time) {
  return {event_time - DAMAGE_LEAD_SECONDS, event_time + DAMAGE_TAIL_SECONDS};
}

Interval distractor_interval(const Distractor& d) {
  switch (d.kind) {
    case DistractorKind::lobby:
      return {d.time, d.time + (d.duration > 0 ? d.duration : LOBBY_SECONDS)};
    case DistractorKind::feed_without_icon:
      return {d.time, d.time + (d.duration > 0 ? d.duration : FEED_SECONDS)};
    case DistractorKind::damage_without_feed: {
      // The numbers lead up to the distractor's time as they would lead up to a kill.
      auto whole = damage_interval(d.time);
      if (d.duration > 0) whole.until = whole.from + d.duration;
      return whole;
    }
  }
  return {d.time, d.time};
}

DisplayState display_at(const Scenario& scenario, double t, unsigned seed) {
  DisplayState state;
  for (const auto& d : scenario.distractors) {
    if (d.kind == DistractorKind::lobby && distractor_interval(d).contains(t)) {
      state.lobby = true;
      return state;
    }
  }
  for (const auto& span : scenario.scoped) {
    if (t >= span.start && t < span.end) state.scoped = true;
  }

  // The latest kill message that is still up wins the feed line; likewise the icon.
  double feed_since = -1e300;
  double icon_since = -1e300;
  for (size_t i = 0; i < scenario.events.size(); ++i) {
    const auto& e = scenario.events[i];
    int index = static_cast<int>(i);
    if (feed_interval(e).contains(t) && e.time >= feed_since) {
      feed_since = e.time;
      const char* verb = e.reason == Reason::knock ? " knocked out " : " eliminated ";
      state.feed = FeedMessage{scenario.player_name + verb + enemy_name(seed, 1, index)};
    }
    if (icon_interval(e).contains(t) && e.time >= icon_since) {
      icon_since = e.time;
      state.icon = e.reason;
    }
    add_damage(state.damage, t, e.time, seed, 1, index);
  }
  for (size_t i = 0; i < scenario.distractors.size(); ++i) {
    const auto& d = scenario.distractors[i];
    int index = static_cast<int>(i);
    auto on = distractor_interval(d);
    if (d.kind == DistractorKind::feed_without_icon && on.contains(t) && d.time >= feed_since) {
      feed_since = d.time;
      state.feed = FeedMessage{scenario.player_name + " knocked out " + enemy_name(seed, 2, index)};
    }
    if (d.kind == DistractorKind::damage_without_feed && on.contains(t)) {
      add_damage(state.damage, t, d.time, seed, 2, index);
    }
  }
  return state;
}

std::vector<double> burst_times(const Scenario& scenario) {
  std::vector<double> out;
  for (const auto& e : scenario.events) out.push_back(e.time);
  for (const auto& d : scenario.distractors) {
    if (d.kind == DistractorKind::damage_without_feed) out.push_back(d.time);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Scenario demo_scenario(double duration, unsigned seed) {
  // Slots of 4.5 s in a 27 s period: event, quiet, event, distractor, event, quiet. Every
  // element of a slot fits inside it, so nothing hides another element and same-reason
  // events are always more than 3 s apart.
  constexpr double kSlot = 4.5;
  Scenario s;
  int event_count = 0;
  int distractor_count = 0;
  for (int slot = 0;; ++slot) {
    double start = slot * kSlot;
    if (start + kSlot > duration) break;
    int pos = slot % 6;
    int period = slot / 6;
    double jitter = static_cast<double>(key(seed, 3, slot, 0) % 6) * 0.1;  // 0 .. 0.5 s
    if (pos == 0 || pos == 2 || pos == 4) {
      Reason r = event_count % 2 == 0 ? Reason::knock : Reason::elimination;
      s.events.push_back({start + 1.0 + jitter, r});
      if (pos == 4 && period % 2 == 1) s.scoped.push_back({start + 0.2, start + 4.2});
      ++event_count;
    } else if (pos == 3) {
      auto kind = static_cast<DistractorKind>(distractor_count % 3);
      s.distractors.push_back({start + 1.0 + jitter, kind, 0.0});
      ++distractor_count;
    } else if (pos == 1 && period % 2 == 0) {
      s.scoped.push_back({start + 0.5, start + 3.5});
    }
  }
  return s;
}

void validate_scenario(const Scenario& scenario, double duration) {
  auto inside = [&](double t) { return std::isfinite(t) && t >= 0.0 && t < duration; };
  for (const auto& e : scenario.events) {
    if (!inside(e.time)) {
      throw std::invalid_argument("event time " + fmt_time(e.time) + " lies outside the clip");
    }
  }
  for (const auto& d : scenario.distractors) {
    if (!inside(d.time)) {
      throw std::invalid_argument("distractor time " + fmt_time(d.time) +
                                  " lies outside the clip");
    }
    if (!std::isfinite(d.duration) || d.duration < 0.0) {
      throw std::invalid_argument("distractor duration must be 0 or more");
    }
  }
  for (const auto& span : scenario.scoped) {
    if (!std::isfinite(span.start) || !std::isfinite(span.end) || span.start < 0.0 ||
        span.end <= span.start) {
      throw std::invalid_argument("scoped period " + fmt_time(span.start) + ".." +
                                  fmt_time(span.end) + " is empty or negative");
    }
  }
  if (scenario.player_name.empty()) throw std::invalid_argument("player name is empty");
}

}  // namespace trovik::gameplay
