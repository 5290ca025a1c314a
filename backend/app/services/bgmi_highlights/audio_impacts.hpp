#pragma once
// The audio impact curve of a video (one value per 0.1 s window) and its strongest peaks.
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/progress.hpp"

namespace trovik::bgmi {

struct AudioPeak {
  double time = 0.0;   // seconds, rounded to 2 decimals
  double score = 0.0;  // rounded to 3 decimals
  core::Json to_json() const;
};

struct AudioImpacts {
  std::vector<float> curve;
  std::vector<AudioPeak> peaks;
};

// Decodes the source's audio with one streaming ffmpeg child and builds the impact curve.
// Returns an empty curve and no peaks when cancelled. Throws core::EngineError.
AudioImpacts extract_audio_impacts(const std::string& source_path, double duration,
                                   const core::ProgressCallback& progress,
                                   const core::CancelEvent& cancel_event);

}  // namespace trovik::bgmi
