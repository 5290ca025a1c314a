/*
 * Turns a video into raw BGR frames by running ffmpeg as a child process and cutting its standard
 * output into pieces of one frame each. There are two routes: a long stream, which is opened with
 * its first frame already read, drained with read_frame and closed by _finish_frame_stream, and a
 * short window, decoded and returned in one call. Both try a GPU command before a CPU one and
 * collect the error texts of failed attempts for the final exception. The environment carries the
 * knowledge that CUDA cannot be loaded from one call to the next. A cancel noticed while decoding
 * gives an empty result, not an exception.
 */
#include "app/services/bgmi_highlights/frame_decoding_internal.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/core/source_file.hpp"
#include "app/core/text.hpp"
#include "app/services/bgmi_highlights/errors.hpp"

namespace trovik::bgmi {
namespace {

constexpr int MAX_ANALYSIS_WIDTH = 1280;
constexpr size_t ATTEMPT_DETAIL_CHARS = 300;
constexpr size_t SAMPLING_DETAIL_CHARS = 500;
constexpr const char* SAMPLING_FAILURE = "FFmpeg video sampling failed: ";
constexpr const char* WINDOW_FAILURE = "FFmpeg could not verify a BGMI event window: ";
constexpr bool ATTEMPTS[] = {true, false};  // GPU first, then CPU

// Matches ffmpeg's wording for a library that cannot be loaded. Any other GPU failure, such as an
// unsupported codec, does not match, so the next call tries the GPU again.
bool cuda_library_missing(const std::string& error_text) {
  return error_text.find("Cannot load libcuda") != std::string::npos ||
         error_text.find("Could not dynamically load CUDA") != std::string::npos;
}

// After a failed GPU attempt: remembers a CUDA library that cannot be loaded (said once), so that
// later streams and windows go straight to the CPU command instead of a doomed ffmpeg start.
void note_gpu_failure(services::EngineEnvironment& environment, const std::string& error_text) {
  if (!cuda_library_missing(error_text) || !environment.remember_cuda_decoding_unloadable()) return;
  core::log::info("CUDA cannot be loaded on this machine; video decoding runs on the CPU.");
}

// A failed decoder's last words go to the service's log (the job's message quotes the first).
void log_failure(const char* what, int exit_code, const std::string& error_text) {
  core::log::warning(std::string("ffmpeg ") + what + " failed (exit status " + std::to_string(exit_code) +
                     "): " + core::log::stderr_tail(error_text));
}

// Only the GPU attempt can be skipped, so the CPU attempt is left whatever the environment
// remembers.
bool skip_attempt(const services::EngineEnvironment& environment, bool gpu) {
  return gpu && environment.cuda_decoding_unloadable();
}

std::vector<std::string> decoder_tail(const std::string& filter) {
  return {"-vf", filter, "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The output format keeps decoded frames in GPU memory, where the scale_cuda step of the GPU
// filter needs them.
std::vector<std::string> gpu_decode_args() { return {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"}; }

// The first non-empty error text of the attempts, GPU before CPU.
std::string attempt_detail(const std::vector<std::string>& details) {
  for (const auto& d : details)
    if (!d.empty()) return d;
  return "no decoded frames";
}

// The job's cancel event for a child's options. It outlives every child started here, so the
// pointer does not own it.
core::CancelEventPtr child_cancel(const core::CancelEvent* cancel_event) {
  if (!cancel_event) return nullptr;
  // The aliasing constructor with an empty owner gives a non-null pointer that deletes nothing
  // when its last copy goes.
  return core::CancelEventPtr(core::CancelEventPtr(), const_cast<core::CancelEvent*>(cancel_event));
}

// Opens the source at the moment of use and starts the command that reads it as descriptor 3.
std::unique_ptr<core::Subprocess> start_decoder(
    const std::string& source_path, const std::function<std::vector<std::string>(const std::string&)>& command,
    const core::CancelEvent* cancel_event, std::string* failure) {
  // Opened outside the try, so an error in opening the source leaves this function at once; only a
  // child that cannot be started counts as a failed attempt.
  const core::SourceFile source = core::SourceFile::open(source_path);
  core::Subprocess::Options options;
  options.source = &source;
  options.cancel = child_cancel(cancel_event);
  try {
    return std::make_unique<core::Subprocess>(command(core::CHILD_SOURCE_PATH), options);
  } catch (const std::system_error& e) {
    *failure = core::error_detail(e.what(), ATTEMPT_DETAIL_CHARS);
    return nullptr;
  }
}

// Closes the frame pipe, stops the child when the job was cancelled, and reaps it.
// Returns (exit code, whole error output).
std::pair<int, std::string> end_decoder(core::Subprocess& child, bool cancelled) {
  // The pipe is closed before the wait because a decoder still writing frames would block on a
  // full pipe and never exit.
  child.close_stdout();
  if (cancelled) child.stop();  // SIGTERM, then SIGKILL after a grace period
  std::string error_text = core::utf8_sanitize(child.stderr_text());
  int code = child.wait();
  return {code, std::move(error_text)};
}

}  // namespace

core::SourceFile _open_source(const std::string& source_path, const std::string& before, const std::string& after) {
  try {
    return core::SourceFile::open(source_path);
  } catch (const core::SourceFileError& e) {
    // A source that is not a regular file keeps its own error; other opening errors are reworded
    // with the caller's two message parts.
    if (e.not_regular()) throw;
    throw SourceUnreadable(before, after);
  }
}

// Caps the width at 1280, makes it even and derives the height from it. Halving before rounding
// and doubling after keeps the height even too: 2340x1080 gives width 1280, half 295.38, rounded
// to 295, so height 590. The source width must not be zero, since the height is divided by it.
std::pair<int, int> _analysis_geometry(int source_width, int source_height) {
  int width = std::min(MAX_ANALYSIS_WIDTH, source_width);
  if (width % 2 != 0) width -= 1;
  double half = static_cast<double>(source_height) * width / source_width / 2.0;
  int height = static_cast<int>(core::round_to_int(half)) * 2;
  return {width, std::max(2, height)};
}

// Three bytes per pixel, so 1280x720 takes 2,764,800 bytes. Zero marks an unusable size, which
// both decoding routes refuse before starting a child.
size_t _frame_bytes(int width, int height) {
  if (width < 1 || height < 1) return 0;
  return static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
}

// The fps step comes first so that dropped frames are never scaled. On the GPU, frames are scaled
// on the card, downloaded as nv12 and only then converted to bgr24.
std::string _frame_filter(double fps, int width, int height, bool gpu) {
  std::string size = std::to_string(width) + ":" + std::to_string(height);
  if (gpu) return "fps=" + core::format_g(fps) + ",scale_cuda=" + size + ",hwdownload,format=nv12,format=bgr24";
  return "fps=" + core::format_g(fps) + ",scale=" + size + ":flags=fast_bilinear,format=bgr24";
}

std::vector<std::string> _stream_command(const std::string& source_path, double fps, int width, int height,
                                         bool gpu) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
  if (gpu) append(argv, gpu_decode_args());
  append(argv, {"-i", source_path, "-an"});
  append(argv, decoder_tail(_frame_filter(fps, width, height, gpu)));
  return argv;
}

std::vector<std::string> _window_command(const std::string& source_path, double start_time,
                                         double window_seconds, double fps, int frame_count, int width,
                                         int height, bool gpu) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                   "-ss",    core::format_fixed(start_time, 6)};
  if (gpu) append(argv, gpu_decode_args());
  append(argv, {"-i", source_path, "-an", "-t", core::format_fixed(window_seconds, 6), "-vf",
                _frame_filter(fps, width, height, gpu), "-frames:v", std::to_string(frame_count)});
  append(argv, {"-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"});
  return argv;
}

cv::Mat FrameStream::read_frame() {
  if (!process || frame_bytes == 0) return {};
  // A new Mat for each call, so frames handed out earlier keep their pixels.
  cv::Mat frame(height, width, CV_8UC3);
  if (process->read_exact(frame.data, frame_bytes) != frame_bytes) return {};  // end, or a partial tail
  return frame;
}

// An attempt succeeds once it delivers one whole frame; after that there is no fallback to the
// CPU. That frame has left the pipe and is kept in first_frame, so read_frame continues with the
// second.
FrameStream _open_frame_stream(const std::string& source_path, double fps, int width, int height,
                               services::EngineEnvironment& environment, const core::CancelEvent* cancel_event) {
  const size_t frame_bytes = _frame_bytes(width, height);
  if (frame_bytes == 0) {
    throw SourceUnreadable("FFmpeg could not sample the ", ": empty analysis frame size " + std::to_string(width) +
                            "x" + std::to_string(height));
  }
  std::vector<std::string> details;
  for (bool gpu : ATTEMPTS) {
    if (skip_attempt(environment, gpu)) continue;
    std::string failure;
    auto child = start_decoder(
        source_path, [&](const std::string& input) { return _stream_command(input, fps, width, height, gpu); },
        cancel_event, &failure);
    if (!child) {
      details.push_back(failure);
      continue;
    }
    cv::Mat first(height, width, CV_8UC3);
    if (child->read_exact(first.data, frame_bytes) == frame_bytes) {
      FrameStream stream;
      stream.process = std::move(child);
      stream.frame_bytes = frame_bytes;
      stream.width = width;
      stream.height = height;
      stream.kind = gpu ? "GPU" : "CPU";
      stream.first_frame = std::move(first);
      return stream;
    }
    const bool cancelled = cancel_event && cancel_event->is_set();
    const auto [code, error_text] = end_decoder(*child, cancelled);
    // A cancel cuts the first read short: the job stops here, which is no decoder's failure, and
    // no other attempt is started for it.
    if (cancelled) return FrameStream{};
    if (gpu) note_gpu_failure(environment, error_text);
    // A missing CUDA library is left to note_gpu_failure; other failures are logged here.
    if (!gpu || !cuda_library_missing(error_text)) log_failure("video sampling", code, error_text);
    details.push_back(core::error_detail(error_text, ATTEMPT_DETAIL_CHARS));
  }
  throw SourceUnreadable("FFmpeg could not sample the ", ": " + attempt_detail(details));
}

// Call it once read_frame has returned empty, as closing the pipe on a decoder still writing can
// itself make it fail. A non-zero exit throws unless the job was cancelled, and a second call does
// nothing because the process is gone.
void _finish_frame_stream(FrameStream& stream, const core::CancelEvent& cancel_event) {
  if (!stream.process) return;
  auto [code, error_text] = end_decoder(*stream.process, cancel_event.is_set());
  stream.process.reset();
  if (code != 0 && !cancel_event.is_set()) {
    log_failure("video sampling", code, error_text);
    throw core::EngineError(SAMPLING_FAILURE + core::error_detail(error_text, SAMPLING_DETAIL_CHARS));
  }
}

std::vector<cv::Mat> _decode_frame_window(const std::string& source_path, double start_time,
                                          double window_seconds, double fps, int frame_count, int width,
                                          int height, const core::CancelEvent& cancel_event,
                                          services::EngineEnvironment& environment) {
  const size_t frame_bytes = _frame_bytes(width, height);
  if (frame_bytes == 0) {
    throw core::EngineError(std::string(WINDOW_FAILURE) + "empty analysis frame size " + std::to_string(width) +
                            "x" + std::to_string(height));
  }
  std::vector<std::string> details;
  for (bool gpu : ATTEMPTS) {
    if (skip_attempt(environment, gpu)) continue;
    std::string failure;
    auto child = start_decoder(
        source_path,
        [&](const std::string& input) {
          return _window_command(input, start_time, window_seconds, fps, frame_count, width, height, gpu);
        },
        &cancel_event, &failure);
    if (!child) {
      details.push_back(failure);
      continue;
    }
    std::vector<cv::Mat> frames;
    // The clamp limits only the reservation, not the loop; without it a negative count would
    // become a huge size.
    frames.reserve(static_cast<size_t>(std::clamp(frame_count, 0, 64)));
    for (int k = 0; k < frame_count && !cancel_event.is_set(); ++k) {
      cv::Mat frame(height, width, CV_8UC3);
      if (child->read_exact(frame.data, frame_bytes) != frame_bytes) break;
      frames.push_back(std::move(frame));
    }
    auto [code, error_text] = end_decoder(*child, cancel_event.is_set());
    if (cancel_event.is_set()) return {};
    // Fewer frames than asked for are accepted if ffmpeg exited cleanly, as for a window that runs
    // past the end of the video. Frames from a failed decoder are dropped, and the next attempt
    // decodes the window afresh.
    if (code == 0 && !frames.empty()) return frames;
    if (gpu) note_gpu_failure(environment, error_text);
    if (!gpu || !cuda_library_missing(error_text)) log_failure("event window decoding", code, error_text);
    details.push_back(core::error_detail(error_text, ATTEMPT_DETAIL_CHARS));
  }
  throw core::EngineError(WINDOW_FAILURE + attempt_detail(details));
}

}  // namespace trovik::bgmi
