#pragma once
// Verification of one seed moment over a dense 9-frame window (when the kill message rises and
// the icons appear, what the detector sees on the best frames), and the merge of all accepted
// candidates of a video into the numbered event list. This header holds the records: a window's
// frames and values, and the verified event as the result document lists it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "app/core/json_writer.hpp"
#include "app/services/bgmi_highlights/event_model.hpp"
#include "app/services/bgmi_highlights/hud_features.hpp"
#include "app/services/bgmi_highlights/kill_feed_text.hpp"
#include "app/services/bgmi_highlights/signals.hpp"

namespace trovik::bgmi {

inline constexpr double WINDOW_FPS = 4.0;
inline constexpr int WINDOW_FRAMES = 9;
inline constexpr double WINDOW_SECONDS = WINDOW_FRAMES / WINDOW_FPS;  // 2.25
inline constexpr double WINDOW_LEAD_SECONDS = 1.0;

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
  std::optional<FeedLine> feed;      // the kill-feed line read at the moment, when one could be
  std::optional<std::string> group;  // "fight-NNN" for a knock and the finish of the same enemy
  // Where the window saw the own kill message on screen after the moment (a preview there shows
  // it; the moment itself may come a frame or two before the message).
  std::optional<double> preview_time;
  // Whose kill the service decided it is: "player" or "other" (set when the candidates are split).
  std::optional<std::string> owner;
  // An entry read back from a saved result (AnalysisResult::from_json, read_back) is kept as it
  // was written: its key order, keys this version does not know, an id written as a number, even
  // an entry that is no object (a result an analysis made is not checked). Of it, id holds
  // the id's text (has_id false when it has none), time its time (NaN when not a number) and
  // group its group.
  core::Json written;
  bool read_back = false;
  bool has_id = true;
  // time, score, reason, evidence_count, signals, model, id, feed, group, preview_time, owner
  // (null when absent; never onset_anchored); an entry read back as it was written.
  core::Json to_json() const;
  // A moment the player adds by hand: reason manual, no score, no evidence, no feed.
  static EventCandidate manual(std::string id, double time);
};

// The time of the first frame (from position 1 on) where the key's value crosses its own
// threshold (max(0.28, 0.52 x the window's highest value)) upwards; absent otherwise.
std::optional<double> icon_anchor(const std::vector<WindowFrame>& frames, std::string_view key);

}  // namespace trovik::bgmi
