// The montage's filter graph: the parts joined by cuts or blends, the music laid under them and
// ducked under the game audio; and the commands that render it (whole, by batches, the audio alone).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/core/text.hpp"
#include "app/services/montage/effects.hpp"
#include "app/services/montage/encoder_ladder_internal.hpp"
#include "app/services/montage/parts_internal.hpp"
#include "app/services/montage/renderer_internal.hpp"
#include "app/services/montage/title_card_internal.hpp"

namespace trovik::montage {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> COMMAND_START = {"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
const char* const AUDIO_FORMAT = "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";
constexpr double SAMPLE_RATE = 48000.0;

std::string fixed3(double value) { return core::format_fixed(value, 3); }
// Times that must land on a frame or sample: microseconds, which rescale to the exact frame.
std::string exact(double value) { return core::format_fixed(value, 6); }

// The frames or audio samples of a length that the plan made whole frames.
long long count_of(double seconds, double rate) { return std::llround(seconds * rate); }

void command_args(std::vector<std::string>& command, const std::vector<std::string>& args) {
  command.insert(command.end(), args.begin(), args.end());
}

// Threads of each clip's decoder: a clip waits its turn in the graph, and an idle decoder
// with many threads holds a copy of its state per thread. A draft's encoder and filters are so
// cheap that decoding is all its time: two threads there.
const char* const DECODER_THREADS = "1";
const char* const DRAFT_DECODER_THREADS = "2";

std::string join(const std::vector<std::string>& entries) {
  std::string graph;
  for (const auto& entry : entries) graph += (graph.empty() ? "" : ";") + entry;
  return graph;
}

// Joins the labelled streams [{prefix}{i}] of every part into [{out}]: by concatenation when no
// part blends, else by a chain of blends.
void join_parts(const RenderPlan& plan, bool video, const std::string& kind, const std::string& prefix,
                const std::string& out, std::vector<std::string>& graph) {
  // An audio blend lasts exactly as many samples as the video blend's frames take.
  size_t n = plan.parts.size();
  auto label = [&](size_t i) { return "[" + prefix + std::to_string(i) + "]"; };
  if (n == 1) {
    graph.push_back(label(0) + (video ? "null" : "anull") + "[" + out + "]");
    return;
  }
  bool blends = std::any_of(plan.parts.begin(), plan.parts.end(), [](const PlanPart& p) { return p.fade > 0.0; });
  if (!blends) {
    std::string entry;
    for (size_t i = 0; i < n; ++i) entry += label(i);
    graph.push_back(entry + "concat=n=" + std::to_string(n) + (video ? ":v=1:a=0" : ":v=0:a=1") + "[" + out + "]");
    return;
  }
  std::string previous = label(0);
  for (size_t i = 1; i < n; ++i) {
    const PlanPart& part = plan.parts[i];
    std::string next = i + 1 == n ? "[" + out + "]" : "[" + prefix + "x" + std::to_string(i) + "]";
    if (video)
      graph.push_back(previous + label(i) + "xfade=transition=" + kind + ":duration=" + exact(part.fade) +
                      ":offset=" + exact(part.offset) + next);
    else
      graph.push_back(previous + label(i) + "acrossfade=ns=" + std::to_string(count_of(part.fade, SAMPLE_RATE)) + next);
    previous = next;
  }
}

}  // namespace

int MontageCommands::video_input_count(const RenderPlan& plan) const {
  return static_cast<int>(std::count_if(plan.parts.begin(), plan.parts.end(), [](const PlanPart& p) { return !p.title; }));
}

std::string MontageCommands::_video_graph(const RenderPlan& plan, const std::optional<std::filesystem::path>& title_script,
                                          const std::string& out, double origin) const {
  std::vector<std::string> graph;
  std::string rate = _rate_text(fps);
  const double frames_rate = _frames_rate(fps);
  int input = 0;
  for (size_t i = 0; i < plan.parts.size(); ++i) {
    const PlanPart& part = plan.parts[i];
    std::string length = fixed3(part.length);
    // Every part holds exactly the frames the plan counts.
    std::string frames = std::to_string(count_of(part.length, frames_rate));
    std::string out = "[v" + std::to_string(i) + "]";
    if (part.title) {
      std::string card = "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=" + rate +
                         ":d=" + length;
      if (backdrop_time_) {
        // The best kill's frame, framed as the clips are, held for the card: sharp on the first
        // frame when it is the cover, blurred and dimmed behind the title, or black after a cover.
        card = "[" + std::to_string(video_input_count(plan)) + ":v]" +
               _frame_chain(settings, width, height, fps, source_geometry.width, source_geometry.height, "t") +
               ",trim=end_frame=1,setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop_duration=" + length;
        const std::string after_cover = settings.cover_frame ? ":enable='gte(n,1)'" : "";
        if (settings.title_backdrop)
          card += ",gblur=sigma=" + core::format_g(std::max(4.0, std::min(width, height) / 40.0)) + after_cover +
                  ",eq=brightness=-0.12" + after_cover;
        else
          card += ",drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill" + after_cover;
      }
      if (title_script) card += ",ass=filename=" + _filter_path(title_script->string());
      graph.push_back(card + ",fps=" + rate + ",format=yuv420p,setsar=1,tpad=stop_mode=clone:stop_duration=" + length +
                      ",trim=end_frame=" + frames + ",setpts=PTS-STARTPTS" + out);
      continue;
    }
    // The clip is cut at the input; the clone pad covers a last frame the rate change dropped.
    graph.push_back("[" + std::to_string(input++) + ":v]" +
                    _frame_chain(settings, width, height, fps, source_geometry.width, source_geometry.height,
                                 std::to_string(i)) +
                    _effects_video(part.effects, frames_rate, width, height, std::to_string(i)) +
                    ",tpad=stop_mode=clone:stop_duration=" + length + ",trim=end_frame=" + frames +
                    ",setpts=PTS-STARTPTS" + out);
  }
  const std::string joined = overlay_script_ ? "vjoined" : out;
  join_parts(plan, true, settings.transition == "dip-black" ? "fadeblack" : "fade", "v", joined, graph);
  if (overlay_script_) {
    // The overlay track is timed in the montage: a batch's frames are shifted to their place.
    const bool shifted = std::abs(origin) > 1e-9;
    graph.push_back("[" + joined + "]" + (shifted ? "setpts=PTS+" + exact(origin) + "/TB," : std::string()) +
                    "ass=filename=" + _filter_path(overlay_script_->string()) +
                    (shifted ? ",setpts=PTS-STARTPTS" : "") + "[" + out + "]");
  }
  return join(graph);
}

std::string MontageCommands::_audio_graph(const RenderPlan& plan, const std::string& finish, int first_input) const {
  if (!output_audio) return {};
  std::vector<std::string> graph;
  std::string mixed;
  if (has_audio) {
    int input = first_input;
    for (size_t i = 0; i < plan.parts.size(); ++i) {
      const PlanPart& part = plan.parts[i];
      std::string samples = std::to_string(count_of(part.length, SAMPLE_RATE));
      std::string out = "[a" + std::to_string(i) + "]";
      if (part.title)
        graph.push_back("anullsrc=r=48000:cl=stereo,atrim=end_sample=" + samples + "," + AUDIO_FORMAT + out);
      else
        graph.push_back("[" + std::to_string(input++) + ":a]aresample=48000:async=1:first_pts=0," + AUDIO_FORMAT +
                        _effects_audio(part.effects, _frames_rate(fps), std::to_string(i)) + ",apad=whole_len=" + samples + ",atrim=end_sample=" + samples + ",asetpts=PTS-STARTPTS" + out);
    }
    join_parts(plan, false, "", "a", "game", graph);
    mixed = "[game]";
  }
  if (settings.music_path) {
    size_t music_input = static_cast<size_t>(first_input) +
                         static_cast<size_t>(std::count_if(plan.parts.begin(), plan.parts.end(),
                                                           [](const PlanPart& p) { return !p.title; }));
    graph.push_back("[" + std::to_string(music_input) + ":a]volume=" + core::format_fixed(settings.music_gain_db, 1) +
                    "dB," + AUDIO_FORMAT + ",atrim=end_sample=" + std::to_string(count_of(plan.total, SAMPLE_RATE)) + "[music]");
    const std::string mix = "amix=inputs=2:duration=first:dropout_transition=0:normalize=0[mixed]";
    if (!has_audio) {
      mixed = "[music]";
    } else if (settings.music_duck) {
      // The music is compressed with the game audio as the key, then mixed with it.
      graph.push_back("[game]asplit=2[game_mix][game_key]");
      graph.push_back("[music][game_key]sidechaincompress=threshold=0.03:ratio=6:attack=30:release=500[ducked]");
      graph.push_back("[game_mix][ducked]" + mix);
      mixed = "[mixed]";
    } else {
      graph.push_back("[game][music]" + mix);
      mixed = "[mixed]";
    }
  }
  graph.push_back(mixed + (finish.empty() ? "anull" : finish) + "[aout]");
  return join(graph);
}

std::vector<std::string> MontageCommands::_video_inputs(const RenderPlan& plan, const std::string& rung) const {
  std::vector<std::string> args;
  const double frame = 1.0 / _frames_rate(fps);
  for (const auto& part : plan.parts) {
    if (part.title) continue;
    // One frame more than the part: the rate step then sees the frame after the last one it
    // keeps and never drops that last one; the part's trim cuts the extra frame.
    command_args(args, {"-threads", settings.draft ? DRAFT_DECODER_THREADS : DECODER_THREADS, "-ss", fixed3(part.source_start), "-t",
                        fixed3(part.source_length + frame)});
    if (settings.draft) command_args(args, {"-skip_loop_filter", "all", "-flags2", "+fast"});
    if (rung == "nvenc") command_args(args, {"-hwaccel", "cuda"});
    // Video only: reading a clip's audio would decode its pictures long before the graph wants
    // them, and hold them all.
    command_args(args, {"-an", "-i", source});
  }
  const bool title = std::any_of(plan.parts.begin(), plan.parts.end(), [](const PlanPart& p) { return p.title; });
  if (backdrop_time_ && title)
    command_args(args, {"-threads", DECODER_THREADS, "-ss", fixed3(*backdrop_time_), "-t", fixed3(2.0 * frame), "-an",
                        "-i", source});
  return args;
}

std::vector<std::string> MontageCommands::_audio_inputs(const RenderPlan& plan) const {
  std::vector<std::string> args;
  if (!output_audio) return args;
  // The graph counts the music after one input per clip, with or without the game audio.
  for (const auto& part : plan.parts) {
    if (part.title) continue;
    command_args(args, {"-ss", fixed3(part.source_start), "-t", fixed3(part.source_length), "-vn", "-i", source});
  }
  if (settings.music_path) command_args(args, {"-stream_loop", "-1", "-i", settings.music_path->string()});
  return args;
}

std::vector<std::string> MontageCommands::_render_command(const RenderPlan& plan, const std::string& rung,
                                                          const std::optional<std::filesystem::path>& title_script,
                                                          const std::string& loudness) const {
  std::vector<std::string> command = COMMAND_START;
  command_args(command, _video_inputs(plan, rung));
  command_args(command, _audio_inputs(plan));
  const bool title = std::any_of(plan.parts.begin(), plan.parts.end(), [](const PlanPart& p) { return p.title; });
  int clips = video_input_count(plan) + (backdrop_time_ && title ? 1 : 0);
  std::string graph = _video_graph(plan, title_script);
  std::string audio = _audio_graph(plan, loudness, clips);
  command.insert(command.end(), {"-filter_complex", audio.empty() ? graph : graph + ";" + audio, "-map", "[vout]"});
  if (!audio.empty()) command.insert(command.end(), {"-map", "[aout]"});
  command.insert(command.end(), {"-t", exact(plan.total)});
  return command;
}

std::vector<std::string> MontageCommands::_segment_command(const RenderPlan& plan, const std::string& rung,
                                                           const std::optional<std::filesystem::path>& title_script,
                                                           long long first_frame, long long end_frame,
                                                           double origin) const {
  std::vector<std::string> command = COMMAND_START;
  command_args(command, _video_inputs(plan, rung));
  std::string graph = _video_graph(plan, title_script, "vjoin", origin) + ";[vjoin]trim=start_frame=" +
                      std::to_string(first_frame) + ":end_frame=" + std::to_string(end_frame) +
                      ",setpts=PTS-STARTPTS[vout]";
  command.insert(command.end(), {"-filter_complex", graph, "-map", "[vout]"});
  return command;
}

std::vector<std::string> MontageCommands::_audio_command(const RenderPlan& plan, const std::string& loudness,
                                                         const std::filesystem::path& output) const {
  std::vector<std::string> command = COMMAND_START;
  command_args(command, _audio_inputs(plan));
  command.insert(command.end(), {"-filter_complex", _audio_graph(plan, loudness, 0), "-map", "[aout]"});
  command_args(command, AUDIO_ARGS);
  command.insert(command.end(), {"-t", exact(plan.total), "-progress", "pipe:1", "-nostats", output.string()});
  return command;
}

std::vector<std::string> _join_command(const std::filesystem::path& list, const std::optional<std::filesystem::path>& audio,
                                       const std::filesystem::path& output) {
  std::vector<std::string> command = COMMAND_START;
  command.insert(command.end(), {"-f", "concat", "-safe", "0", "-i", list.string()});
  if (audio) command.insert(command.end(), {"-i", audio->string()});
  command.insert(command.end(), {"-map", "0:v"});
  if (audio) command.insert(command.end(), {"-map", "1:a"});
  command.insert(command.end(), {"-c", "copy", "-movflags", "+faststart", output.string()});
  return command;
}

std::string _concat_quoted(const std::string& name) {
  // The demuxer reads the list line by line: a line end cannot be quoted.
  if (name.find_first_of("\r\n") != std::string::npos)
    throw core::EngineError("A part's file name holds a line end and cannot be joined: " + name);
  // Inside single quotes every character stands for itself; a quote closes them, is given
  // escaped and opens them again.
  std::string quoted = "'";
  for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string _concat_list(const std::vector<std::filesystem::path>& segments) {
  std::string text = "ffconcat version 1.0\n";
  // File names only, which the demuxer takes relative to the list's own folder: the folder's
  // path may hold anything, a line end included (which no quoting can carry through the
  // demuxer's line-by-line reading), and is never written into the list.
  for (const auto& segment : segments) text += "file " + _concat_quoted(segment.filename().string()) + "\n";
  return text;
}

}  // namespace trovik::montage
