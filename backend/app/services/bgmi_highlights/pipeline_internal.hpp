#pragma once
// How the pipeline spreads its work, for the engine's own files and its tests.
#include <cstddef>
#include <string>
#include <vector>

#include "app/services/bgmi_highlights/event_verification.hpp"

namespace trovik::bgmi {

// Seed windows are verified on this many threads at once (one per core, at most this many); the
// outcomes are still taken in seed order.
inline constexpr size_t MAX_VERIFICATION_WORKERS = 4;
size_t _verification_workers();

// The merged candidates split by whose kill the feed line names: player_name set from the name
// rule (0 when no line was read), a confidently read other killer moved to others, and the
// player's knocks and finishes of the same enemy grouped.
struct OwnershipSplit {
  std::vector<EventCandidate> own;
  std::vector<EventCandidate> others;
};
OwnershipSplit _split_by_owner(std::vector<EventCandidate> candidates, const std::string& player_name);

}  // namespace trovik::bgmi
