#pragma once
// The analysis' own error for a source it cannot read.
#include <string>

#include "app/core/errors.hpp"

namespace trovik::bgmi {

// The source cannot be read as a video. The message speaks of "the gameplay video"; an upload's
// job says "the uploaded video" instead (upload_message()).
class SourceUnreadable : public core::EngineError {
 public:
  // The message is before + "gameplay video" + after.
  SourceUnreadable(const std::string& before, const std::string& after)
      : core::EngineError(before + "gameplay video" + after), upload_message_(before + "uploaded video" + after) {}
  const std::string& upload_message() const noexcept { return upload_message_; }

 private:
  std::string upload_message_;
};

}  // namespace trovik::bgmi
