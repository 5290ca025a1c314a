#pragma once
// Event verification step by step (the pipeline calls _verify_seed for each seed, then
// _merge_candidates), for the engine's own files and its tests.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/services/bgmi_highlights/event_model.hpp"
#include "app/services/bgmi_highlights/event_verification.hpp"

namespace trovik::bgmi {

inline constexpr double MERGE_GAP_SECONDS = 3.0;
// Sightings less than this far apart show one moment, and one reading of the line serves them.
inline constexpr double FEED_MOMENT_SECONDS = 1.0;

// The window's frames (time and frame only), or empty when cancelled. Decoder errors pass
// through (core::EngineError "FFmpeg could not verify a BGMI event window: ...").
std::vector<WindowFrame> _dense_frames_at(const std::string& source_path, double seed_time,
                                          double duration, int source_width, int source_height,
                                          const core::CancelEvent& cancel_event,
                                          services::EngineEnvironment& environment);

// The accepted candidates of one seed: none, one or two (one per reason). window_decoded, when
// given, says whether a window was decoded (false only after cancellation).
std::vector<EventCandidate> _verify_seed(const std::string& source_path, double seed_time, double duration,
                                         int source_width, int source_height,
                                         const std::vector<float>& audio_impacts, DetectorSession& session,
                                         const core::CancelEvent& cancel_event,
                                         services::EngineEnvironment& environment, bool* window_decoded = nullptr,
                                         FeedReaders* readers = nullptr);

// Collapses candidates of the same reason less than min_gap apart into the strongest, sorts by
// time and numbers them event-001, event-002, ... The merged candidate's line is the most
// confident one read by its sightings at its (final) moment, never one read seconds away.
std::vector<EventCandidate> _merge_candidates(const std::vector<EventCandidate>& candidates,
                                              double min_gap = MERGE_GAP_SECONDS);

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
// A preview this long after the moment or later: the frame of the crossing itself may still be
// decoded a little before the message shows.
inline constexpr double PREVIEW_LEAD_SECONDS = 0.2;
// The time of the first frame at least PREVIEW_LEAD_SECONDS after `time` whose own-feed presence
// is at the window's active threshold, rounded to 2 decimals; absent when the window has none.
std::optional<double> _preview_time(const std::vector<WindowFrame>& frames, const WindowValues& values, double time);
// The acceptance rule, on the rounded values stored in the candidate.
bool _is_accepted(const EventCandidate& candidate);
// Scores the best frames with the detector and returns the accepted best candidate of each
// reason, reasons in the order they first appeared. With readers, each accepted candidate's
// kill-feed line is read from the window's frames nearest its time (through the memo, when the
// window's frames come from a stream that other windows share).
std::vector<EventCandidate> _window_candidates(const std::vector<WindowFrame>& frames, const WindowValues& values,
                                               DetectorSession& session, FeedReaders* readers = nullptr,
                                               FeedMemo* memo = nullptr);
// The frames a window must keep with pixels: its best frames, and the frames nearest every time
// one of its candidates can take (an anchor or a best frame's time), from which the line is read.
std::vector<size_t> _frames_to_keep(const std::vector<WindowFrame>& frames, const WindowValues& values);
// Reads the feed line of each candidate from the window's frames nearest its time, chosen by
// time alone (one reading serves candidates less than a second apart).
void _read_feeds(std::vector<EventCandidate>& candidates, const std::vector<WindowFrame>& frames,
                 FeedReader& reader, FeedMemo* memo = nullptr);

// The feed bands (cut out of their frames) that the lines of a window's candidates are read from,
// with every frame's time, so that the reading can wait until a candidate is known to be wanted:
// a frame no candidate reads from has no band.
struct FeedBands {
  std::vector<double> times;
  std::vector<cv::Mat> bands;
};
FeedBands _feed_bands(const std::vector<WindowFrame>& frames, const std::vector<EventCandidate>& candidates);
// _read_feeds on the kept bands: the same readings as on the window's frames.
void _read_feeds(std::vector<EventCandidate>& candidates, const FeedBands& bands, FeedReader& reader,
                 FeedMemo* memo = nullptr);

// A knock and a later elimination or finish of the same victim (names compared by the player-name
// rule) at most this far apart are one fight.
inline constexpr double FIGHT_SECONDS = 30.0;
// Gives the members of each fight group "fight-001", "fight-002", ... in time order and every
// other candidate no group. The candidates are in time order.
void _group_fights(std::vector<EventCandidate>& candidates, double max_gap = FIGHT_SECONDS);
// "event-{n}", n zero-padded to at least 3 digits.
std::string _event_id(size_t position);

}  // namespace trovik::bgmi
