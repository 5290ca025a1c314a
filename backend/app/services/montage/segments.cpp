/*
 * Builds the ffmpeg commands that cut one clip out of the source or draw the title card, and runs
 * them into temporary files beside the output. A command head holds the inputs, stream maps and
 * filters; the output path goes to _run_encoded separately, with the expected length and the
 * progress values. Clips get their shape from the aspect's crop and scale filters, while the title
 * is drawn directly at the montage's width, height and rate. Both passes carry sound when
 * has_audio is set, and both enter their files in temp_paths.
 */
#include "app/services/montage/segments.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "app/core/numbers.hpp"
#include "app/services/montage/renderer.hpp"

namespace trovik::montage {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> COMMAND_START = {"ffmpeg", "-y", "-nostdin", "-hide_banner",
                                                "-loglevel", "error"};

// Bounds the title length whatever the settings ask: 0.1 becomes 0.5 and 30 becomes 6.
double title_length(double seconds) { return core::clamp(seconds, 0.5, 6.0); }

}  // namespace

// For a 1920x1080 source in a 1080x1920 frame the shape is 345.6/1248, so the band is 299.08 high,
// rounded to 300 and under the limit of 768. A 1080x1920 source would give 946 and is cut to 768.
// Halving before the rounding and doubling after it keeps both numbers even. A source side of zero
// counts as 1, so nothing is divided by zero.
int _stack_band_height(int width, int height, int source_width, int source_height) {
  double shape = (KILL_BAND_H * std::max(source_height, 1)) / (KILL_BAND_W * std::max(source_width, 1));
  int band = 2 * static_cast<int>(std::lround(width * shape / 2.0));
  int limit = 2 * static_cast<int>(height * KILL_BAND_MAX_SHARE / 2.0);
  return std::clamp(band, 2, std::max(2, limit));
}

std::string _framing_filter(const std::string& aspect, int source_width, int source_height) {
  // The crop keeps the full source height: 1080 rows ask for a strip 607.5 wide, taken from the
  // centre here and from the left edge for the feed variant.
  if (aspect == "9:16") return "crop=ih*9/16:ih:(iw-ih*9/16)/2:0,scale=1080:1920";
  if (aspect == "9:16-feed") return "crop=ih*9/16:ih:0:0,scale=1080:1920";
  if (aspect == "1:1") return "crop=ih:ih:(iw-ih)/2:0,scale=1080:1080";
  if (aspect == "9:16-stack") {
    const int width = 1080, height = 1920;
    int band = _stack_band_height(width, height, source_width, source_height);
    int below = height - band;
    // The action below keeps its shape: the largest centred crop of the frame's aspect.
    std::string shape = core::format_g(static_cast<double>(width) / below);
    auto fraction = [](double v) { return core::format_g(v); };
    // A comma separates filters, so those inside min() need a backslash. With a band of 300 the
    // action gets 1080x1620, which crops 720x1080 out of a 1920x1080 frame. Both parts are scaled
    // to the same width because vstack requires it, and its output stays unlabelled so that more
    // filters can follow after a comma.
    return "split=2[stack_band][stack_action];[stack_band]crop=iw*" + fraction(KILL_BAND_W) + ":ih*" +
           fraction(KILL_BAND_H) + ":iw*" + fraction(KILL_BAND_X) + ":ih*" + fraction(KILL_BAND_Y) +
           ",scale=" + std::to_string(width) + ":" + std::to_string(band) +
           "[stack_top];[stack_action]crop=w=min(iw\\,ih*" + shape + "):h=min(ih\\,iw/" + shape +
           "),scale=" + std::to_string(width) + ":" + std::to_string(below) +
           "[stack_bottom];[stack_top][stack_bottom]vstack=inputs=2";
  }
  return {};
}

std::vector<std::string> _video_filter(const MontageSettings& settings, double fps, int source_width,
                                       int source_height) {
  std::vector<std::string> filters;
  if (std::string framing = _framing_filter(settings.aspect, source_width, source_height); !framing.empty())
    filters.push_back(framing);
  // The setting only decides whether the step is added; the rate written is the fps argument.
  // Without the step the frames keep their source timing.
  if (settings.fps && *settings.fps != 0) filters.push_back("fps=" + core::format_g(fps));
  filters.emplace_back("format=yuv420p");
  std::string chain;
  for (const auto& f : filters) chain += (chain.empty() ? "" : ",") + f;
  return {"-vf", chain};
}

std::optional<std::filesystem::path> _font_file(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    // With an error code, a path that cannot be examined counts as missing instead of throwing,
    // and the search goes on.
    std::error_code ec;
    if (fs::exists(candidate, ec)) return fs::path(candidate);
  }
  return std::nullopt;
}

void _write_text_file(const std::filesystem::path& path, const std::string& text) {
  // Binary mode keeps line ends as they are on Windows too.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a write that fails late, on a full disk for example, still
  // shows in the check below.
  file.close();
  if (!file) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
}

// The colon would otherwise end the option's value: C:\Fonts\a.ttf becomes C\:/Fonts/a.ttf.
std::string _filter_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += '/';
    else if (c == ':') out += "\\:";
    else out += c;
  }
  return out;
}

// For an output montage.mp4 and the name title.txt the path is .montage.title.txt in the same
// folder. A leftover from an earlier run is removed first, and a failure to remove it is ignored.
std::filesystem::path MontageRenderer::_temp(const std::string& name) {
  fs::path path = output_path.parent_path() / ("." + output_path.stem().string() + "." + name);
  std::error_code ec;
  fs::remove(path, ec);
  temp_paths.push_back(path);
  return path;
}

std::vector<std::string> MontageRenderer::_segment_head(double start, double end,
                                                        const std::string& rung) const {
  std::vector<std::string> head = COMMAND_START;
  // Standing before -i, -ss seeks in the input and the output's clock starts at zero, so -t must
  // be a length, not the end time: a clip from 12.5 to 20 gives -ss 12.500 and -t 7.500.
  head.insert(head.end(), {"-ss", core::format_fixed(start, 3)});
  // An input option, so it has to come before -i.
  if (rung == "nvenc") head.insert(head.end(), {"-hwaccel", "cuda"});
  head.insert(head.end(), {"-i", source_path.string(), "-t", core::format_fixed(end - start, 3),
                           "-map", "0:v:0"});
  // Mapping a stream that the source lacks would make ffmpeg fail.
  if (has_audio) head.insert(head.end(), {"-map", "0:a:0"});
  auto filter = _video_filter(settings, fps, source_geometry.width, source_geometry.height);
  head.insert(head.end(), filter.begin(), filter.end());
  return head;
}

std::vector<std::string> MontageRenderer::_title_head(const std::filesystem::path& font,
                                                      const std::filesystem::path& text_file,
                                                      double seconds) const {
  std::string length = core::format_fixed(seconds, 2);
  // A height of 1080 gives 75 px and 1920 gives 134; 24 is the floor for small frames.
  int font_size = std::max(24, static_cast<int>(height * 0.07));
  std::vector<std::string> head = COMMAND_START;
  head.insert(head.end(), {"-f", "lavfi", "-i",
                           "color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) +
                               ":r=" + core::format_g(fps) + ":d=" + length});
  // Silence gives the title an audio stream as the clips have one. The source of silence is
  // endless, so the -t below is what ends it.
  if (has_audio)
    head.insert(head.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-map", "0:v",
                             "-map", "1:a"});
  // expansion=none: the text is drawn as typed; with ffmpeg's default expansion a "%" in a
  // title makes drawtext draw nothing at all.
  head.insert(head.end(),
              {"-t", length, "-vf",
               "drawtext=fontfile='" + _filter_path(font.string()) + "':textfile='" +
                   _filter_path(text_file.string()) +
                   "':expansion=none:fontcolor=white:fontsize=" + std::to_string(font_size) +
                   ":x=(w-text_w)/2:y=(h-text_h)/2,format=yuv420p"});
  return head;
}

std::filesystem::path MontageRenderer::_render_segment(int index, double start, double end,
                                                       double base, double span) {
  char name[32];
  // The file number counts from 0 and the phase text from 1: index 4 of 12 windows gives
  // segment-004.mp4 and "Rendering clip 5/12". The buffer holds the name for any int.
  std::snprintf(name, sizeof name, "segment-%03d.mp4", index);
  fs::path output = _temp(name);
  std::string phase = "Rendering clip " + std::to_string(index + 1) + "/" +
                      std::to_string(windows.size());
  // The head is passed as a function because it depends on the rung: "nvenc" also changes how the
  // source is decoded.
  _run_encoded([&](const std::string& rung) { return _segment_head(start, end, rung); }, output,
               end - start, phase, base, span);
  return output;
}

// No title text or no font found is not an error: the result is empty and no file is made.
std::optional<std::filesystem::path> MontageRenderer::_render_title(double base, double span) {
  auto font = _font_file(font_candidates);
  if (settings.title_text.empty() || !font) return std::nullopt;
  double seconds = title_length(settings.title_seconds);
  fs::path text_file = _temp("title.txt");
  // The text goes through a file so that quotes, colons and commas in it need no filter escaping.
  // It must be written before ffmpeg starts.
  _write_text_file(text_file, settings.title_text);
  fs::path output = _temp("title.mp4");
  _run_encoded(_title_head(*font, text_file, seconds), output, seconds, "Rendering title", base,
               span);
  return output;
}

}  // namespace trovik::montage
