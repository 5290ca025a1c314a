#pragma once
// A small video whose container lies about its length: an AVI without audio that holds a few
// real frames while its headers claim far more (the frame counts of the main header, of the
// video stream header and of the OpenDML header are all rewritten).
#include <cstdint>
#include <filesystem>

namespace trovik::gameplay {

// Encodes `frames` frames of a 64x64 test pattern at 30 fps (mpeg4, no audio) into output and
// rewrites the header frame counts to claimed_frames. Throws core::EngineError when ffmpeg
// fails or the headers are not where an AVI keeps them, std::system_error on file errors.
void make_lying_avi(const std::filesystem::path& output, std::uint32_t claimed_frames, int frames = 10);

}  // namespace trovik::gameplay
