#pragma once
// The ONNX detector and the candidate scoring.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/services/bgmi_highlights/hud_features.hpp"
#include "app/services/bgmi_highlights/signals.hpp"
#include "app/services/engine_environment.hpp"

namespace trovik::bgmi {

// An open inference session for one analysis.
class DetectorSession {
 public:
  virtual ~DetectorSession() = default;
  // The first execution provider the session uses ("CUDAExecutionProvider" / "CPUExecutionProvider").
  virtual const std::string& provider() const = 0;
  // Runs the model on a letterboxed input; returns the first output's shape and data.
  // Throws core::EngineError with the runtime's message when the run fails.
  virtual std::pair<std::vector<int64_t>, std::vector<float>> run(const std::vector<float>& input) = 0;
};

// The execution providers that ONNX Runtime offers on this machine, in its order.
std::vector<std::string> available_providers();

// Opens the detector on a model file: CUDA then CPU providers as offered, falling back to a
// CPU-only session when CUDA cannot be used (a provider that cannot be loaded is remembered in the
// environment and not tried again). Throws core::EngineError
// "BGMI model has unexpected output shape: {shape}" or with the runtime's message.
std::unique_ptr<DetectorSession> open_detector(const std::string& model_path,
                                               services::EngineEnvironment& environment);

// Throws core::EngineError "Unexpected BGMI model output shape: {shape}".
ModelScores model_scores(DetectorSession& session, const cv::Mat& frame);

// The evidence of one frame, the detector's scores fused with the measurements (unrounded).
// The score and the reported signals are both made from these terms.
struct FusedTerms {
  double own_feed = 0.0;
  double kill_feed = 0.0;    // own message, or what the detector sees of a kill message
  double knock = 0.0;
  double elimination = 0.0;
  double icon = 0.0;         // max(knock, elimination): the reported event icon
  double event_icon = 0.0;   // icon, or 0.52 x own_feed when higher: the score's event icon
  double damage = 0.0;
  double temporal = 0.0;     // max(temporal, 0.72 x feed motion): the score's temporal
  double scope = 0.0;
};
FusedTerms fused_terms(const ModelScores& m, const VisualFeatures& v);

struct CandidateScore {
  double score = 0.0;
  int evidence_count = 0;
  std::string reason;  // "knock" or "elimination"
};
CandidateScore score_candidate(const ModelScores& m, const VisualFeatures& v, double audio);

}  // namespace trovik::bgmi
