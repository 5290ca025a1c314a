#pragma once
// Errors of the analysis engine that a caller may want to tell apart from other failures.
#include <string>

#include "app/core/errors.hpp"

namespace trovik::bgmi {

// The source cannot be opened as a video (missing, unreadable, or no container that can be
// read). The message speaks of the file wherever it came from; a caller that knows (an upload,
// say) may put it in its own words.
class SourceUnreadable : public core::EngineError {
 public:
  static constexpr const char* MESSAGE = "The gameplay video could not be opened.";
  SourceUnreadable() : core::EngineError(MESSAGE) {}
  // The same failure found later by a step with its own words for it.
  explicit SourceUnreadable(const std::string& message) : core::EngineError(message) {}
};

}  // namespace trovik::bgmi
