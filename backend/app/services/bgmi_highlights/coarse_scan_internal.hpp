#pragma once
// The coarse scan itself and its pure parts, for the engine's own files and its tests.
#include <cstddef>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/progress.hpp"
#include "app/services/bgmi_highlights/coarse_scan.hpp"
#include "app/services/engine_environment.hpp"

namespace trovik::bgmi {

// Scans the source and returns the seed moments in ascending time (empty when cancelled).
// Reports 0.2 when the decoder is open, every 40 samples, and 0.54 with the selection.
// Throws SourceUnreadable for a source that cannot be opened, core::EngineError for a failed
// decoder.
std::vector<CoarseSample> _coarse_scan(const std::string& source_path, double duration,
                                       const std::vector<float>& audio_impacts,
                                       const core::ProgressCallback& progress,
                                       const core::CancelEvent& cancel_event,
                                       services::EngineEnvironment& environment, ScanObserver* observer = nullptr,
                                       std::vector<ScreenStretch>* non_gameplay = nullptr);

// A sample at or above this non_gameplay is a menu or lobby screen (never a seed).
inline constexpr double NON_GAMEPLAY_SCREEN = 0.55;
// The runs of consecutive menu or lobby samples, in time order, each ending a step after its last
// sample (at most at `duration`, when it is known).
std::vector<ScreenStretch> _non_gameplay_stretches(const std::vector<CoarseSample>& samples, double duration);

inline constexpr double SEED_SPACING_SECONDS = 1.6;
inline constexpr size_t SCAN_PROGRESS_EVERY = 40;

// Whether a sample with these measurements is a hard seed: own kill message and a centre icon
// together, on a gameplay screen, corroborated (or both very strong).
bool _is_hard_seed(const VisualFeatures& visual, double audio);
// The weighted strength of a sample (used only for hard seeds).
double _seed_strength(const VisualFeatures& visual, double audio);
// The sample record at index (time = index x 0.25).
CoarseSample _coarse_sample(size_t index, const VisualFeatures& visual, double audio);
// min(180, max(24, trunc(duration / 18))).
size_t _seed_cap(double duration);
// Local maxima among hard seeds, strongest first (stable), at least 1.6 s from every one
// already selected, at most the cap; returned in ascending time.
std::vector<CoarseSample> _select_seeds(const std::vector<CoarseSample>& samples, double duration);

}  // namespace trovik::bgmi
