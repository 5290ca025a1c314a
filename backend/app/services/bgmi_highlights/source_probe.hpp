#pragma once
// A quick look at what a source holds, without decoding: a file named like a video that holds
// no video is refused before anything is made from it.
#include <string>

#include "app/core/source_file.hpp"

namespace trovik::bgmi {

// Whether libavformat recognises the open file's container and finds a video stream in it
// (cover pictures do not count). Reads the file's header only.
bool holds_video_stream(const core::SourceFile& source);
// The container's duration in seconds (from its header); 0 when it cannot be told.
double media_length_seconds(const std::string& path);

}  // namespace trovik::bgmi
