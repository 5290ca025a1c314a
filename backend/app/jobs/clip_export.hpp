#pragma once
// Each clip of a plan as a file of its own, for players who finish in their own editor: every
// merged clip rendered alone as a one-clip montage (so framing, preset, loudness and the output
// check apply as to a montage), named in order with its moment's time, and, for the page, the
// files packed into one zip.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/progress.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"
#include "app/services/montage/plan.hpp"
#include "app/services/montage/renderer.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::jobs {

// Renders clips as one montage to output_path (the service's engine, or the renderer itself).
using RenderClips = std::function<montage::RenderedMontage(
    const std::string& source_path, const std::string& output_path, const std::vector<montage::PlanClip>& clips,
    const core::ProgressCallback& progress, const core::CancelEvent& cancel, const montage::MontageSettings& settings)>;

// "01-event-003-0m19s.mp4": the clip's place (from 1, two digits at least), its first moment's
// id made safe for a file name, and that moment's time in the source (the clip's start when it
// names no moment).
std::string clip_file_name(std::size_t index, const montage::PlanClip& clip);

// The settings of one clip alone: no title card and no music (the player's editor adds its own);
// the frame, preset, quality and loudness as asked.
montage::MontageSettings clip_settings(montage::MontageSettings settings);

// The preset's longest length held by each clip as it is rendered alone (merged, without title
// card), not by all of them together: throws core::Refusal MONTAGE_TOO_LONG for a clip that
// cannot be posted on its own.
void check_each_clip_fits(const bgmi::AnalysisResult& result, const std::vector<montage::PlanClip>& clips,
                          const montage::MontageSettings& settings);

// Renders every clip alone into `dir` (created when missing), in order, and gives the files
// written as the renderer measured them. Progress runs over all of them ("Rendering clip {n}/{total}"). A cancel stops at the
// clip being rendered and gives the files written so far.
std::vector<montage::RenderedMontage> render_clip_files(const RenderClips& render, const std::string& source_path,
                                                       const std::filesystem::path& dir,
                                                       const std::vector<montage::PlanClip>& clips,
                                                       const core::ProgressCallback& progress,
                                                       const core::CancelEvent& cancel,
                                                       const montage::MontageSettings& settings);

// A zip of the files, each stored as it is (the MP4s are compressed already) under its own name.
// Throws std::runtime_error when a file or the archive would pass the 4 GiB of a plain zip.
void write_stored_zip(const std::filesystem::path& zip, const std::vector<std::filesystem::path>& files);

// The clips rendered alone beside output_path and packed into it as a zip; the MP4s are removed
// once packed. Its length is the clips' together. A cancelled export leaves no file of its own
// and gives an empty path, as a cancelled render does.
montage::RenderedMontage export_clips_zip(const RenderClips& render, const std::string& source_path,
                                          const std::string& output_path, const std::vector<montage::PlanClip>& clips,
                                          const core::ProgressCallback& progress, const core::CancelEvent& cancel,
                                          const montage::MontageSettings& settings);

}  // namespace trovik::jobs
