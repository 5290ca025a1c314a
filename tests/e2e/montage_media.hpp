#pragma once
// Small media helpers for the end-to-end tests: clips generated with ffmpeg's lavfi sources,
// ffprobe summaries, decoded frames and tone levels of decoded audio.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "app/core/subprocess.hpp"

namespace trovik::testing::media {

inline void run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-y", "-nostdin", "-hide_banner", "-loglevel", "error"});
  auto r = core::Subprocess::run(args);
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
}

// A clip from a lavfi video graph (e.g. "color=c=red:s=320x180:r=30:d=3"), with a sine tone of
// tone_hz as its audio track when tone_hz > 0. The length comes from the video graph.
inline void make_clip(const std::filesystem::path& out, const std::string& video, int tone_hz = 0) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", video};
  if (tone_hz > 0) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(tone_hz) + ":sample_rate=48000",
                             "-shortest", "-c:a", "aac"});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "15",
                           out.string()});
  run_ffmpeg(args);
}

struct Summary {
  int width = 0;
  int height = 0;
  double duration = 0.0;
  bool has_video = false;
  bool has_audio = false;
  std::string video_codec;
  std::string pixel_format;
  int video_streams = 0;
  double video_duration = 0.0;  // of the stream, 0 when the container does not say
  double audio_duration = 0.0;
};

inline Summary probe(const std::filesystem::path& file) {
  auto r = core::Subprocess::run({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_type,codec_name,pix_fmt,width,height,duration:format=duration",
                                  "-of", "json", file.string()});
  if (r.exit_code != 0) throw std::runtime_error("ffprobe failed: " + r.err);
  auto doc = nlohmann::json::parse(r.out);
  Summary s;
  auto seconds = [](const nlohmann::json& stream) {
    return stream.contains("duration") ? std::stod(stream["duration"].get<std::string>()) : 0.0;
  };
  for (const auto& stream : doc["streams"]) {
    if (stream["codec_type"] == "video") {
      s.has_video = true;
      ++s.video_streams;
      s.width = stream["width"];
      s.height = stream["height"];
      s.video_codec = stream.value("codec_name", "");
      s.pixel_format = stream.value("pix_fmt", "");
      s.video_duration = seconds(stream);
    } else if (stream["codec_type"] == "audio") {
      s.has_audio = true;
      s.audio_duration = seconds(stream);
    }
  }
  s.duration = std::stod(doc["format"]["duration"].get<std::string>());
  return s;
}

// What ffmpeg reports while decoding the whole file (empty when every packet decodes).
inline std::string decode_errors(const std::filesystem::path& file) {
  auto r = core::Subprocess::run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", file.string(),
                                  "-f", "null", "-"});
  std::string errors = r.exit_code == 0 ? r.err : "exit " + std::to_string(r.exit_code) + ": " + r.err;
  return errors.substr(0, 400);
}

// Integrated loudness (LUFS) and true peak (dBTP) of a file's audio, by ffmpeg's ebur128.
struct Loudness {
  double integrated = 0.0;
  double true_peak = 0.0;
};
inline Loudness loudness(const std::filesystem::path& file) {
  auto r = core::Subprocess::run({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", file.string(), "-vn", "-af",
                                  "ebur128=peak=true", "-f", "null", "-"});
  if (r.exit_code != 0) throw std::runtime_error("loudness measurement failed: " + r.err);
  auto value_after = [&](const std::string& key) {
    size_t at = r.err.rfind(key);
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in the ebur128 summary");
    return std::stod(r.err.substr(at + key.size()));
  };
  return {value_after("I:"), value_after("Peak:")};
}

// The frame shown at time seconds, as 8-bit RGB.
inline cv::Mat frame_at(const std::filesystem::path& file, double seconds) {
  Summary s = probe(file);
  auto r = core::Subprocess::run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-ss",
                                  std::to_string(seconds), "-i", file.string(), "-frames:v", "1", "-f", "rawvideo",
                                  "-pix_fmt", "rgb24", "pipe:1"});
  size_t bytes = static_cast<size_t>(s.width) * s.height * 3;
  if (r.exit_code != 0 || r.out.size() != bytes) throw std::runtime_error("frame decode failed: " + r.err);
  cv::Mat rgb(s.height, s.width, CV_8UC3);
  std::memcpy(rgb.data, r.out.data(), bytes);
  return rgb;
}

// The colour of one pixel in every frame of [from, from + seconds), as RGB.
inline std::vector<cv::Vec3b> pixel_track(const std::filesystem::path& file, int x, int y, double from,
                                          double seconds) {
  auto r = core::Subprocess::run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-ss",
                                  std::to_string(from), "-t", std::to_string(seconds), "-i", file.string(), "-vf",
                                  "format=rgb24,crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-f", "rawvideo",
                                  "-pix_fmt", "rgb24", "pipe:1"});
  if (r.exit_code != 0) throw std::runtime_error("frame decode failed: " + r.err);
  std::vector<cv::Vec3b> out;
  for (size_t i = 0; i + 3 <= r.out.size(); i += 3)
    out.emplace_back(static_cast<uchar>(r.out[i]), static_cast<uchar>(r.out[i + 1]), static_cast<uchar>(r.out[i + 2]));
  return out;
}

// The amplitude (0..1 of full scale) of a tone of hz in the mono mix of [from, to) seconds.
inline double tone_level(const std::filesystem::path& file, double hz, double from, double to) {
  const int rate = 16000;
  auto r = core::Subprocess::run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-ss",
                                  std::to_string(from), "-t", std::to_string(to - from), "-i", file.string(),
                                  "-vn", "-ac", "1", "-ar", std::to_string(rate), "-f", "s16le", "pipe:1"});
  if (r.exit_code != 0) throw std::runtime_error("audio decode failed: " + r.err);
  size_t n = r.out.size() / 2;
  if (n == 0) return 0.0;
  const auto* samples = reinterpret_cast<const int16_t*>(r.out.data());
  double re = 0.0, im = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += samples[i] * std::cos(phase);
    im -= samples[i] * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(n) / 32768.0;
}

}  // namespace trovik::testing::media
