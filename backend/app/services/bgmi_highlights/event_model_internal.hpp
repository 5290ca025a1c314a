#pragma once
// Parts of the detector, for the engine's own files and its tests and benchmarks.
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "app/services/bgmi_highlights/event_model.hpp"

namespace Ort {
struct Env;
}

namespace trovik::bgmi {

// The process's one ONNX Runtime environment (its logger writes to the service's log), shared by
// the detector and the kill-feed reader.
Ort::Env& _ort_env();

// Whether a message of the runtime's logger is about loading an execution provider's shared
// libraries (left out of the log: the missing provider is reported once in the service's words).
bool _is_provider_load_noise(const std::string& message);

// 1x3x640x640 float input, RGB planes 0..1, frame letterboxed on grey 114.
std::vector<float> _letterbox(const cv::Mat& frame);

}  // namespace trovik::bgmi
