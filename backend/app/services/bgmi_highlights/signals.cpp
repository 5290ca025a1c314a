/*
 * Builds one JSON object per struct by walking its key table and reading through member pointers,
 * so a field without a table row never reaches the documents.
 */
#include "app/services/bgmi_highlights/signals.hpp"

#include <string>

namespace trovik::bgmi {

core::Json CandidateSignals::to_json() const {
  core::Json out = core::Json::object();
  for (const auto& signal : CANDIDATE_SIGNALS) out[std::string(signal.key)] = this->*signal.value;
  return out;
}

core::Json ModelScores::to_json() const {
  core::Json out = core::Json::object();
  for (const auto& model_class : MODEL_CLASSES) out[std::string(model_class.key)] = this->*model_class.value;
  return out;
}

}  // namespace trovik::bgmi
