// The montage's filter graph: the parts joined by cuts or blends, the music laid under them and
// ducked under the game audio; and the command that renders it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/core/text.hpp"
#include "app/services/montage/encoder_ladder_internal.hpp"
#include "app/services/montage/parts_internal.hpp"
#include "app/services/montage/renderer.hpp"
#include "app/services/montage/renderer_internal.hpp"
#include "app/services/montage/title_card_internal.hpp"

namespace trovik::montage {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> COMMAND_START = {"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
const char* const AUDIO_FORMAT = "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";

std::string fixed3(double value) { return core::format_fixed(value, 3); }

std::string join(const std::vector<std::string>& entries) {
  std::string graph;
  for (const auto& entry : entries) graph += (graph.empty() ? "" : ";") + entry;
  return graph;
}

// Joins the labelled streams [{prefix}{i}] of every part into [{out}]: by concatenation when no
// part blends, else by a chain of blends.
void join_parts(const RenderPlan& plan, bool video, const std::string& kind, const std::string& prefix,
                const std::string& out, std::vector<std::string>& graph) {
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
      graph.push_back(previous + label(i) + "xfade=transition=" + kind + ":duration=" + fixed3(part.fade) +
                      ":offset=" + fixed3(part.offset) + next);
    else
      graph.push_back(previous + label(i) + "acrossfade=d=" + fixed3(part.fade) + next);
    previous = next;
  }
}

}  // namespace

std::string MontageRenderer::_video_graph(const RenderPlan& plan,
                                          const std::optional<std::filesystem::path>& title_script) const {
  std::vector<std::string> graph;
  std::string rate = _rate_text(fps);
  int input = 0;
  for (size_t i = 0; i < plan.parts.size(); ++i) {
    const PlanPart& part = plan.parts[i];
    std::string length = fixed3(part.length);
    std::string out = "[v" + std::to_string(i) + "]";
    if (part.title) {
      std::string card = "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=" + rate +
                         ":d=" + length;
      if (title_script) card += ",ass=filename=" + _filter_path(title_script->string());
      graph.push_back(card + ",fps=" + rate + ",format=yuv420p,setsar=1,trim=duration=" + length +
                      ",setpts=PTS-STARTPTS" + out);
      continue;
    }
    // The clip is cut at the input; the clone pad covers a last frame the rate change dropped.
    graph.push_back("[" + std::to_string(input++) + ":v]" +
                    _frame_chain(settings, width, height, fps, source_geometry.width, source_geometry.height,
                                 std::to_string(i)) +
                    ",tpad=stop_mode=clone:stop_duration=" + length + ",trim=duration=" + length +
                    ",setpts=PTS-STARTPTS" + out);
  }
  join_parts(plan, true, settings.transition == "dip-black" ? "fadeblack" : "fade", "v", "vout", graph);
  return join(graph);
}

std::string MontageRenderer::_audio_graph(const RenderPlan& plan, const std::string& finish) const {
  if (!_output_has_audio()) return {};
  std::vector<std::string> graph;
  std::string mixed;
  if (has_audio) {
    int input = 0;
    for (size_t i = 0; i < plan.parts.size(); ++i) {
      const PlanPart& part = plan.parts[i];
      std::string length = fixed3(part.length);
      std::string out = "[a" + std::to_string(i) + "]";
      if (part.title)
        graph.push_back("anullsrc=r=48000:cl=stereo,atrim=duration=" + length + "," + AUDIO_FORMAT + out);
      else
        graph.push_back("[" + std::to_string(input++) + ":a]aresample=48000:async=1:first_pts=0," + AUDIO_FORMAT +
                        ",apad=whole_dur=" + length + ",atrim=duration=" + length + ",asetpts=PTS-STARTPTS" + out);
    }
    join_parts(plan, false, "", "a", "game", graph);
    mixed = "[game]";
  }
  if (settings.music_path) {
    size_t music_input = static_cast<size_t>(std::count_if(plan.parts.begin(), plan.parts.end(),
                                                           [](const PlanPart& p) { return !p.title; }));
    graph.push_back("[" + std::to_string(music_input) + ":a]volume=" + core::format_fixed(settings.music_gain_db, 1) +
                    "dB," + AUDIO_FORMAT + ",atrim=duration=" + fixed3(plan.total) + "[music]");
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

std::vector<std::string> MontageRenderer::_render_command(const RenderPlan& plan, const std::string& rung,
                                                          const std::optional<std::filesystem::path>& title_script,
                                                          const std::string& loudness) const {
  std::vector<std::string> command = COMMAND_START;
  std::string source = source_file_ ? core::CHILD_SOURCE_PATH : source_path.string();
  for (const auto& part : plan.parts) {
    if (part.title) continue;
    command.insert(command.end(), {"-ss", fixed3(part.source_start), "-t", fixed3(part.length)});
    if (rung == "nvenc") command.insert(command.end(), {"-hwaccel", "cuda"});
    command.insert(command.end(), {"-i", source});
  }
  if (settings.music_path)
    command.insert(command.end(), {"-stream_loop", "-1", "-i", settings.music_path->string()});
  std::string graph = _video_graph(plan, title_script);
  std::string audio = _audio_graph(plan, loudness);
  command.insert(command.end(), {"-filter_complex", audio.empty() ? graph : graph + ";" + audio, "-map", "[vout]"});
  if (!audio.empty()) command.insert(command.end(), {"-map", "[aout]"});
  command.insert(command.end(), {"-t", fixed3(plan.total)});
  return command;
}

}  // namespace trovik::montage
