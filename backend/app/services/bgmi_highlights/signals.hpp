#pragma once
// One table of a candidate's signals and one of the detector's class scores: each entry names
// its key in the documents, a short label for people, and the member that holds it. The result
// document, the API description's schema and the review page's bars all follow these tables.
#include <string_view>

#include "app/services/bgmi_highlights/event_model.hpp"
#include "app/services/bgmi_highlights/event_verification.hpp"

namespace trovik::bgmi {

struct SignalEntry {
  std::string_view key;
  std::string_view label;
  double CandidateSignals::*member;
};

// In document order.
inline constexpr SignalEntry CANDIDATE_SIGNALS[] = {
    {"overall", "Overall", &CandidateSignals::overall},
    {"kill_feed", "Kill feed", &CandidateSignals::kill_feed},
    {"own_feed", "Own feed", &CandidateSignals::own_feed},
    {"event_icon", "Event icon", &CandidateSignals::event_icon},
    {"knock", "Knock", &CandidateSignals::knock},
    {"elimination", "Elimination", &CandidateSignals::elimination},
    {"damage", "Damage", &CandidateSignals::damage},
    {"audio", "Audio", &CandidateSignals::audio},
    {"feed_motion", "Feed motion", &CandidateSignals::feed_motion},
    {"temporal", "Temporal", &CandidateSignals::temporal},
    {"scope", "Scope", &CandidateSignals::scope},
    {"non_gameplay", "Menu screen", &CandidateSignals::non_gameplay},
    {"player_name", "Player name", &CandidateSignals::player_name},
};

struct ModelScoreEntry {
  std::string_view key;
  double ModelScores::*member;
};

// The detector's classes, in the model's output order.
inline constexpr ModelScoreEntry MODEL_SCORES[] = {
    {"killfeed_row", &ModelScores::killfeed_row},       {"headshot_banner", &ModelScores::headshot_banner},
    {"knock_icon", &ModelScores::knock_icon},           {"mvp_screen", &ModelScores::mvp_screen},
    {"damage_number", &ModelScores::damage_number},
};

}  // namespace trovik::bgmi
