#include "app/services/bgmi_highlights/pipeline.hpp"

#include "app/core/errors.hpp"

namespace trovik::bgmi {
core::Json analyze_bgmi_video(const std::string&, const std::string&, const core::ProgressCallback&,
                              const core::CancelEvent&) {
  throw core::EngineError("The analysis engine is not available yet.");
}
}  // namespace trovik::bgmi
