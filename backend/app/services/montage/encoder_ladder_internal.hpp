#pragma once
// The encoder ladder that the render falls back along, and the runner that turns ffmpeg's
// key=value progress output into progress fractions. Internal to the renderer: for its own files
// and its tests.
#include <functional>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/source_file.hpp"
#include "app/services/engine_environment.hpp"

namespace trovik::montage {

// Tried in order; a render only ever moves down. Media Foundation exists only on Windows, so
// Linux falls back to libx264 before mpeg4.
#if defined(__APPLE__)
inline const std::vector<std::string> ENCODERS = {"videotoolbox", "libx264", "mpeg4"};
#elif defined(_WIN32)
inline const std::vector<std::string> ENCODERS = {"nvenc", "mediafoundation", "mpeg4"};
#else
inline const std::vector<std::string> ENCODERS = {"nvenc", "libx264", "mpeg4"};
#endif

// Audio output arguments of a render with audio.
inline const std::vector<std::string> AUDIO_ARGS = {"-c:a", "aac", "-b:a", "192k",
                                                    "-ar", "48000", "-ac", "2"};

// Video encoder arguments for a rung and a quality ("high", "balanced" or "small"); a name
// outside the known rungs gets the mpeg4 arguments. Another quality throws core::EngineError.
// With max_kbps above 0 the video's bit rate is held under it (a preset's cap): a rate limit with
// a one-second buffer, or (mpeg4, whose fixed quantiser ignores limits) a bit-rate target.
std::vector<std::string> _encoder_args(const std::string& encoder, const std::string& quality, int max_kbps = 0);

// The fastest settings of a rung, for draft renders.
std::vector<std::string> _draft_encoder_args(const std::string& encoder);

// Whether ffmpeg's error text says the encoder (or the hardware it needs) is missing from this
// machine, rather than that this render failed with it.
bool _encoder_absent(const std::string& error_text);
// The command that encodes one small frame with a rung, and the check that runs it once per
// environment and rung: a rung whose error says it is missing is remembered as absent there, and
// every later render with that environment skips it without a word.
std::vector<std::string> _probe_command(const std::string& encoder);
void _probe_rung(const std::string& encoder, const core::CancelEventPtr& cancel,
                 services::EngineEnvironment& environment);

struct ProgressRun {
  int exit_code = 0;
  std::string error_text;
};

// A shared handle on a cancel event that the caller keeps alive (and owns) for as long as the
// handle is used: what Subprocess::Options::cancel takes.
core::CancelEventPtr _borrowed(const core::CancelEvent& cancel_event);

// Runs the command (first element: the program, found on PATH) to its end, reporting
// min(1, out_time_us / 1e6 / max(expected_seconds, 0.1)) for every "out_time_us" line of its
// stdout. Once cancel_event is set the child is stopped within 100 ms, whether or not it writes
// anything. With a source, the child reads it as CHILD_SOURCE_PATH. Throws std::system_error
// when the program cannot be started.
ProgressRun _run_with_progress(const std::vector<std::string>& command, double expected_seconds,
                               const core::CancelEvent& cancel_event,
                               const std::function<void(double)>& on_progress,
                               const core::SourceFile* source = nullptr);

// Whether a child's error text says a write found no space left on the device.
bool _disk_full(const std::string& error_text);
// Throws DiskFullError (its folder still unknown) when the error text says so, whatever the
// child's exit status: a muxer may fail its last write and still exit 0.
void _fail_if_disk_full(const std::string& error_text);

// What to say about a failed child when its error output is empty: how it ended.
std::string _exit_description(int exit_code);

// A child of the render that failed: logs the tail of what it said (or how it ended when it said
// nothing) and throws "FFmpeg {pass} failed: ..." for the job.
[[noreturn]] void _child_failed(const std::string& pass, const std::string& error_text, int exit_code);

}  // namespace trovik::montage
