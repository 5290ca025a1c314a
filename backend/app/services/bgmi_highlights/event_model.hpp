#pragma once
// The ONNX detector and the candidate scoring.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/core/json_writer.hpp"
#include "app/services/bgmi_highlights/hud_features.hpp"

namespace trovik::bgmi {

struct ModelScores {
  double killfeed_row = 0.0;
  double headshot_banner = 0.0;
  double knock_icon = 0.0;
  double mvp_screen = 0.0;
  double damage_number = 0.0;
  core::Json to_json() const;
};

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

// Whether a message of the runtime's logger is about loading an execution provider's shared
// libraries (left out of the log: the missing provider is reported once in the service's words).
bool _is_provider_load_noise(const std::string& message);

// The execution providers that ONNX Runtime offers on this machine, in its order.
std::vector<std::string> available_providers();

// Opens the detector on a model file: CUDA then CPU providers as offered, falling back to a
// CPU-only session when CUDA cannot be used. Throws core::EngineError
// "BGMI model has unexpected output shape: {shape}" or with the runtime's message.
std::unique_ptr<DetectorSession> open_detector(const std::string& model_path);

// 1x3x640x640 float input, RGB planes 0..1, frame letterboxed on grey 114.
std::vector<float> _letterbox(const cv::Mat& frame);
// Throws core::EngineError "Unexpected BGMI model output shape: {shape}".
ModelScores model_scores(DetectorSession& session, const cv::Mat& frame);

struct CandidateScore {
  double score = 0.0;
  int evidence_count = 0;
  std::string reason;  // "knock" or "elimination"
};
CandidateScore score_candidate(const ModelScores& m, const VisualFeatures& v, double audio);

}  // namespace trovik::bgmi
