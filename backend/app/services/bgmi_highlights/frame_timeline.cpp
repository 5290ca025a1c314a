#include "app/services/bgmi_highlights/frame_timeline_internal.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "app/core/numbers.hpp"
#include "app/core/source_file.hpp"

namespace trovik::bgmi {
namespace {

struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Containers whose seeks land on indexed keyframes.
bool indexed_container(const char* name) {
  const std::string_view n = name ? name : "";
  return n.find("mov") != std::string_view::npos || n.find("matroska") != std::string_view::npos;
}

bool video_stream(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

FrameTimeline read_timeline(const std::string& path, const std::function<bool()>& stopped) {
  FrameTimeline t;
  const core::SourceFile source = core::SourceFile::open(path);
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, source.proc_path().c_str(), nullptr, nullptr) < 0) return t;
  const std::unique_ptr<AVFormatContext, InputCloser> input(raw);
  if (!indexed_container(input->iformat->name)) return t;
  // The decoders take the start time from the same probe of the streams.
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return t;

  int video = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    if (!video_stream(stream)) {
      stream->discard = AVDISCARD_ALL;
    } else if (video >= 0) {
      return t;  // which one a decoder picks is not for this test to guess
    } else {
      video = static_cast<int>(i);
    }
  }
  if (video < 0) return t;
  const AVStream* stream = input->streams[video];
  if (stream->time_base.num <= 0 || stream->time_base.den <= 0) return t;
  t.tb_num = stream->time_base.num;
  t.tb_den = stream->time_base.den;
  t.start_us = input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time;

  const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return t;
  int status = 0;
  size_t read = 0;
  while ((status = av_read_frame(input.get(), packet.get())) >= 0) {
    const AVPacket p = *packet;
    av_packet_unref(packet.get());
    if (p.stream_index != video) continue;
    if (++read % 64 == 0 && stopped()) return {};
    if (p.pts == AV_NOPTS_VALUE || (p.flags & (AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_CORRUPT)) != 0) return {};
    t.frames.push_back(p.pts);
    if ((p.flags & AV_PKT_FLAG_KEY) != 0) {
      // Matroska gives keyframes no decoding time; its index holds presentation times.
      const std::int64_t dts = p.dts == AV_NOPTS_VALUE ? p.pts : p.dts;
      if (dts > p.pts) return {};
      if (!t.keyframes.empty() && t.keyframes.back().second >= p.pts) return {};
      t.keyframes.emplace_back(dts, p.pts);
    }
  }
  if (status != AVERROR_EOF || t.frames.empty() || t.keyframes.empty()) return {};
  std::sort(t.frames.begin(), t.frames.end());
  if (std::adjacent_find(t.frames.begin(), t.frames.end()) != t.frames.end()) return {};
  t.usable = true;
  return t;
}

}  // namespace

FrameTimeline _read_frame_timeline(const std::string& source_path, const std::function<bool()>& stopped) {
  try {
    return read_timeline(source_path, stopped);
  } catch (const std::exception&) {
    return {};  // the stages that read the source report its faults themselves
  }
}

std::optional<std::size_t> _scan_window_match(const FrameTimeline& t, double window_start, double fps,
                                              int frame_count, std::size_t scan_samples) {
  if (!t.usable || t.frames.empty() || frame_count < 1) return std::nullopt;
  if (!(fps >= 1.0 && fps <= 1000.0) || fps != std::floor(fps)) return std::nullopt;
  if (!(window_start >= 0.0 && window_start < 1e9)) return std::nullopt;
  if (t.tb_num <= 0 || t.tb_den <= 0 || t.tb_num > INT32_MAX || t.tb_den > INT32_MAX) return std::nullopt;
  const AVRational tb{static_cast<int>(t.tb_num), static_cast<int>(t.tb_den)};
  const AVRational slot{1, static_cast<int>(fps)};
  const AVRational microseconds{1, AV_TIME_BASE};
  const auto slot_of = [&](std::int64_t ts) {
    return av_rescale_q_rnd(ts, tb, slot, static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  };

  // The window decoder's start as its command line writes it (six decimals), in microseconds.
  const std::int64_t start_us = std::llround(std::stod(core::format_fixed(window_start, 6)) * 1e6);
  // Each decoder shifts the timestamps so that its own start is 0: the scan by the container's
  // start time, a window by that plus its start.
  const std::int64_t scan_shift = av_rescale_q(-t.start_us, microseconds, tb);
  const std::int64_t window_shift = av_rescale_q(-(start_us + t.start_us), microseconds, tb);

  // The window's start must be a whole number of slots of the scan.
  const __int128 scaled = static_cast<__int128>(scan_shift - window_shift) * t.tb_num * static_cast<__int128>(fps);
  if (scaled < 0 || scaled % t.tb_den != 0) return std::nullopt;
  const auto first = static_cast<std::size_t>(scaled / t.tb_den);
  if (first + static_cast<std::size_t>(frame_count) > scan_samples) return std::nullopt;

  // The scan's first frame opens its sample 0.
  if (slot_of(t.frames.front() + scan_shift) != 0) return std::nullopt;
  // The first frame the window keeps (at or after its start) opens the window's first slot.
  const std::int64_t window_zero = -window_shift;  // the start in the stream's own timestamps
  const auto opening = std::lower_bound(t.frames.begin(), t.frames.end(), window_zero);
  if (opening == t.frames.end() || slot_of(*opening - window_zero) != 0) return std::nullopt;
  // The seek lands on a keyframe whose index time (decoding or presentation time, never after
  // the start) is at or before the start; keyframes present in decoding order and decode no
  // later than they present, so the latest keyframe that decodes by the start bounds them all.
  const auto after = std::find_if(t.keyframes.begin(), t.keyframes.end(),
                                  [&](const auto& k) { return k.first > window_zero; });
  if (after == t.keyframes.begin()) return std::nullopt;
  if (std::prev(after)->second > window_zero) return std::nullopt;
  return first;
}

}  // namespace trovik::bgmi
