#include "app/services/montage/renderer.hpp"

#include <algorithm>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"

namespace trovik::montage {
namespace {

namespace fs = std::filesystem;

void require_clips(const std::vector<ClipWindow>& clips) {
  if (clips.empty()) throw core::EngineError("At least one clip is required for montage export.");
}

SourceProbe probe_source(const std::vector<ClipWindow>& clips, const fs::path& source_path) {
  require_clips(clips);
  SourceProbe probe;
  probe.has_audio = _source_has_audio(source_path);
  probe.geometry = _source_geometry(source_path);
  return probe;
}

// Removes a file (never a directory tree); a missing file is no error.
void remove_file(const fs::path& path) noexcept {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(path, ec))) fs::remove(path, ec);
}

// Runs the renderer's clean-up when run() leaves, whichever way.
struct CleanupOnExit {
  std::function<void()> cleanup;
  ~CleanupOnExit() { cleanup(); }
};

}  // namespace

MontageRenderer::MontageRenderer(std::filesystem::path source_path_,
                                 std::filesystem::path output_path_,
                                 const std::vector<ClipWindow>& clips, MontageSettings settings_,
                                 core::ProgressCallback progress_,
                                 const core::CancelEvent& cancel_event_)
    : MontageRenderer(source_path_, std::move(output_path_), clips, std::move(settings_),
                      std::move(progress_), cancel_event_, probe_source(clips, source_path_)) {}

MontageRenderer::MontageRenderer(std::filesystem::path source_path_,
                                 std::filesystem::path output_path_,
                                 const std::vector<ClipWindow>& clips, MontageSettings settings_,
                                 core::ProgressCallback progress_,
                                 const core::CancelEvent& cancel_event_, const SourceProbe& probe)
    : source_path(std::move(source_path_)),
      output_path(std::move(output_path_)),
      settings(std::move(settings_)),
      progress(std::move(progress_)),
      cancel_event(cancel_event_),
      has_audio(probe.has_audio),
      source_geometry(probe.geometry) {
  require_clips(clips);
  Geometry out = _output_geometry(settings, probe.geometry.width, probe.geometry.height,
                                  probe.geometry.fps);
  width = out.width;
  height = out.height;
  fps = out.fps;
  windows.reserve(clips.size());
  for (const auto& [start, end] : clips)
    windows.emplace_back(std::max(0.0, start), std::max(start + 0.1, end));
  encoder = ENCODERS.front();
}

void MontageRenderer::_cleanup() noexcept {
  for (const auto& path : temp_paths) remove_file(path);
  if (cancel_event.is_set()) remove_file(output_path);
}

std::string MontageRenderer::_summary() const {
  bool transition_flag = settings.transition != "cut" && settings.transition_ms > 0;
  return "Rendered " + std::to_string(windows.size()) + " clips at " + std::to_string(width) + "x" +
         std::to_string(height) + " with " + (has_audio ? "original audio" : "no audio track") +
         (transition_flag ? ", " + settings.transition + " transitions" : "") +
         (settings.music_path ? ", music" : "") + ".";
}

void MontageRenderer::run() {
  remove_file(output_path);
  double total = 0.0;
  for (const auto& [start, end] : windows) total += end - start;
  double title_length =
      settings.title_text.empty() ? 0.0 : core::clamp(settings.title_seconds, 0.5, 6.0);
  bool transition_flag = settings.transition != "cut" && settings.transition_ms > 0;
  double segments_span = transition_flag ? 0.6 : 0.8;
  double join_span = transition_flag ? 0.25 : 0.05;
  double music_span = settings.music_path ? 0.1 : 0.0;
  segments_span -= music_span;

  {
    CleanupOnExit guard{[this] { _cleanup(); }};
    std::vector<Part> parts;
    std::optional<fs::path> title;
    if (title_length > 0.0) title = _render_title(0.0, 0.03);
    if (cancel_event.is_set()) return;
    if (title) parts.emplace_back(*title, title_length);

    double done = 0.0;
    double denominator = std::max(total, 0.1);
    for (size_t i = 0; i < windows.size(); ++i) {
      if (cancel_event.is_set()) return;
      auto [start, end] = windows[i];
      fs::path segment = _render_segment(static_cast<int>(i), start, end,
                                         0.03 + segments_span * done / denominator,
                                         segments_span * (end - start) / denominator);
      parts.emplace_back(segment, end - start);
      done += end - start;
    }
    if (cancel_event.is_set()) return;

    fs::path joined = _join(parts, 0.03 + segments_span, join_span);
    if (cancel_event.is_set()) return;

    double fade = transition_flag ? settings.transition_ms / 1000.0 : 0.0;
    double final_length = 0.0;
    for (const auto& part : parts) final_length += part.second;
    final_length -= fade * static_cast<double>(parts.size() - 1);
    fs::path result = _add_music(joined, final_length, 0.03 + segments_span + join_span, music_span);
    if (cancel_event.is_set()) return;

    fs::rename(result, output_path);
  }
  core::report(progress, 1.0, "Montage ready", _summary());
}

void render_montage(const std::filesystem::path& source_path,
                    const std::filesystem::path& output_path,
                    const std::vector<std::pair<double, double>>& clips,
                    core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                    std::optional<MontageSettings> settings) {
  MontageRenderer renderer(source_path, output_path, clips, settings.value_or(MontageSettings{}),
                           std::move(progress), cancel_event);
  renderer.run();
}

}  // namespace trovik::montage
