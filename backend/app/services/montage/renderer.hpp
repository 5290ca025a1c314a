#pragma once
// The montage renderer: title card, one encoded segment per clip, a join by stream copy or by
// blending, and an optional music bed, each an ffmpeg pass writing a hidden temporary file
// beside the output; the result is moved onto the output path. Every temporary file is
// removed however a render ends.
//
// The members are spread over the files of their concern: encoder_ladder.cpp (output
// arguments, encode with fallback), segments.cpp (temporary files, clip and title passes),
// join_and_music.cpp (join, music mix) and renderer.cpp (construction, run). The *_head,
// *_command, *_graph and *_list members only build texts, so tests can check them without
// running ffmpeg.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/progress.hpp"
#include "app/services/montage/encoder_ladder.hpp"
#include "app/services/montage/segments.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::montage {

// (start, end) in seconds of the source.
using ClipWindow = std::pair<double, double>;
// A rendered file and the length it was rendered to, in seconds.
using Part = std::pair<std::filesystem::path, double>;

// What the renderer learns about the source before it starts.
struct SourceProbe {
  bool has_audio = false;
  Geometry geometry;
};

class MontageRenderer {
 public:
  // Builds the command of one encode attempt for the rung being tried.
  using HeadBuilder = std::function<std::vector<std::string>(const std::string& encoder)>;

  // Fails with "At least one clip is required for montage export." before probing; probes the
  // source once (ffprobe for audio, OpenCV for the frame size and rate).
  MontageRenderer(std::filesystem::path source_path, std::filesystem::path output_path,
                  const std::vector<ClipWindow>& clips, MontageSettings settings,
                  core::ProgressCallback progress, const core::CancelEvent& cancel_event);
  // The same with the probe results given, so nothing is run.
  MontageRenderer(std::filesystem::path source_path, std::filesystem::path output_path,
                  const std::vector<ClipWindow>& clips, MontageSettings settings,
                  core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                  const SourceProbe& probe);
  MontageRenderer(const MontageRenderer&) = delete;
  MontageRenderer& operator=(const MontageRenderer&) = delete;

  // Renders the montage once. A cancelled render returns normally and leaves no output.
  void run();

  std::filesystem::path source_path;
  std::filesystem::path output_path;
  MontageSettings settings;
  core::ProgressCallback progress;
  const core::CancelEvent& cancel_event;
  bool has_audio = false;
  int width = 0;
  int height = 0;
  double fps = 0.0;
  Geometry source_geometry;
  std::vector<ClipWindow> windows;
  std::string encoder;
  std::vector<std::filesystem::path> temp_paths;
  // Title fonts looked for by _render_title.
  std::vector<std::string> font_candidates = FONT_CANDIDATES;

  // Encoder ladder.
  std::vector<std::string> _segment_output_args() const;
  // Tries the rungs from the current one down; on success or cancel returns, otherwise throws
  // core::EngineError "FFmpeg {phase in lower case} failed: {detail}".
  void _run_encoded(const HeadBuilder& command_head, const std::filesystem::path& output,
                    double expected_seconds, const std::string& phase, double base, double span);
  void _run_encoded(const std::vector<std::string>& command_head,
                    const std::filesystem::path& output, double expected_seconds,
                    const std::string& phase, double base, double span);

  // Clip segments and title card.
  std::filesystem::path _temp(const std::string& name);
  // The head of a clip pass; "-hwaccel cuda" only for the "nvenc" rung.
  std::vector<std::string> _segment_head(double start, double end, const std::string& rung) const;
  std::vector<std::string> _title_head(const std::filesystem::path& font,
                                       const std::filesystem::path& text_file,
                                       double seconds) const;
  std::filesystem::path _render_segment(int index, double start, double end, double base,
                                        double span);
  std::optional<std::filesystem::path> _render_title(double base, double span);

  // Joining and music.
  std::string _concat_list(const std::vector<Part>& parts) const;
  std::vector<std::string> _concat_command(const std::filesystem::path& list_file,
                                           const std::filesystem::path& output) const;
  // The blend command up to the output arguments: inputs, filter graph, maps and -t.
  std::vector<std::string> _blend_head(const std::vector<Part>& parts, double fade) const;
  std::string _music_graph() const;
  std::vector<std::string> _music_command(const std::filesystem::path& joined,
                                          double total_seconds,
                                          const std::filesystem::path& output) const;
  std::filesystem::path _join(const std::vector<Part>& parts, double base, double span);
  std::filesystem::path _add_music(const std::filesystem::path& joined, double total_seconds,
                                   double base, double span);

  // The log line of the final report.
  std::string _summary() const;

 private:
  void _cleanup() noexcept;
};

// The renderer's single entry point; settings default to MontageSettings{}. Failures are
// core::EngineError (or the system's error when a program cannot be started or a file cannot
// be written); a cancelled render returns normally.
void render_montage(const std::filesystem::path& source_path,
                    const std::filesystem::path& output_path,
                    const std::vector<std::pair<double, double>>& clips,
                    core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                    std::optional<MontageSettings> settings = std::nullopt);

}  // namespace trovik::montage
