#pragma once
// The renderer's workings, for its own files and its tests: the command texts built from a plan
// (MontageCommands), the renderer that runs them (MontageRenderer), and its free helpers.
//
// The members are spread over the files of their concern: plan.cpp (the plan of the parts),
// encoder_ladder.cpp (output arguments, encode with fallback), join_and_music.cpp (the filter
// graph: joins, music), loudness.cpp (the loudness search and the check of the encoded audio) and
// renderer.cpp (the source probe, run, temporary files, the output check).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/progress.hpp"
#include "app/core/source_file.hpp"
#include "app/services/engine_environment.hpp"
#include "app/services/montage/loudness_internal.hpp"
#include "app/services/montage/plan.hpp"
#include "app/services/montage/renderer.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::montage {

// Facts of a rendered file, as ffprobe reports them.
struct OutputFacts {
  bool readable = false;
  std::string error;  // why ffprobe could not read it
  int video_streams = 0;
  int audio_streams = 0;
  std::string video_codec;
  std::string pixel_format;  // of the video stream
  int width = 0;
  int height = 0;
  double video_seconds = -1.0;  // -1 when the container does not say
  double audio_seconds = -1.0;
  double seconds = -1.0;
};

// The filter graphs and command lines of a montage, from its plan alone: they only build texts.
class MontageCommands {
 public:
  // `input` is how the children name the source: its path, or core::CHILD_SOURCE_PATH for the
  // opened file they inherit.
  // `overlay_script`: where the track drawn over the montage lies (the plan's overlays), when it
  // has one.
  MontageCommands(const MontagePlan& plan, std::string input,
                  std::optional<std::filesystem::path> overlay_script = std::nullopt);

  // What follows the inputs and the filter graph in an encode: the rung's encoder, the audio
  // codec when `audio` and the montage has sound (video-only batches have none), faststart and
  // the progress pipe.
  std::vector<std::string> _output_args(bool audio, const std::string& rung) const;
  // `origin`: where `plan` starts in the montage (a batch's), for the overlay track's times.
  std::string _video_graph(const RenderPlan& plan, const std::optional<std::filesystem::path>& title_script,
                           const std::string& out = "vout", double origin = 0.0) const;
  // Audio of the parts, joined, with music; `finish` (e.g. a loudnorm step) is applied last; the
  // clips' audio inputs numbered from first_input (music after them). Empty when the montage
  // has no audio.
  std::string _audio_graph(const RenderPlan& plan, const std::string& finish, int first_input = 0) const;
  // The inputs of the clips' pictures (video only) and of the audio (one per clip, then music).
  std::vector<std::string> _video_inputs(const RenderPlan& plan, const std::string& rung) const;
  std::vector<std::string> _audio_inputs(const RenderPlan& plan) const;
  // A batch's video alone, frames [first_frame, end_frame) of its join.
  std::vector<std::string> _segment_command(const RenderPlan& plan, const std::string& rung,
                                            const std::optional<std::filesystem::path>& title_script,
                                            long long first_frame, long long end_frame, double origin = 0.0) const;
  // The whole montage's audio in one pass (the inputs and graph of the render's audio), with
  // `loudness` applied, encoded to `output`: a batched render's audio and the loudness fix.
  std::vector<std::string> _audio_command(const RenderPlan& plan, const std::string& loudness,
                                          const std::filesystem::path& output) const;
  std::vector<std::string> _render_command(const RenderPlan& plan, const std::string& rung,
                                           const std::optional<std::filesystem::path>& title_script,
                                           const std::string& loudness) const;
  // An audio-only run of the mix with `finish` applied, measuring its integrated loudness
  // (loudness.cpp).
  std::vector<std::string> _measure_command(const RenderPlan& plan, const std::string& finish) const;

 private:
  MontageSettings settings;
  int width = 0;
  int height = 0;
  double fps = 0.0;
  Geometry source_geometry;
  bool has_audio = false;     // the source's
  bool output_audio = false;  // the montage's
  std::string source;
  std::optional<std::filesystem::path> overlay_script_;
  // Source time of the best kill's frame, when the title card shows it (backdrop or cover).
  std::optional<double> backdrop_time_;
  bool cover_only_ = false;
  // Video inputs before the title's backdrop, which follows the clips' pictures.
  int video_input_count(const RenderPlan& plan) const;
};

// Runs a plan: the title script, the loudness search, the encode along the ladder (batch by
// batch for a long montage), the loudness check and the check of the output.
class MontageRenderer {
 public:
  using OutputProbe = std::function<OutputFacts(const std::filesystem::path&)>;

  // `source`: the opened source the children read (nullptr: they read source_path).
  MontageRenderer(MontagePlan plan, std::filesystem::path source_path, std::filesystem::path output_path,
                  const core::SourceFile* source, core::ProgressCallback progress,
                  const core::CancelEvent& cancel_event, services::EngineEnvironment& environment);
  MontageRenderer(const MontageRenderer&) = delete;
  MontageRenderer& operator=(const MontageRenderer&) = delete;

  // Renders the montage once. A cancelled render returns normally, leaves no output and gives
  // an empty path.
  RenderedMontage run();
  // The rung the render is on: the first of the ladder before it starts, the one that encoded
  // it once done.
  const std::string& encoder() const noexcept { return encoder_; }
  // Reads the rendered file for the output check (ffprobe); tests swap it when ffmpeg is a fake.
  void set_output_probe(OutputProbe probe) { probe_output_ = std::move(probe); }

 private:
  // Builds the command of one encode attempt for the rung being tried.
  using HeadBuilder = std::function<std::vector<std::string>(const std::string& encoder)>;
  // The phase text for a position (seconds) in the montage.
  using PhaseAt = std::function<std::string(double seconds)>;
  // What an encode reports: its fraction done, or (fraction 0) the line of a retry on a lower rung.
  using LadderReport = std::function<void(double fraction, const std::optional<std::string>& retry)>;

  // run() before a full disk's errors are given their folder.
  RenderedMontage _run();
  void _cleanup() noexcept;
  // A hidden temporary file beside the output (_temp_path), removed when run() ends.
  std::filesystem::path _temp(const std::string& name);
  void _report(double fraction, const std::string& phase, const std::optional<std::string>& line = std::nullopt);

  // Tries the rungs from the current one down; on success or cancel returns, otherwise throws
  // core::EngineError "FFmpeg {pass} failed: {detail of the last attempt}".
  void _run_encoded(const HeadBuilder& command_head, const std::filesystem::path& output,
                    double expected_seconds, const PhaseAt& phase, double base, double span,
                    const std::string& pass, bool audio = true);
  // _run_encoded on a rung of its own: starts from `rung_state` and leaves in it the rung that
  // encoded (or was tried last). Touches no member but through _report, so encodes of different
  // batches can run side by side.
  void _encode_on_ladder(std::string& rung_state, const HeadBuilder& command_head,
                         const std::filesystem::path& output, double expected_seconds, const LadderReport& report,
                         const std::string& pass, bool audio);
  // Tries the hardware rungs from `from_rung` down on one small frame, once per process.
  void _probe_ladder(const std::string& from_rung);

  // Lays the title out and writes its script; no value when the montage has no title card.
  std::optional<std::filesystem::path> _write_title(const RenderPlan& plan);
  // The gain that brings the limited mix to LOUDNESS_TARGET_LUFS, found by measuring (the
  // limiter takes loudness off the loud moments, so a few passes home in on it; loudness.cpp);
  // no value for a cancelled render.
  std::optional<GainSearch> _loudness_gain(const RenderPlan& plan, double base, double span);
  // After the encode: measures the audio of `file` and, when its true peak is above -1 dBTP or
  // (for a reachable target) its loudness misses the target by more than 1 LU, re-encodes only
  // the audio with a corrected gain and ceiling and puts it in place of the old with the video
  // copied (a temporary file, then a rename).
  void _check_loudness(const RenderPlan& plan, const std::filesystem::path& file, const GainSearch& search,
                       double base, double span);
  // Runs a measuring command with progress from `from` over `span`; its error text, or no value
  // once cancelled. Throws core::EngineError when it fails or reports no loudness.
  std::optional<std::string> _run_measure(const std::vector<std::string>& command, double expected_seconds,
                                          double from, double span, const std::string& phase);
  // Probes the moved output; throws core::EngineError naming what is wrong, else gives its facts.
  OutputFacts _check_output(const RenderPlan& plan) const;
  // The batched render: audio in one pass, the video batch by batch (a draft's two at a time),
  // joined by stream copy.
  void _render_batches(const RenderPlan& plan, const std::vector<RenderBatch>& batches,
                       const std::optional<std::filesystem::path>& title_script, const std::string& loudness,
                       const std::filesystem::path& rendered, double base);
  // Runs the tasks in order on up to `workers` threads (this one included); after a failure no
  // task starts, and the first failure is thrown once the running ones have ended.
  void _run_tasks(const std::vector<std::function<void()>>& tasks, size_t workers);

  const MontagePlan plan_;
  const MontageCommands commands_;
  const std::filesystem::path output_path_;
  const core::SourceFile* source_file_;
  core::ProgressCallback progress_;
  const core::CancelEvent& cancel_event_;
  services::EngineEnvironment& environment_;
  core::CancelEventPtr cancel_;  // cancel_event_, for the children
  std::string encoder_;
  std::vector<std::filesystem::path> temp_paths_;
  OutputProbe probe_output_;
  std::mutex report_mutex_;  // batches encoded side by side report from their threads
  double reported_ = 0.0;    // progress only moves forward
};

// A hidden temporary file beside the output: ".{output stem}.{name}".
std::filesystem::path _temp_path(const std::filesystem::path& output, const std::string& name);

// ffprobe's facts of a file (stream kinds, codec, size, durations).
OutputFacts _probe_output(const std::filesystem::path& file, core::CancelEventPtr cancel = nullptr);

// The command that joins the batches' video (a concat list) with the montage's audio by
// stream copy, and the list's text. The segments lie beside the list, which names them by file
// name alone, each quoted by _concat_quoted (a name with a line end throws core::EngineError);
// the join runs in the list's folder and is given the list by file name.
std::vector<std::string> _join_command(const std::filesystem::path& list,
                                       const std::optional<std::filesystem::path>& audio,
                                       const std::filesystem::path& output);
std::string _concat_list(const std::vector<std::filesystem::path>& segments);
std::string _concat_quoted(const std::string& name);

}  // namespace trovik::montage
