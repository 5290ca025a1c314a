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
// The members are spread over the files of their concern: parts.cpp (the plan of the parts),
// encoder_ladder.cpp (output arguments, encode with fallback), join_and_music.cpp (the filter
// graph: joins, music), loudness.cpp (the loudness search and the check of the encoded audio) and
// renderer.cpp (construction, run, temporary files, the output check).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/errors.hpp"
#include "app/core/progress.hpp"
#include "app/core/source_file.hpp"
#include "app/services/engine_environment.hpp"
#include "app/services/montage/settings.hpp"

namespace trovik::montage {

// (start, end) in seconds of the source.
using ClipWindow = std::pair<double, double>;

// What the renderer learns about the source before it starts.
struct SourceProbe {
  bool has_audio = false;
  Geometry geometry;
  // Length of the video stream, from the start of the file; no value when unknown.
  std::optional<double> video_seconds;
};

// One part of the montage as it lies in the output: the title card or a clip.
struct PlanPart {
  bool title = false;
  int clip = -1;              // index of the clip window
  double source_start = 0.0;  // seconds of the source (clips)
  double length = 0.0;        // seconds of the part, blends included
  double fade = 0.0;          // blend with the part before; 0 for the first part or a cut
  double offset = 0.0;        // where the part starts in the montage
};

struct RenderPlan {
  std::vector<PlanPart> parts;
  double total = 0.0;  // the montage's length
};

// A stretch of the montage's video encoded on its own: the parts it needs (offsets from its
// own start) and the frames of their join that it keeps. Stretches meet outside every blend,
// so their files join by stream copy into the montage, each frame encoded once.
struct RenderBatch {
  RenderPlan plan;
  long long first_frame = 0;  // of the batch's own join
  long long end_frame = 0;    // one past the last frame kept
  double start = 0.0;         // where the kept frames start in the montage, seconds
};

// Parts per batch: few enough that the decoders and frames of a batch stay small.
inline constexpr size_t BATCH_PARTS = 8;
// A draft of two clips or more is rendered in (at least) two batches, this many encoded at once.
inline constexpr size_t DRAFT_WORKERS = 2;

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

// The outcome of the loudness gain search: a gain whose result was measured.
struct GainSearch {
  bool silent = false;  // the mix is silent: there is nothing to bring up
  double gain_db = 0.0;
  double level = 0.0;    // the measured loudness at gain_db (LUFS)
  bool reached = false;  // level close enough to the target
  int passes = 0;        // measurement passes made
};

class MontageRenderer {
 public:
  // Builds the command of one encode attempt for the rung being tried.
  using HeadBuilder = std::function<std::vector<std::string>(const std::string& encoder)>;
  // The phase text for a position (seconds) in the montage.
  using PhaseAt = std::function<std::string(double seconds)>;

  // Fails with "At least one clip is required for montage export." before anything else; opens
  // the source (refusing anything but a regular file) and probes it once (ffprobe for the
  // streams, OpenCV for the frame size and rate). Encoders found missing are remembered in the
  // environment, which outlives the renderer.
  MontageRenderer(std::filesystem::path source_path, std::filesystem::path output_path,
                  const std::vector<ClipWindow>& clips, MontageSettings settings,
                  core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                  services::EngineEnvironment& environment);
  // The same with the probe results given: the source is neither opened nor probed, and the
  // children read it by its path. For tests, which build commands and run fake children without
  // a real source.
  MontageRenderer(std::filesystem::path source_path, std::filesystem::path output_path,
                  const std::vector<ClipWindow>& clips, MontageSettings settings,
                  core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                  services::EngineEnvironment& environment, const SourceProbe& probe);
  MontageRenderer(const MontageRenderer&) = delete;
  MontageRenderer& operator=(const MontageRenderer&) = delete;

  // Renders the montage once. A cancelled render returns normally and leaves no output.
  void run();
  // run() before a full disk's errors are given their folder.
  void _run();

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
  std::optional<double> source_video_seconds;
  std::vector<ClipWindow> windows;
  std::string encoder;
  std::vector<std::filesystem::path> temp_paths;
  // Reads a rendered file (_probe_output); tests swap it for a stand-in when ffmpeg is a fake.
  std::function<OutputFacts(const std::filesystem::path&)> probe_output;

  // The steps of run(). They are public so that tests can check each on its own: the *_graph
  // and *_command members only build texts, so tests check them without running ffmpeg.

  // Plan and parts.
  double _title_length() const;
  bool _transition_flag() const;
  bool _output_has_audio() const;
  // The parts with their real lengths (a clip ends where the source's video ends) and blends no
  // longer than half of either part they join. Fails when a clip starts after the source ends.
  RenderPlan _plan() const;
  // "Rendering title" or "Rendering clip {n}/{total}" for a position in the montage.
  std::string _phase_at(const RenderPlan& plan, double seconds) const;
  // A hidden temporary file beside the output (".{output stem}.{name}"), removed when run() ends.
  std::filesystem::path _temp(const std::string& name);

  // Encoder ladder.
  // What follows the inputs and the filter graph in the render command: the current rung's
  // encoder, the audio codec when there is audio, faststart and the progress pipe.
  std::vector<std::string> _output_args() const;
  // The same, with or without the audio arguments (video-only batches have none).
  std::vector<std::string> _output_args(bool audio) const;
  // The same for a given rung.
  std::vector<std::string> _output_args(bool audio, const std::string& rung) const;
  // Tries the rungs from the current one down; on success or cancel returns, otherwise throws
  // core::EngineError "FFmpeg {pass} failed: {detail of the last attempt}".
  void _run_encoded(const HeadBuilder& command_head, const std::filesystem::path& output,
                    double expected_seconds, const PhaseAt& phase, double base, double span,
                    const std::string& pass, bool audio = true);
  // What an encode reports: its fraction done, or (fraction 0) the line of a retry on a lower rung.
  using LadderReport = std::function<void(double fraction, const std::optional<std::string>& retry)>;
  // _run_encoded on a rung of its own: starts from `rung_state` and leaves in it the rung that
  // encoded (or was tried last). Touches no member but through _report, so encodes of different
  // batches can run side by side.
  void _encode_on_ladder(std::string& rung_state, const HeadBuilder& command_head,
                         const std::filesystem::path& output, double expected_seconds, const LadderReport& report,
                         const std::string& pass, bool audio);
  // Tries the hardware rungs from `from_rung` down on one small frame, once per process.
  void _probe_ladder(const std::string& from_rung);

  // The filter graph and the commands.
  std::string _video_graph(const RenderPlan& plan, const std::optional<std::filesystem::path>& title_script) const;
  std::string _video_graph(const RenderPlan& plan, const std::optional<std::filesystem::path>& title_script,
                           const std::string& out) const;
  // Audio of the parts, joined, with music; `finish` (e.g. a loudnorm step) is applied last.
  // Empty when the montage has no audio.
  std::string _audio_graph(const RenderPlan& plan, const std::string& finish) const;
  // The same with the clips' audio inputs numbered from first_input (music after them).
  std::string _audio_graph(const RenderPlan& plan, const std::string& finish, int first_input) const;
  // The inputs of the clips' pictures (video only) and of the audio (one per clip, then music).
  std::vector<std::string> _video_inputs(const RenderPlan& plan, const std::string& rung) const;
  std::vector<std::string> _audio_inputs(const RenderPlan& plan) const;
  // The montage cut into batches; one batch (the whole plan) when it has BATCH_PARTS parts or
  // fewer, except a draft of two clips or more: two batches that meet in the part _draft_split
  // chooses.
  std::vector<RenderBatch> _batches(const RenderPlan& plan) const;
  // A batch's video alone, frames [first_frame, end_frame) of its join.
  std::vector<std::string> _segment_command(const RenderPlan& plan, const std::string& rung,
                                            const std::optional<std::filesystem::path>& title_script,
                                            long long first_frame, long long end_frame) const;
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

  // The other steps.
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
  // Probes the moved output; throws core::EngineError naming what is wrong.
  void _check_output(const RenderPlan& plan) const;

  // The log line of the final report.
  std::string _summary() const;

 private:
  void _cleanup() noexcept;
  // Runs a measuring command with progress from `from` over `span`; its error text, or no value
  // once cancelled. Throws core::EngineError when it fails or reports no loudness.
  std::optional<std::string> _run_measure(const std::vector<std::string>& command, double expected_seconds,
                                          double from, double span, const std::string& phase);
  void _report(double fraction, const std::string& phase, const std::optional<std::string>& line = std::nullopt);
  // The batched render: audio in one pass, the video batch by batch (a draft's two at a time),
  // joined by stream copy.
  void _render_batches(const RenderPlan& plan, const std::vector<RenderBatch>& batches,
                       const std::optional<std::filesystem::path>& title_script, const std::string& loudness,
                       const std::filesystem::path& rendered, double base);
  // Runs the tasks in order on up to `workers` threads (this one included); after a failure no
  // task starts, and the first failure is thrown once the running ones have ended.
  void _run_tasks(const std::vector<std::function<void()>>& tasks, size_t workers);

  services::EngineEnvironment& environment_;
  std::optional<core::SourceFile> source_file_;
  core::CancelEventPtr cancel_;  // cancel_event, for the children
  std::mutex report_mutex_;      // batches encoded side by side report from their threads
  double reported_ = 0.0;        // progress only moves forward
};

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

// The renderer's single entry point; settings default to MontageSettings{}. Failures are
// core::EngineError (or the system's error when a program cannot be started or a file cannot
// be written); a cancelled render returns normally.
void render_montage(const std::filesystem::path& source_path,
                    const std::filesystem::path& output_path,
                    const std::vector<std::pair<double, double>>& clips,
                    core::ProgressCallback progress, const core::CancelEvent& cancel_event,
                    services::EngineEnvironment& environment,
                    std::optional<MontageSettings> settings = std::nullopt);

}  // namespace trovik::montage
