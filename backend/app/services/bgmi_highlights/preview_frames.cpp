#include "app/services/bgmi_highlights/preview_frames.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/core/source_file.hpp"
#include "app/core/subprocess.hpp"
#include "app/core/text.hpp"
#include "app/services/bgmi_highlights/preview_frames_internal.hpp"

namespace trovik::bgmi {
namespace {

namespace fs = std::filesystem;

bool non_empty_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

}  // namespace

std::filesystem::path _preview_temp_path(const std::filesystem::path& output_path, long thread_id) {
  return output_path.parent_path() /
         ("." + output_path.stem().string() + "-" + std::to_string(thread_id) + ".tmp.jpg");
}

std::vector<std::string> _preview_command(const std::string& input, double time_value,
                                          const std::filesystem::path& temp_path) {
  return {"ffmpeg", "-hide_banner", "-loglevel", "error",
          "-ss", core::format_fixed(std::max(0.0, time_value), 3),
          "-i", input, "-map", "0:v:0", "-frames:v", "1",
          "-vf", "scale=1600:-2:flags=lanczos", "-q:v", "3", "-y", temp_path.string()};
}

std::filesystem::path extract_candidate_frame(const std::filesystem::path& source_path, double time_value,
                                              const std::filesystem::path& output_path,
                                              const FrameOptions& options) {
  if (non_empty_file(output_path)) return output_path;
  if (options.cancel && options.cancel->is_set()) throw FrameExtractionCancelled();
  core::SourceFile source = core::SourceFile::open(source_path.string());
  if (!output_path.parent_path().empty()) fs::create_directories(output_path.parent_path());

  fs::path temp_path = _preview_temp_path(output_path, static_cast<long>(::gettid()));
  core::TempFileGuard temp_guard(temp_path);
  {
    // stdout carries nothing here; not piping it means it can never fill up.
    core::Subprocess::Options child_options;
    child_options.pipe_stdout = false;
    child_options.source = &source;
    child_options.cancel = options.cancel;
    child_options.timeout = options.time_limit;
    core::Subprocess child(_preview_command(core::CHILD_SOURCE_PATH, time_value, temp_path), child_options);
    int code = child.wait();
    if (options.cancel && options.cancel->is_set()) throw FrameExtractionCancelled();
    if (child.timed_out()) throw core::EngineError("Candidate-frame extraction timed out.");
    if (code != 0) {
      std::string err = child.stderr_text();
      core::log::warning((options.log_label.empty() ? std::string() : options.log_label + ": ") +
                         "ffmpeg failed on the candidate frame at " + core::format_fixed(std::max(0.0, time_value), 3) +
                         " s (exit status " + std::to_string(code) + "): " + core::log::stderr_tail(err));
      throw core::EngineError("FFmpeg candidate-frame extraction failed: " + core::error_detail(err, 300));
    }
  }
  if (!non_empty_file(temp_path)) throw core::EngineError("FFmpeg did not produce a candidate frame.");
  fs::rename(temp_path, output_path);
  return output_path;
}

}  // namespace trovik::bgmi
