#pragma once
// What a candidate reports about itself: its signals and the detector's class scores, each with
// one table of keys, labels and fields. The documents are written from these tables, and
// whatever else lists the signals (the API description, moments added by hand, the page) can
// be derived from them instead of keeping its own copy.
#include <array>
#include <string_view>

#include "app/core/json_writer.hpp"

namespace trovik::bgmi {

// The signals of a candidate, each rounded to 3 decimals.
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
  double player_name = 0.0;  // the player's name against the killer read in the feed; 0 when unread
  // Every signal of CANDIDATE_SIGNALS, in its order.
  core::Json to_json() const;
};

struct SignalField {
  std::string_view key;    // in the documents
  std::string_view label;  // for people
  double CandidateSignals::*value;
};

// Every signal in the documents' key order.
inline constexpr std::array<SignalField, 13> CANDIDATE_SIGNALS = {{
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
}};

// The detector's highest score of each class on one frame, each rounded to 4 decimals.
struct ModelScores {
  double killfeed_row = 0.0;
  double headshot_banner = 0.0;
  double knock_icon = 0.0;
  double mvp_screen = 0.0;
  double damage_number = 0.0;
  // Every class of MODEL_CLASSES, in its order.
  core::Json to_json() const;
};

struct ModelClassField {
  std::string_view key;    // the class name, in the documents
  std::string_view label;  // for people
  double ModelScores::*value;
};

// The detector's classes in the order of its output rows (after the four box rows), which is
// also the documents' key order.
inline constexpr std::array<ModelClassField, 5> MODEL_CLASSES = {{
    {"killfeed_row", "Kill-feed row", &ModelScores::killfeed_row},
    {"headshot_banner", "Headshot banner", &ModelScores::headshot_banner},
    {"knock_icon", "Knock icon", &ModelScores::knock_icon},
    {"mvp_screen", "MVP screen", &ModelScores::mvp_screen},
    {"damage_number", "Damage number", &ModelScores::damage_number},
}};

}  // namespace trovik::bgmi
