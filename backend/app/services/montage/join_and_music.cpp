// Joining the rendered parts and laying the music under the joined video.
#include <algorithm>
#include <system_error>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/core/subprocess.hpp"
#include "app/core/text.hpp"
#include "app/services/montage/renderer.hpp"

namespace trovik::montage {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

std::string fixed3(double value) { return core::format_fixed(value, 3); }

double fade_length(int transition_ms) { return core::clamp(transition_ms / 1000.0, 0.0, 1.0); }

}  // namespace

std::string MontageRenderer::_concat_list(const std::vector<Part>& parts) const {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string path = fs::weakly_canonical(fs::absolute(parts[i].first)).generic_string();
    std::string quoted;
    for (char c : path) {
      if (c == '\'') quoted += "'\\''";
      else quoted += c;
    }
    if (i > 0) text += LINE_END;
    text += "file '" + quoted + "'";
  }
  return text;
}

std::vector<std::string> MontageRenderer::_concat_command(const std::filesystem::path& list_file,
                                                          const std::filesystem::path& output) const {
  return {"ffmpeg", "-y",   "-nostdin", "-hide_banner", "-loglevel",  "error",
          "-f",     "concat", "-safe",  "0",            "-i",         list_file.string(),
          "-c",     "copy", "-movflags", "+faststart",  output.string()};
}

std::vector<std::string> MontageRenderer::_blend_head(const std::vector<Part>& parts,
                                                      double fade) const {
  std::string kind = settings.transition == "dip-black" ? "fadeblack" : "fade";
  std::vector<std::string> head = {"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
  for (const auto& part : parts) head.insert(head.end(), {"-i", part.first.string()});

  std::vector<std::string> video, audio;
  std::string rate = core::format_g(fps);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string n = std::to_string(i);
    std::string length = fixed3(parts[i].second);
    video.push_back("[" + n + ":v]trim=0:" + length + ",setpts=PTS-STARTPTS,fps=" + rate + "[pv" + n + "]");
    if (has_audio)
      audio.push_back("[" + n + ":a]aresample=async=1:first_pts=0,atrim=0:" + length +
                      ",apad=whole_dur=" + length + ",asetpts=PTS-STARTPTS[pa" + n + "]");
  }
  double cumulative = 0.0;
  double expected = 0.0;
  for (const auto& part : parts) expected += part.second;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string n = std::to_string(i);
    std::string prev = std::to_string(i - 1);
    cumulative += parts[i - 1].second;
    double offset = cumulative - static_cast<double>(i) * fade;
    video.push_back((i == 1 ? "[pv0]" : "[v" + prev + "]") + "[pv" + n + "]xfade=transition=" + kind +
                    ":duration=" + fixed3(fade) + ":offset=" + fixed3(std::max(0.0, offset)) + "[v" + n + "]");
    if (has_audio)
      audio.push_back((i == 1 ? "[pa0]" : "[a" + prev + "]") + "[pa" + n + "]acrossfade=d=" + fixed3(fade) +
                      "[a" + n + "]");
  }
  expected -= fade * static_cast<double>(parts.size() - 1);

  std::string graph;
  for (const auto* list : {&video, &audio})
    for (const auto& entry : *list) graph += (graph.empty() ? "" : ";") + entry;
  std::string last = std::to_string(parts.size() - 1);
  head.insert(head.end(), {"-filter_complex", graph, "-map", "[v" + last + "]"});
  if (has_audio) head.insert(head.end(), {"-map", "[a" + last + "]"});
  head.insert(head.end(), {"-t", fixed3(expected)});
  return head;
}

std::filesystem::path MontageRenderer::_join(const std::vector<Part>& parts, double base,
                                             double span) {
  fs::path output = _temp("joined.mp4");
  std::string transition = parts.size() > 1 ? settings.transition : "cut";
  double fade = fade_length(settings.transition_ms);

  if (transition == "cut" || fade <= 0.0) {
    fs::path list_file = _temp("concat.txt");
    _write_text_file(list_file, _concat_list(parts));
    core::report(progress, base, "Joining clips");
    auto result = core::Subprocess::run(_concat_command(list_file, output));
    std::error_code ec;
    if (result.exit_code != 0 || !fs::exists(output, ec))
      throw core::EngineError("FFmpeg montage join failed: " + core::error_detail(result.err, 500));
    return output;
  }

  double expected = 0.0;
  for (const auto& part : parts) expected += part.second;
  expected -= fade * static_cast<double>(parts.size() - 1);
  _run_encoded(_blend_head(parts, fade), output, expected, "Blending transitions", base, span);
  return output;
}

std::string MontageRenderer::_music_graph() const {
  std::string music = "[1:a]volume=" + core::format_fixed(settings.music_gain_db, 1) +
                      "dB,aformat=sample_rates=48000:channel_layouts=stereo";
  if (!has_audio) return music + "[a]";
  if (settings.music_duck)
    return music +
           "[m];[m][0:a]sidechaincompress=threshold=0.03:ratio=6:attack=30:release=500[duck];"
           "[0:a][duck]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[a]";
  return music + "[m];[0:a][m]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[a]";
}

std::vector<std::string> MontageRenderer::_music_command(const std::filesystem::path& joined,
                                                         double total_seconds,
                                                         const std::filesystem::path& output) const {
  std::vector<std::string> command = {"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "error",
                                      "-i", joined.string(), "-stream_loop", "-1",
                                      "-i", settings.music_path.value_or(fs::path()).string(),
                                      "-filter_complex", _music_graph(), "-map", "0:v", "-map", "[a]",
                                      "-t", fixed3(total_seconds), "-c:v", "copy"};
  command.insert(command.end(), AUDIO_ARGS.begin(), AUDIO_ARGS.end());
  command.insert(command.end(), {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats",
                                 output.string()});
  return command;
}

std::filesystem::path MontageRenderer::_add_music(const std::filesystem::path& joined,
                                                  double total_seconds, double base, double span) {
  if (!settings.music_path) return joined;
  fs::path output = _temp("music.mp4");
  ProgressRun run = _run_with_progress(_music_command(joined, total_seconds, output), total_seconds,
                                       cancel_event, [&](double fraction) {
                                         core::report(progress, base + span * fraction, "Mixing music");
                                       });
  if (cancel_event.is_set()) return joined;
  std::error_code ec;
  if (run.exit_code != 0 || !fs::exists(output, ec))
    throw core::EngineError("FFmpeg music mix failed: " + core::error_detail(run.error_text, 500));
  return output;
}

}  // namespace trovik::montage
