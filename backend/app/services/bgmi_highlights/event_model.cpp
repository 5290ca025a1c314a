#include "app/services/bgmi_highlights/event_model.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/services/bgmi_highlights/constants.hpp"
#include "app/services/bgmi_highlights/event_model_internal.hpp"

namespace trovik::bgmi {

namespace {

constexpr const char* CUDA_PROVIDER = "CUDAExecutionProvider";
constexpr const char* CPU_PROVIDER = "CPUExecutionProvider";
constexpr int LETTERBOX_GREY = 114;

// The runtime's own messages go to the service's log from warning level up. The failure to load
// an execution provider's libraries is left out: the service says that once, in its own words.
void ort_log(void*, OrtLoggingLevel severity, const char*, const char*, const char*, const char* message) {
  const std::string text = message ? message : "";
  if (_is_provider_load_noise(text)) return;
  if (severity >= ORT_LOGGING_LEVEL_ERROR) core::log::error("ONNX Runtime: " + text);
  else if (severity >= ORT_LOGGING_LEVEL_WARNING) core::log::warning("ONNX Runtime: " + text);
}


std::string join_dims(const std::vector<int64_t>& dims) {
  std::string text;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text;
}

class OrtDetectorSession final : public DetectorSession {
 public:
  OrtDetectorSession(Ort::Session session, std::string provider)
      : session_(std::move(session)), provider_(std::move(provider)) {
    Ort::AllocatorWithDefaultOptions allocator;
    input_name_ = session_.GetInputNameAllocated(0, allocator).get();
    output_name_ = session_.GetOutputNameAllocated(0, allocator).get();
  }

  const std::string& provider() const override { return provider_; }

  std::pair<std::vector<int64_t>, std::vector<float>> run(const std::vector<float>& input) override {
    const std::array<int64_t, 4> shape = {1, 3, MODEL_INPUT_SIZE, MODEL_INPUT_SIZE};
    if (input.size() != static_cast<size_t>(3 * MODEL_INPUT_SIZE * MODEL_INPUT_SIZE)) {
      throw std::invalid_argument("detector input must hold 1x3x640x640 values");
    }
    try {
      auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      // The runtime only reads its inputs.
      auto tensor = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.data()),
                                                    input.size(), shape.data(), shape.size());
      const char* input_names[] = {input_name_.c_str()};
      const char* output_names[] = {output_name_.c_str()};
      auto outputs =
          session_.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
      Ort::Value& out = outputs.at(0);
      if (!out.IsTensor()) throw core::EngineError("BGMI model output is not a tensor");
      auto info = out.GetTensorTypeAndShapeInfo();
      std::vector<int64_t> dims = info.GetShape();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        // Reading another element type as floats would misread (or overrun) the buffer.
        throw core::EngineError("BGMI model output is not a float tensor");
      }
      const size_t count = info.GetElementCount();
      const float* data = out.GetTensorData<float>();
      return {std::move(dims), std::vector<float>(data, data + count)};
    } catch (const Ort::Exception& e) {
      throw core::EngineError(e.what());
    }
  }

 private:
  Ort::Session session_;
  std::string provider_;
  std::string input_name_;
  std::string output_name_;
};

// Declared shape of the session's first output; empty when it declares none.
std::vector<int64_t> declared_output_shape(const Ort::Session& session) {
  if (session.GetOutputCount() == 0) return {};
  // The shape view below points into the type info, which must stay alive while it is read.
  Ort::TypeInfo type_info = session.GetOutputTypeInfo(0);
  if (type_info.GetONNXType() != ONNX_TYPE_TENSOR) return {};
  auto tensor_info = type_info.GetTensorTypeAndShapeInfo();
  return tensor_info.GetShape();
}

Ort::Session create_session(const std::string& model_path, const Ort::SessionOptions& options) {
  return Ort::Session(_ort_env(), model_path.c_str(), options);
}

}  // namespace

// One ONNX Runtime environment for the whole process (the runtime allows no second).
Ort::Env& _ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "trovik", ort_log, nullptr);
  return env;
}

bool _is_provider_load_noise(const std::string& message) {
  return message.find("providers_shared") != std::string::npos ||
         message.find("onnxruntime_providers_") != std::string::npos;
}

std::vector<std::string> available_providers() {
  try {
    return Ort::GetAvailableProviders();
  } catch (const Ort::Exception& e) {
    throw core::EngineError(e.what());
  }
}

std::unique_ptr<DetectorSession> open_detector(const std::string& model_path,
                                               services::EngineEnvironment& environment) {
  try {
    _ort_env();  // before any other runtime call, so that its logger is the one in use
    const auto offered = available_providers();
    const bool cuda_offered =
        std::find(offered.begin(), offered.end(), CUDA_PROVIDER) != offered.end();
    std::optional<Ort::Session> session;
    std::string provider = CPU_PROVIDER;
    if (cuda_offered && !environment.cuda_detector_unloadable()) {
      // Offered is not the same as usable: the provider's libraries or a device may be
      // missing, which shows up when it is appended or when the session is created.
      Ort::SessionOptions options;
      bool appended = false;
      try {
        options.AppendExecutionProvider_CUDA(OrtCUDAProviderOptions{});
        appended = true;
        session.emplace(create_session(model_path, options));
        provider = CUDA_PROVIDER;
      } catch (const Ort::Exception&) {
        // Provider libraries that failed to load stay missing: later analyses go straight to the
        // CPU instead of failing (and logging) again.
        if (!appended && environment.remember_cuda_detector_unloadable()) {
          core::log::info("The CUDA execution provider cannot be loaded on this machine; the detector runs on "
                          "the CPU.");
        }
        session.reset();
      }
    }
    if (!session) {
      Ort::SessionOptions cpu_options;
      session.emplace(create_session(model_path, cpu_options));
      provider = CPU_PROVIDER;
    }
    const auto shape = declared_output_shape(*session);
    if (shape.size() != 3 || shape[1] != 9) {
      throw core::EngineError("BGMI model has unexpected output shape: [" + join_dims(shape) + "]");
    }
    return std::make_unique<OrtDetectorSession>(std::move(*session), provider);
  } catch (const Ort::Exception& e) {
    throw core::EngineError(e.what());
  }
}

std::vector<float> _letterbox(const cv::Mat& frame) {
  if (frame.empty() || frame.type() != CV_8UC3) {
    throw std::invalid_argument("_letterbox needs a packed 8-bit BGR frame");
  }
  constexpr int size = MODEL_INPUT_SIZE;
  const double scale = std::min(static_cast<double>(size) / frame.cols,
                                static_cast<double>(size) / frame.rows);
  const int width = static_cast<int>(std::max<int64_t>(1, core::round_to_int(frame.cols * scale)));
  const int height = static_cast<int>(std::max<int64_t>(1, core::round_to_int(frame.rows * scale)));
  cv::Mat resized;
  cv::resize(frame, resized, cv::Size(width, height), 0.0, 0.0, cv::INTER_LINEAR);

  // Byte to float by a table of exact quotients (byte / 255), as a division would give.
  static const cv::Mat to_unit = [] {
    cv::Mat table(1, 256, CV_32F);
    for (int i = 0; i < 256; ++i) table.at<float>(i) = static_cast<float>(i) / 255.0f;
    return table;
  }();
  cv::Mat channels[3];
  cv::split(resized, channels);  // blue, green, red

  const size_t plane = static_cast<size_t>(size) * size;
  std::vector<float> input(3 * plane, to_unit.at<float>(LETTERBOX_GREY));
  const cv::Rect place((size - width) / 2, (size - height) / 2, width, height);
  // Planes in red, green, blue order; the table writes straight into each plane's window.
  for (int c = 0; c < 3; ++c) {
    cv::Mat target = cv::Mat(size, size, CV_32F, input.data() + c * plane)(place);
    cv::LUT(channels[2 - c], to_unit, target);
  }
  return input;
}

ModelScores model_scores(DetectorSession& session, const cv::Mat& frame) {
  auto [shape, data] = session.run(_letterbox(frame));
  if (shape.size() != 3 || shape[1] < 5) {
    throw core::EngineError("Unexpected BGMI model output shape: (" + join_dims(shape) + ")");
  }
  const int64_t rows = shape[1];
  const int64_t detections = shape[2];
  constexpr int64_t CLASSES = static_cast<int64_t>(MODEL_CLASSES.size());
  std::array<double, MODEL_CLASSES.size()> best{};
  // A batch of none holds no detections either.
  if (shape[0] >= 1 && detections > 0 &&
      data.size() >= static_cast<size_t>(rows) * static_cast<size_t>(detections)) {
    for (int64_t c = 0; c < CLASSES && 4 + c < rows; ++c) {
      const float* row = data.data() + (4 + c) * detections;
      best[c] = static_cast<double>(*std::max_element(row, row + detections));
    }
  }
  ModelScores m;
  for (size_t c = 0; c < MODEL_CLASSES.size(); ++c) m.*MODEL_CLASSES[c].value = core::round_half_even(best[c], 4);
  return m;
}

FusedTerms fused_terms(const ModelScores& m, const VisualFeatures& v) {
  FusedTerms t;
  t.own_feed = v.own_feed;
  t.knock = std::max(v.knock_icon, 0.3 * m.knock_icon);
  t.elimination = std::max(v.elimination_icon, 0.22 * m.headshot_banner);
  const double model_feed_support =
      std::max({0.35 * m.killfeed_row, 0.22 * m.knock_icon, 0.22 * m.headshot_banner});
  t.kill_feed = std::max(t.own_feed, model_feed_support);
  t.icon = std::max(t.knock, t.elimination);
  t.event_icon = std::max(t.icon, 0.52 * t.own_feed);
  t.damage = std::max(0.35 * m.damage_number, 0.8 * v.damage);
  t.temporal = std::max(v.temporal, 0.72 * v.feed_motion);
  t.scope = std::max(v.scope, 0.72 * v.tracer);
  return t;
}

CandidateScore score_candidate(const ModelScores& m, const VisualFeatures& v, double audio) {
  const FusedTerms t = fused_terms(m, v);
  const bool damage_holds = t.damage >= 0.45;
  const bool audio_holds = audio >= 0.58;
  const bool temporal_holds = t.temporal >= 0.38;
  const bool scope_holds = t.scope >= 0.45;
  const int corroborators = int{damage_holds} + int{audio_holds} + int{temporal_holds} +
                            int{scope_holds};
  const int evidence = int{t.kill_feed >= 0.45} + int{t.icon >= 0.35} + corroborators;

  double score = 0.46 * t.kill_feed + 0.18 * t.event_icon + 0.12 * t.damage + 0.1 * audio +
                 0.08 * t.temporal + 0.04 * v.feed_motion + 0.02 * t.scope;
  if (t.kill_feed >= 0.7 && t.event_icon >= 0.5 && corroborators >= 1) {
    score += 0.13;
  } else if (t.kill_feed >= 0.58 && t.event_icon >= 0.42 && corroborators >= 1) {
    score += 0.08;
  }
  score *= 1.0 - 0.96 * v.non_gameplay;

  CandidateScore result;
  result.score = core::round_half_even(core::clamp(score), 3);
  result.evidence_count = evidence;
  result.reason = (t.knock >= 0.48 && t.knock > 1.15 * t.elimination) ? "knock" : "elimination";
  return result;
}

}  // namespace trovik::bgmi
