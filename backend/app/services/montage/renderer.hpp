#pragma once
// The montage renderer. A montage of up to BATCH_PARTS parts is one ffmpeg run: every clip's
// pictures and audio are read from the source with input seeks (separate video-only and
// audio-only inputs, so no clip is decoded before the graph reaches it), reframed, and joined to
// the title card and the other clips by cuts or blends inside one filter graph, with the music
// mixed in. A longer montage renders its audio in one pass, its video in batches that meet
// outside every blend, and joins them by stream copy, so memory stays bounded whatever the
// number of clips; either way every output frame is encoded exactly once. Blends and parts are
// whole frames (audio blends exactly as many samples). The encoder ladder applies to the render
// as a whole: a rung that fails moves the whole render down, and a GPU rung is tried on one
// small frame once per process first. A normalised mix first measures its loudness in
// audio-only runs, and after the encode the final file's audio is measured and, when its true
// peak or loudness misses, re-encoded alone and swapped in with the video copied (a draft takes
// a fixed gain and neither step). The result goes to a hidden temporary file beside the output,
// is moved onto the output path and probed before the render is reported done.
//
// What is rendered is the montage's plan (plan.hpp), worked out before the render from the
// request and the source's facts. The renderer's own workings are in renderer_internal.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/errors.hpp"
#include "app/core/progress.hpp"
#include "app/core/source_file.hpp"
#include "app/services/engine_environment.hpp"
#include "app/services/montage/plan.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::montage {

// A finished montage, as the output check read it.
struct RenderedMontage {
  std::filesystem::path path;  // empty for a cancelled render, which leaves no file
  double length_seconds = 0.0;  // the container's length; 0 when it does not say
  std::uint64_t size_bytes = 0;
};

// The facts of an opened source (ffprobe for the streams, OpenCV for the frame size and rate).
SourceFacts probe_source(const core::SourceFile& source, const core::CancelEvent& cancel_event);

// Renders a plan once. The children read `source` when it is given (the opened file), else
// `source_path`. Encoders found missing are remembered in the environment, which outlives the
// render. Failures are core::EngineError (or the system's error when a program cannot be
// started or a file cannot be written); a cancelled render returns normally.
RenderedMontage render_montage(const MontagePlan& plan, const std::filesystem::path& source_path,
                               const std::filesystem::path& output_path, const core::SourceFile* source,
                               core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                               services::EngineEnvironment& environment);

// The renderer's entry point from a request: fails with "At least one clip is required for
// montage export." before anything else; opens the source (refusing anything but a regular
// file), probes it once, plans and renders. Settings default to MontageSettings{}.
RenderedMontage render_montage(const std::filesystem::path& source_path,
                               const std::filesystem::path& output_path, const std::vector<PlanClip>& clips,
                               core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                               services::EngineEnvironment& environment,
                               std::optional<MontageSettings> settings = std::nullopt);
// The same for windows played as they are given (plan_montage of windows: nothing is merged).
RenderedMontage render_montage(const std::filesystem::path& source_path,
                               const std::filesystem::path& output_path, const std::vector<ClipWindow>& clips,
                               core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                               services::EngineEnvironment& environment,
                               std::optional<MontageSettings> settings = std::nullopt);

// A write of the render, by one of its children or by the renderer itself, found no space left
// on the device. No other encoder can help with a full disk, so the render ends at once.
class DiskFullError : public core::EngineError {
 public:
  // folder: where the render writes (empty while a helper does not know it yet).
  explicit DiskFullError(const std::filesystem::path& folder);
  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
};
// "The disk is full: no space is left on the device that holds {where}. Free some space and
// render again."
std::string disk_full_message(const std::string& where);

}  // namespace trovik::montage
