#pragma once
// The analysis engine's entry point: a video file in, an analysis result document out.
#include <string>

#include "app/core/cancel.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/progress.hpp"
#include "app/services/bgmi_highlights/errors.hpp"
#include "app/services/engine_environment.hpp"

namespace trovik::bgmi {

// Returns the result document (or the three-key document of a cancelled run). Throws
// SourceUnreadable when the source cannot be opened as a video, core::SourceFileError when it is
// not a regular file, otherwise core::EngineError (or a runtime/system error) with the message
// of the failure. player_name is the player's in-game name: a candidate whose kill-feed line is
// read with confidence (FEED_TRUSTED) naming another killer goes to "others" instead of
// "candidates"; with no name, nothing is moved. What the run learns about the machine (CUDA that
// cannot be loaded) is kept in the environment for the analyses after it, and its kill-feed
// readings are counted there.
core::Json analyze_bgmi_video(const std::string& source_path, const std::string& model_path,
                              const core::ProgressCallback& progress, const core::CancelEvent& cancel_event,
                              services::EngineEnvironment& environment, const std::string& player_name = {});

}  // namespace trovik::bgmi
