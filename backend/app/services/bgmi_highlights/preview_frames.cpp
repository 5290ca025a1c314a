/*
 * Produces JPEG stills and tile strips from a source video, first through a pooled in-process
 * decoder and, when that reports a PreviewDecodeError or is switched off, through an ffmpeg child.
 * Single frames are cached as files: a non-empty output file counts as done, so pictures are
 * written to a temporary name and renamed into place. Strips are returned as bytes and not kept.
 * Cancellation, an expired deadline and other engine errors do not lead to the fallback; they go
 * straight to the caller.
 */
#include "app/services/bgmi_highlights/preview_frames.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/core/source_file.hpp"
#include "app/core/subprocess.hpp"
#include "app/core/text.hpp"
#include "app/services/bgmi_highlights/preview_decoder.hpp"
#include "app/services/bgmi_highlights/preview_frames_internal.hpp"

namespace trovik::bgmi {
namespace {

namespace fs = std::filesystem;

// A file system error counts as "not there", so an unreadable entry leads to a new extraction
// rather than an exception.
bool non_empty_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// Writes bytes to output through a temporary file beside it and a rename.
void write_frame_file(const fs::path& output, const std::string& bytes) {
  if (!output.parent_path().empty()) fs::create_directories(output.parent_path());
  fs::path temp_path = _preview_temp_path(output, static_cast<long>(::gettid()));
  core::TempFileGuard guard(temp_path);
  {
    std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check matters: buffered bytes may reach the disk only here, and a failed
    // flush shows in the stream state only afterwards.
    out.close();
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "Cannot write a preview frame");
  }
  // The temporary file shares the output's directory, hence its file system, so the rename
  // replaces the target in one step and a reader never meets a half-written JPEG.
  fs::rename(temp_path, output);
  guard.release();
}

std::string label_prefix(const FrameOptions& options) {
  return options.log_label.empty() ? std::string() : options.log_label + ": ";
}

// Runs an ffmpeg child that writes a picture from the opened source, and answers its exit
// status and error output; a cancel or a timeout throws. stdout carries nothing here; not piping
// it means it can never fill up.
std::pair<int, std::string> run_picture_child(const std::vector<std::string>& argv, core::SourceFile& source,
                                              const FrameOptions& options) {
  core::Subprocess::Options child_options;
  child_options.pipe_stdout = false;
  child_options.source = &source;
  child_options.cancel = options.cancel;
  child_options.timeout = options.time_limit;
  core::Subprocess child(argv, child_options);
  int code = child.wait();
  // Cancel is tested before the timeout and before the caller looks at the exit status, so a child
  // stopped by a cancel is not reported as an ffmpeg failure.
  if (options.cancel && options.cancel->is_set()) throw FrameExtractionCancelled();
  if (child.timed_out()) throw core::EngineError("Candidate-frame extraction timed out.");
  return {code, child.stderr_text()};
}

}  // namespace

std::filesystem::path _preview_temp_path(const std::filesystem::path& output_path, long thread_id) {
  return output_path.parent_path() /
         ("." + output_path.stem().string() + "-" + std::to_string(thread_id) + ".tmp.jpg");
}

// With -ss ahead of -i ffmpeg seeks in the input instead of decoding everything up to the time. A
// time of -1.5 becomes "0.000" and 12.5 becomes "12.500". The width in the filter has to stay
// equal to PREVIEW_WIDTH, or fallback frames would differ in size from decoded ones.
std::vector<std::string> _preview_command(const std::string& input, double time_value,
                                          const std::filesystem::path& temp_path) {
  return {"ffmpeg", "-hide_banner", "-loglevel", "error",
          "-ss", core::format_fixed(std::max(0.0, time_value), 3),
          "-i", input, "-map", "0:v:0", "-frames:v", "1",
          "-vf", "scale=1600:-2:flags=lanczos", "-q:v", "3", "-y", temp_path.string()};
}

// Opens the input once per time, each with its own seek. hstack needs at least two inputs of equal
// height, which tiles scaled alike from one source have.
std::vector<std::string> _strip_command(const std::string& input, const std::vector<double>& times, int tile_width,
                                        const std::filesystem::path& temp_path) {
  std::vector<std::string> command{"ffmpeg", "-hide_banner", "-loglevel", "error"};
  std::string graph, stack;
  for (std::size_t i = 0; i < times.size(); ++i) {
    for (const char* arg : {"-ss", "", "-i"}) command.emplace_back(arg);
    // Fills the empty slot between -ss and -i, which is second from the end until the input path
    // is appended.
    command[command.size() - 2] = core::format_fixed(std::max(0.0, times[i]), 3);
    command.push_back(input);
    const std::string n = std::to_string(i);
    graph += "[" + n + ":v:0]scale=" + std::to_string(tile_width) + ":-2:flags=lanczos[t" + n + "];";
    stack += "[t" + n + "]";
  }
  // For two times and width 320 the finished graph is
  // "[0:v:0]scale=320:-2:flags=lanczos[t0];[1:v:0]scale=320:-2:flags=lanczos[t1];[t0][t1]hstack=inputs=2[v]".
  graph += stack + "hstack=inputs=" + std::to_string(times.size()) + "[v]";
  for (const std::string& arg : {std::string("-filter_complex"), graph, std::string("-map"), std::string("[v]"),
                                 std::string("-frames:v"), std::string("1"), std::string("-q:v"), std::string("3"),
                                 std::string("-y"), temp_path.string()})
    command.push_back(arg);
  return command;
}

std::filesystem::path extract_candidate_frame(const std::filesystem::path& source_path, double time_value,
                                              const std::filesystem::path& output_path,
                                              const FrameOptions& options) {
  // Checked before the cancel event and before the source is opened, so a cached frame is returned
  // even for a cancelled job or a source that is gone.
  if (non_empty_file(output_path)) return output_path;
  if (options.cancel && options.cancel->is_set()) throw FrameExtractionCancelled();
  core::SourceFile source = core::SourceFile::open(source_path.string());
  if (!output_path.parent_path().empty()) fs::create_directories(output_path.parent_path());

  fs::path temp_path = _preview_temp_path(output_path, static_cast<long>(::gettid()));
  core::TempFileGuard temp_guard(temp_path);
  auto [code, err] = run_picture_child(_preview_command(core::CHILD_SOURCE_PATH, time_value, temp_path), source, options);
  if (code != 0) {
    core::log::warning(label_prefix(options) + "ffmpeg failed on the candidate frame at " +
                       core::format_fixed(std::max(0.0, time_value), 3) + " s (exit status " + std::to_string(code) +
                       "): " + core::log::stderr_tail(err));
    throw core::EngineError("FFmpeg candidate-frame extraction failed: " + core::error_detail(err, 300));
  }
  // ffmpeg can exit with 0 and write no picture, for example when the time lies past the last
  // frame, so the exit status alone proves nothing.
  if (!non_empty_file(temp_path)) throw core::EngineError("FFmpeg did not produce a candidate frame.");
  fs::rename(temp_path, output_path);
  return output_path;
}

void make_preview_frames(PreviewDecoders& decoders, const std::string& key, const std::filesystem::path& source_path,
                         const std::vector<PreviewFrame>& frames, const FrameOptions& options) {
  // Points into the caller's vector, which outlives this call; the order of the frames is kept.
  std::vector<const PreviewFrame*> missing;
  for (const auto& frame : frames)
    if (!non_empty_file(frame.output)) missing.push_back(&frame);
  if (missing.empty()) return;
  if (options.cancel && options.cancel->is_set()) throw FrameExtractionCancelled();
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  // Lives outside the try so the fallback resumes where decoding stopped. If the third of five
  // missing frames fails, done is 2: the first two files stay and ffmpeg makes the other three.
  std::size_t done = 0;
  if (decoders.in_process()) try {
    auto decoder = decoders.acquire(key, source_path.string(), missing.front()->time);
    for (; done < missing.size(); ++done) {
      const PreviewFrame& frame = *missing[done];
      write_frame_file(frame.output, decoder->jpeg_at(frame.time, PREVIEW_WIDTH, options.cancel.get(), deadline));
    }
    return;
  } catch (const PreviewDecodeError& e) {
    core::log::warning(label_prefix(options) + "in-process preview decoding failed (" + e.what() +
                       "); using ffmpeg for the frames");
    // A decoder that failed is not trusted with the next request.
    decoders.close(key);
  }
  // Each ffmpeg run here gets the full time_limit again, so the fallback as a whole may take
  // longer than one limit.
  for (; done < missing.size(); ++done)
    extract_candidate_frame(source_path, missing[done]->time, missing[done]->output, options);
}

std::string make_preview_strip(PreviewDecoders& decoders, const std::string& key,
                               const std::filesystem::path& source_path, const std::vector<double>& times,
                               const std::filesystem::path& scratch_dir, const FrameOptions& options) {
  if (options.cancel && options.cancel->is_set()) throw FrameExtractionCancelled();
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  if (decoders.in_process()) try {
    // The first time only helps the pool choose a decoder that can decode on to it.
    auto decoder = decoders.acquire(key, source_path.string(), times.empty() ? 0.0 : times.front());
    return decoder->strip(times, STRIP_TILE_WIDTH, options.cancel.get(), deadline);
  } catch (const PreviewDecodeError& e) {
    core::log::warning(label_prefix(options) + "in-process preview decoding failed (" + e.what() +
                       "); using ffmpeg for the strip");
    // The lease was destroyed when the exception left the try block, so the failed decoder is
    // already back in the pool and can be closed now.
    decoders.close(key);
  }
  core::SourceFile source = core::SourceFile::open(source_path.string());
  fs::create_directories(scratch_dir);
  fs::path temp_path = scratch_dir / (".strip-" + std::to_string(::gettid()) + ".tmp.jpg");
  core::TempFileGuard temp_guard(temp_path);
  auto [code, err] =
      run_picture_child(_strip_command(core::CHILD_SOURCE_PATH, times, STRIP_TILE_WIDTH, temp_path), source, options);
  if (code != 0 || !non_empty_file(temp_path)) {
    core::log::warning(label_prefix(options) + "ffmpeg failed on a frame strip (exit status " + std::to_string(code) +
                       "): " + core::log::stderr_tail(err));
    throw core::EngineError("FFmpeg frame-strip extraction failed: " + core::error_detail(err, 300));
  }
  // The file is read completely into the returned string before the locals, the temporary file's
  // guard among them, are destroyed.
  std::ifstream in(temp_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace trovik::bgmi
