#pragma once
// Verification of one seed moment over a dense 9-frame window (when the kill message rises and
// the icons appear, what the detector sees on the best frames), and the merge of all accepted
// candidates of a video into the numbered event list.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/services/bgmi_highlights/event_model.hpp"
#include "app/services/bgmi_highlights/hud_features.hpp"

namespace trovik::bgmi {

inline constexpr double WINDOW_FPS = 4.0;
inline constexpr int WINDOW_FRAMES = 9;
inline constexpr double WINDOW_SECONDS = WINDOW_FRAMES / WINDOW_FPS;  // 2.25
inline constexpr double WINDOW_LEAD_SECONDS = 1.0;
inline constexpr double MERGE_GAP_SECONDS = 3.0;

// One decoded frame of a verification window.
struct WindowFrame {
  double time = 0.0;
  cv::Mat frame;
  VisualFeatures visual;  // temporal overwritten by the window's temporal evidence
  double audio = 0.0;
  double rank = 0.0;
};

// What the window as a whole says.
struct WindowValues {
  std::vector<float> presence;  // own_feed per frame, window order
  double onset = 0.0;
  double threshold = 0.28;
  int longest_run = 0;
  double persistence = 0.0;
  double temporal = 0.0;
  std::optional<double> feed_anchor;
  std::optional<double> knock_anchor;
  std::optional<double> elimination_anchor;
};

// The 13 signals of a candidate, each rounded to 3 decimals.
struct CandidateSignals {
  double overall = 0.0;
  double kill_feed = 0.0;
  double own_feed = 0.0;
  double event_icon = 0.0;
  double knock = 0.0;
  double elimination = 0.0;
  double damage = 0.0;
  double audio = 0.0;
  double feed_motion = 0.0;
  double temporal = 0.0;
  double scope = 0.0;
  double non_gameplay = 0.0;
  double player_name = 0.0;
  core::Json to_json() const;
};

// A verified event. onset_anchored lives only until the merge; id is given by the merge.
struct EventCandidate {
  double time = 0.0;  // rounded to 2 decimals
  bool onset_anchored = false;
  double score = 0.0;
  std::string reason;
  int evidence_count = 0;
  CandidateSignals signals;
  ModelScores model;
  std::string id;
  // time, score, reason, evidence_count, signals, model, id (never onset_anchored).
  core::Json to_json() const;
};

// The window's frames (time and frame only), or empty when cancelled. Decoder errors pass
// through (core::EngineError "FFmpeg could not verify a BGMI event window: ...").
std::vector<WindowFrame> _dense_frames_at(const std::string& source_path, double seed_time,
                                          double duration, int source_width, int source_height,
                                          const core::CancelEvent& cancel_event);

// The accepted candidates of one seed: none, one or two (one per reason). window_decoded, when
// given, says whether a window was decoded (false only after cancellation).
std::vector<EventCandidate> _verify_seed(const std::string& source_path, double seed_time, double duration,
                                         int source_width, int source_height,
                                         const std::vector<float>& audio_impacts, DetectorSession& session,
                                         const core::CancelEvent& cancel_event, bool* window_decoded = nullptr);

// The time of the first frame (from position 1 on) where the key's value crosses its own
// threshold (max(0.28, 0.52 x the window's highest value)) upwards; absent otherwise.
std::optional<double> icon_anchor(const std::vector<WindowFrame>& frames, std::string_view key);

// Collapses candidates of the same reason less than min_gap apart into the strongest, sorts by
// time and numbers them event-001, event-002, ...
std::vector<EventCandidate> _merge_candidates(const std::vector<EventCandidate>& candidates,
                                              double min_gap = MERGE_GAP_SECONDS);

// ---- Pure parts, exposed for tests ----

// Window start: one second before the seed, inside [0, max(0, duration - 2.25)].
double _window_start(double seed_time, double duration);
// Measures every frame (visual_features chained within the window; audio at its time).
void _measure_window(std::vector<WindowFrame>& frames, const std::vector<float>& audio_impacts);
// Presence, onset, threshold, run, persistence, temporal and the anchors, from the frames'
// time and visual measurements.
WindowValues _window_values(const std::vector<WindowFrame>& frames);
// Overwrites every frame's temporal (max(temporal score, 0.72 x feed motion), 4 decimals) and
// sets its rank.
void _rank_frames(std::vector<WindowFrame>& frames, const WindowValues& values);
// Indices of the (up to) three highest-ranked frames, highest first, ties in window order.
std::vector<size_t> _best_frames(const std::vector<WindowFrame>& frames);
// The anchor an event of this reason takes: its icon's anchor, else the feed anchor.
std::optional<double> _event_anchor(const std::string& reason, const WindowValues& values);
// The working candidate of one scored frame.
EventCandidate _build_candidate(const WindowFrame& frame, const ModelScores& model, const CandidateScore& scored,
                                std::optional<double> anchor);
// The acceptance rule, on the rounded values stored in the candidate.
bool _is_accepted(const EventCandidate& candidate);
// Scores the best frames with the detector and returns the accepted best candidate of each
// reason, reasons in the order they first appeared.
std::vector<EventCandidate> _window_candidates(const std::vector<WindowFrame>& frames, const WindowValues& values,
                                               DetectorSession& session);
// "event-{n}", n zero-padded to at least 3 digits.
std::string _event_id(size_t position);

}  // namespace trovik::bgmi
