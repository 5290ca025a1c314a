/*
 * Decodes a short dense window of frames around a seed time, measures it, and turns its strongest
 * frames into accepted candidates. Control runs decode, measure, window values, rank, candidates;
 * each step reads what the one before wrote into the shared WindowFrame list, so the order is
 * fixed. The cheap picture and audio measurements choose the few frames that the detector then
 * runs on. Kill-feed lines are read last, from whole frames or from bands cut out earlier, and
 * just for the candidates handed in. Merging sightings of one event and pairing knocks with
 * finishes work later on the candidates alone, without pictures.
 */
#include "app/services/bgmi_highlights/event_verification.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/core/numbers.hpp"
#include "app/services/bgmi_highlights/audio_impacts_internal.hpp"
#include "app/services/bgmi_highlights/event_verification_internal.hpp"
#include "app/services/bgmi_highlights/frame_decoding_internal.hpp"
#include "app/services/bgmi_highlights/icon_detector_internal.hpp"
#include "app/services/bgmi_highlights/player_names.hpp"

namespace trovik::bgmi {
namespace {

// A series counts as active from the larger of this floor and ACTIVE_SHARE of its own peak. A peak
// of 0.9 gives 0.468; a peak of 0.4 would give 0.208, so the floor of 0.28 holds and weak noise
// does not become an onset.
constexpr double ACTIVE_FLOOR = 0.28;
constexpr double ACTIVE_SHARE = 0.52;
// Each frame scored costs one detector run, so this bounds the inference done per window.
constexpr size_t FRAMES_TO_SCORE = 3;

double r3(double v) { return core::round_half_even(v, 3); }

// The first upward crossing of the threshold, from position 1 on.
template <typename Series, typename Threshold>
std::optional<double> first_rise(const std::vector<WindowFrame>& frames, const Series& values,
                                 Threshold threshold) {
  // A rise needs a lower value before it. A series already active in the first frame therefore has
  // no onset there, because it began before the window; it must drop and rise again to give one.
  for (size_t i = 1; i < values.size() && i < frames.size(); ++i) {
    if (values[i] >= threshold && values[i - 1] < threshold) return frames[i].time;
  }
  return std::nullopt;
}

}  // namespace

// Score, signals and model keep their defaults, so a manual event carries no measured evidence.
EventCandidate EventCandidate::manual(std::string id, double time) {
  EventCandidate c;
  c.time = time;
  c.reason = "manual";
  c.id = std::move(id);
  c.owner = "player";
  return c;
}

core::Json EventCandidate::to_json() const {
  // A candidate that was read back gives its stored JSON unchanged; edits to its other fields do
  // not show in the output.
  if (read_back) return written;
  core::Json out = core::Json::object();
  out["time"] = time;
  out["score"] = score;
  out["reason"] = reason;
  out["evidence_count"] = evidence_count;
  out["signals"] = signals.to_json();
  out["model"] = model.to_json();
  out["id"] = id;
  // Absent optional values are written as null, so the key is there either way.
  out["feed"] = feed ? feed->to_json() : core::Json(nullptr);
  out["group"] = group ? core::Json(*group) : core::Json(nullptr);
  out["preview_time"] = preview_time ? core::Json(*preview_time) : core::Json(nullptr);
  out["owner"] = owner ? core::Json(*owner) : core::Json(nullptr);
  return out;
}

double _window_start(double seed_time, double duration) {
  // The upper bound keeps the whole window inside the video. For a video shorter than the window
  // it becomes 0, and the window starts at the beginning.
  return _clamp(seed_time - WINDOW_LEAD_SECONDS, 0.0, std::max(0.0, duration - WINDOW_SECONDS));
}

std::vector<WindowFrame> _dense_frames_at(const std::string& source_path, double seed_time, double duration,
                                          int source_width, int source_height,
                                          const core::CancelEvent& cancel_event,
                                          services::EngineEnvironment& environment) {
  const auto [width, height] = _analysis_geometry(source_width, source_height);
  const double start = _window_start(seed_time, duration);
  auto decoded = _decode_frame_window(source_path, start, WINDOW_SECONDS, WINDOW_FPS, WINDOW_FRAMES, width,
                                      height, cancel_event, environment);
  std::vector<WindowFrame> frames;
  frames.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    WindowFrame f;
    // Times follow from the position in the window, not from the decoder. The cap just before the
    // end of the video can give several last frames the same time.
    f.time = std::min(duration - 0.05, start + static_cast<double>(i) / WINDOW_FPS);
    f.frame = std::move(decoded[i]);
    frames.push_back(std::move(f));
  }
  return frames;
}

void _measure_window(std::vector<WindowFrame>& frames, const std::vector<float>& audio_impacts) {
  cv::Mat previous_feed;  // the chain starts afresh in every window
  for (auto& f : frames) {
    // Each frame is measured against the feed picture of the frame before it, so the frames must
    // be in time order.
    auto [visual, feed] = visual_features(f.frame, previous_feed);
    previous_feed = std::move(feed);
    f.visual = visual;
    f.audio = _audio_score_at(audio_impacts, f.time);
  }
}

std::optional<double> icon_anchor(const std::vector<WindowFrame>& frames, std::string_view key) {
  std::vector<double> values;
  values.reserve(frames.size());
  for (const auto& f : frames) values.push_back(f.visual.get(key));
  // Without this return the peak below would be read through the end iterator of an empty list.
  if (values.empty()) return std::nullopt;
  const double highest = *std::max_element(values.begin(), values.end());
  return first_rise(frames, values, std::max(ACTIVE_FLOOR, ACTIVE_SHARE * highest));
}

// Finds the first frame far enough after the event in which the player's own message is still
// active; there is none when the message has faded by then or the window ends too soon.
std::optional<double> _preview_time(const std::vector<WindowFrame>& frames, const WindowValues& values, double time) {
  // The series is compared with the threshold in its own precision, as the window's values are.
  const float active = static_cast<float>(values.threshold);
  for (const auto& f : frames) {
    // The tiny tolerance keeps a frame exactly at the lead time from being lost to floating-point
    // error.
    if (f.time + 1e-9 >= time + PREVIEW_LEAD_SECONDS && static_cast<float>(f.visual.own_feed) >= active) {
      return core::round_half_even(f.time, 2);
    }
  }
  return std::nullopt;
}

// Example: presence 0, 0.1, 0.3, 0.3 has a largest step of 0.2 and a threshold of 0.28 (the
// floor). Two active frames in a row give a persistence of 0.667, temporal is 0.2 / 0.35 x 0.72 +
// 0.667 x 0.28 = 0.598, and the feed anchor is the third frame's time.
WindowValues _window_values(const std::vector<WindowFrame>& frames) {
  WindowValues w;
  for (const auto& f : frames) w.presence.push_back(static_cast<float>(f.visual.own_feed));
  const auto& p = w.presence;
  if (p.empty()) return w;

  float onset = 0.0f;
  // Falls count as zero, so a message that only fades out has no onset.
  for (size_t i = 1; i < p.size(); ++i) onset = std::max(onset, std::max(0.0f, p[i] - p[i - 1]));
  w.onset = onset;

  const double highest = *std::max_element(p.begin(), p.end());
  w.threshold = std::max(ACTIVE_FLOOR, ACTIVE_SHARE * highest);
  // The series is single precision; it is compared with the threshold in its own precision.
  const float active = static_cast<float>(w.threshold);

  int run = 0;
  for (float v : p) {
    // A single frame below the threshold ends the run; separate runs are not added together.
    run = v >= active ? run + 1 : 0;
    w.longest_run = std::max(w.longest_run, run);
  }
  w.persistence = _clamp(w.longest_run / 3.0);
  w.temporal = _clamp(w.onset / 0.35 * 0.72 + w.persistence * 0.28);
  w.feed_anchor = first_rise(frames, p, active);
  w.knock_anchor = icon_anchor(frames, "knock_icon");
  w.elimination_anchor = icon_anchor(frames, "elimination_icon");
  return w;
}

// Must run before the candidates are made: it replaces each frame's temporal value, which scoring
// reads later, and sets the rank that _best_frames sorts by.
void _rank_frames(std::vector<WindowFrame>& frames, const WindowValues& values) {
  for (auto& f : frames) {
    auto& v = f.visual;
    v.temporal = core::round_half_even(std::max(values.temporal, 0.72 * v.feed_motion), 4);
    // The weights add up to 1, with the player's own message counting for about half. No detector
    // score is in here, since the rank decides where the detector runs.
    f.rank = 0.52 * v.own_feed + 0.25 * std::max(v.knock_icon, v.elimination_icon) + 0.1 * v.damage +
             0.08 * f.audio + 0.05 * v.temporal;
  }
}

// Returns positions in the frame list, strongest first and not in time order. The stable sort lets
// the earlier frame win a tie.
std::vector<size_t> _best_frames(const std::vector<WindowFrame>& frames) {
  std::vector<size_t> order(frames.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return frames[a].rank > frames[b].rank; });
  if (order.size() > FRAMES_TO_SCORE) order.resize(FRAMES_TO_SCORE);
  return order;
}

// The icon's own onset is preferred, then the onset of the message. With neither, the candidate
// falls back to the time of its frame.
std::optional<double> _event_anchor(const std::string& reason, const WindowValues& values) {
  const auto& icon = reason == "elimination" ? values.elimination_anchor : values.knock_anchor;
  return icon ? icon : values.feed_anchor;
}

EventCandidate _build_candidate(const WindowFrame& frame, const ModelScores& m, const CandidateScore& scored,
                                std::optional<double> anchor) {
  const VisualFeatures& v = frame.visual;
  const FusedTerms t = fused_terms(m, v);

  EventCandidate c;
  c.time = core::round_half_even(anchor ? *anchor : frame.time, 2);
  // Records whether the time is a true onset or just the time of the scored frame; merging prefers
  // onsets.
  c.onset_anchored = anchor.has_value();
  c.score = scored.score;
  c.reason = scored.reason;
  c.evidence_count = scored.evidence_count;
  auto& s = c.signals;
  s.overall = scored.score;
  s.kill_feed = t.kill_feed;
  s.own_feed = t.own_feed;
  s.event_icon = t.icon;  // the icons alone, without the score's share of the own message
  s.knock = t.knock;
  s.elimination = t.elimination;
  s.damage = t.damage;
  s.audio = frame.audio;
  s.feed_motion = v.feed_motion;
  s.temporal = v.temporal;  // the window's value, already combined with the feed motion
  s.scope = t.scope;
  s.non_gameplay = v.non_gameplay;
  s.player_name = 0.0;
  // Rounding comes before the acceptance test, which therefore sees rounded values: an own message
  // of 0.4496 becomes 0.45 and passes the 0.45 limit.
  for (const auto& signal : CANDIDATE_SIGNALS) s.*signal.value = r3(s.*signal.value);
  c.model = m;
  return c;
}

bool _is_accepted(const EventCandidate& c) {
  const auto& s = c.signals;
  // The first four conditions must all hold, and one of motion over time, sound or damage must
  // back them. The event icon here is the icon alone, so a strong message cannot stand in for a
  // missing icon.
  return s.own_feed >= 0.45 && s.event_icon >= 0.3 && s.non_gameplay < 0.55 && c.score >= 0.6 &&
         (s.temporal >= 0.25 || s.audio >= 0.55 || s.damage >= 0.35);
}

std::vector<EventCandidate> _window_candidates(const std::vector<WindowFrame>& frames, const WindowValues& values,
                                               DetectorSession& session, FeedReaders* readers, FeedMemo* memo) {
  std::vector<EventCandidate> best;  // one per reason, in the order the reasons first appeared
  // Several frames may show the same event, so the best-scoring candidate of each reason is held
  // and the acceptance test comes afterwards.
  for (size_t index : _best_frames(frames)) {
    const WindowFrame& f = frames[index];
    const ModelScores m = model_scores(session, f.frame);
    const CandidateScore scored = score_candidate(m, f.visual, f.audio);
    EventCandidate c = _build_candidate(f, m, scored, _event_anchor(scored.reason, values));
    // Depends on the candidate's final, rounded time, so it can be set only once the candidate is
    // built.
    c.preview_time = _preview_time(frames, values, c.time);
    auto held = std::find_if(best.begin(), best.end(),
                             [&](const EventCandidate& b) { return b.reason == c.reason; });
    // On equal scores the held candidate stays, which is the one from the higher-ranked frame.
    if (held == best.end()) best.push_back(std::move(c));
    else if (c.score > held->score) *held = std::move(c);
  }
  std::vector<EventCandidate> accepted;
  for (auto& c : best)
    if (_is_accepted(c)) accepted.push_back(std::move(c));
  // A reader is acquired only when something was accepted, and the lease is held until the reading
  // is done. If it holds no reader, the candidates stay without a line.
  if (readers && !accepted.empty()) {
    const auto lease = readers->acquire();
    if (lease.get()) _read_feeds(accepted, frames, *lease.get(), memo);
  }
  return accepted;
}

// Gathers the frames whose pictures later steps may need: those for the detector, then those
// around every time a candidate could take.
std::vector<size_t> _frames_to_keep(const std::vector<WindowFrame>& frames, const WindowValues& values) {
  std::vector<size_t> keep = _best_frames(frames);
  std::vector<double> times;
  // The detector has not yet decided the reason, so all three anchors are covered.
  for (const auto& anchor : {values.knock_anchor, values.elimination_anchor, values.feed_anchor})
    if (anchor) times.push_back(*anchor);
  for (size_t i : keep) times.push_back(frames[i].time);
  std::vector<double> frame_times;
  for (const auto& f : frames) frame_times.push_back(f.time);
  for (double t : times) {
    // The candidate's time is rounded, and its line read from the frames of the rounded time.
    for (size_t i : _feed_frame_order(frame_times, core::round_half_even(t, 2)))
      if (std::find(keep.begin(), keep.end(), i) == keep.end()) keep.push_back(i);
  }
  return keep;
}

namespace {

void read_feeds(std::vector<EventCandidate>& candidates, const std::vector<TimedFrame>& timed, FeedReader& reader,
                FeedMemo* memo, FeedPicture picture) {
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto& c = candidates[i];
    // Searches only the candidates before this one, whose reading is already settled.
    const auto earlier = std::find_if(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const EventCandidate& e) { return std::abs(e.time - c.time) < FEED_MOMENT_SECONDS; });
    if (earlier != candidates.begin() + static_cast<std::ptrdiff_t>(i)) {
      // An empty result is copied too, so a moment that gave no line is not read again.
      c.feed = earlier->feed;
      continue;
    }
    c.feed = read_feed_around(reader, timed, c.time, FEED_READS, memo, picture);
  }
}

}  // namespace

void _read_feeds(std::vector<EventCandidate>& candidates, const std::vector<WindowFrame>& frames,
                 FeedReader& reader, FeedMemo* memo) {
  std::vector<TimedFrame> timed;
  // Holds pointers into the frame list, which must stay in place until the reading is done.
  for (const auto& f : frames) timed.push_back({f.time, &f.frame});
  read_feeds(candidates, timed, reader, memo, FeedPicture::Frame);
}

// Times and bands run parallel to the frames. A band stays empty where no candidate would look at
// that frame.
FeedBands _feed_bands(const std::vector<WindowFrame>& frames, const std::vector<EventCandidate>& candidates) {
  FeedBands out;
  for (const auto& f : frames) out.times.push_back(f.time);
  out.bands.resize(frames.size());
  for (const auto& c : candidates) {
    for (size_t i : _feed_frame_order(out.times, c.time)) {
      const cv::Mat& frame = frames[i].frame;
      // A frame wanted by two candidates is cut once.
      if (!out.bands[i].empty() || frame.empty() || frame.type() != CV_8UC3) continue;
      // A copy: the band alone outlives the frame.
      out.bands[i] = _feed_region(frame).clone();
    }
  }
  return out;
}

void _read_feeds(std::vector<EventCandidate>& candidates, const FeedBands& bands, FeedReader& reader,
                 FeedMemo* memo) {
  std::vector<TimedFrame> timed;
  for (size_t i = 0; i < bands.times.size(); ++i) timed.push_back({bands.times[i], &bands.bands[i]});
  read_feeds(candidates, timed, reader, memo, FeedPicture::Band);
}

// Pairs a knock with the first later finish of the same victim within the gap. The candidates must
// be in ascending time, because the inner loop stops at the first one beyond the gap.
void _group_fights(std::vector<EventCandidate>& candidates, double max_gap) {
  // Clearing old groups first lets the grouping be run again on the same list.
  for (auto& c : candidates) c.group.reset();
  size_t fights = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto& knock = candidates[i];
    if (knock.group || !knock.feed || knock.feed->action != "knocked out") continue;
    for (size_t j = i + 1; j < candidates.size() && candidates[j].time - knock.time <= max_gap; ++j) {
      auto& finish = candidates[j];
      // Any action other than a knock counts as the finish, and one already paired is not used
      // twice.
      if (finish.group || !finish.feed || finish.feed->action == "knocked out") continue;
      if (!same_player(knock.feed->victim, finish.feed->victim)) continue;
      char id[32];
      std::snprintf(id, sizeof id, "fight-%03zu", ++fights);
      knock.group = id;
      finish.group = id;
      break;
    }
  }
}

std::vector<EventCandidate> _verify_seed(const std::string& source_path, double seed_time, double duration,
                                         int source_width, int source_height,
                                         const std::vector<float>& audio_impacts, DetectorSession& session,
                                         const core::CancelEvent& cancel_event,
                                         services::EngineEnvironment& environment, bool* window_decoded,
                                         FeedReaders* readers) {
  auto frames =
      _dense_frames_at(source_path, seed_time, duration, source_width, source_height, cancel_event, environment);
  // Lets the caller tell a window that gave no frames from one that was examined and held no
  // event.
  if (window_decoded) *window_decoded = !frames.empty();
  if (frames.empty()) return {};
  _measure_window(frames, audio_impacts);
  const WindowValues values = _window_values(frames);
  _rank_frames(frames, values);
  return _window_candidates(frames, values, session, readers);
}

// The number is padded to three digits and simply grows beyond that: 7 gives event-007, 1000 gives
// event-1000.
std::string _event_id(size_t position) {
  char text[32];
  std::snprintf(text, sizeof text, "event-%03zu", position);
  return text;
}

std::vector<EventCandidate> _merge_candidates(const std::vector<EventCandidate>& candidates, double min_gap) {
  // Pointers into the caller's list, which is not changed here; the kept events are copies, so
  // adjusting them leaves the sightings as they were.
  std::vector<const EventCandidate*> by_score;
  for (const auto& c : candidates) by_score.push_back(&c);
  std::stable_sort(by_score.begin(), by_score.end(),
                   [](const EventCandidate* a, const EventCandidate* b) { return a->score > b->score; });

  std::vector<EventCandidate> kept;
  std::vector<std::vector<const EventCandidate*>> sightings;  // of each kept one, itself first
  for (const EventCandidate* c : by_score) {
    auto nearby = std::find_if(kept.begin(), kept.end(), [&](const EventCandidate& k) {
      return std::abs(k.time - c->time) < min_gap;
    });
    // Closeness alone does not merge: with a gap of 1 s, a knock at 10.0 and an elimination at
    // 10.5 remain two events.
    if (nearby == kept.end() || nearby->reason != c->reason) {
      kept.push_back(*c);
      sightings.push_back({c});
      continue;
    }
    // Same event seen again: the strongest stays, but an onset-anchored sighting says better
    // when the event began.
    sightings[static_cast<size_t>(nearby - kept.begin())].push_back(c);
    // An onset replaces a plain frame time, and among onsets the earliest wins. A kept event at
    // 12.4 without onset, scoring 0.9, takes the time 11.8 from an anchored sighting scoring 0.7
    // but keeps its 0.9.
    if (c->onset_anchored && (!nearby->onset_anchored || nearby->time > c->time)) {
      nearby->time = c->time;
      nearby->preview_time = c->preview_time;  // found from that time
      nearby->onset_anchored = true;
    }
  }
  // A line belongs to the moment it was read at: of the sightings read at the event's own moment,
  // the most confident reading. A sighting seconds away may have read the line of another kill.
  for (size_t i = 0; i < kept.size(); ++i) {
    std::optional<FeedLine> feed;
    for (const EventCandidate* s : sightings[i]) {
      if (!s->feed || std::abs(s->time - kept[i].time) >= FEED_MOMENT_SECONDS) continue;
      // Sightings are in descending score, so equal confidence leaves the line of the stronger
      // one.
      if (!feed || s->feed->confidence > feed->confidence) feed = s->feed;
    }
    // Also clears the line the event came with, when its time has moved and no sighting with a
    // line is close enough to the new one.
    kept[i].feed = std::move(feed);
  }
  // Sorting has to wait until here, because the sightings are matched to the kept events by
  // position.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const EventCandidate& a, const EventCandidate& b) { return a.time < b.time; });
  for (size_t i = 0; i < kept.size(); ++i) {
    // The times are settled, so the flag is reset, and ids are numbered from 1 in time order,
    // replacing earlier ones.
    kept[i].onset_anchored = false;
    kept[i].id = _event_id(i + 1);
  }
  return kept;
}

}  // namespace trovik::bgmi
