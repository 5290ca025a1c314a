#pragma once
// Errors of the analysis engine that a caller may want to tell apart from other failures.
#include <string>

#include "app/core/errors.hpp"

namespace trovik::bgmi {

// The source cannot be read as a video (missing, unreadable, no container or stream that can be
// read). The message speaks of "the gameplay video" wherever it came from; an upload's job says
// "the uploaded video" instead (upload_message()), as the upload route always has.
class SourceUnreadable : public core::EngineError {
 public:
  // The message is before + "gameplay video" + after.
  SourceUnreadable(const std::string& before, const std::string& after)
      : core::EngineError(before + "gameplay video" + after), upload_message_(before + "uploaded video" + after) {}
  // "The gameplay video could not be opened."
  SourceUnreadable() : SourceUnreadable("The ", " could not be opened.") {}
  const std::string& upload_message() const noexcept { return upload_message_; }

 private:
  std::string upload_message_;
};

}  // namespace trovik::bgmi
