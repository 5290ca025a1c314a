#include "app/services/bgmi_highlights/source_probe.hpp"

#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

namespace trovik::bgmi {
namespace {

struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};

bool has_video(const AVFormatContext& input) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVStream* stream = input.streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool holds_video_stream(const core::SourceFile& source) {
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return false;
  // The containers a source may have all name their streams in the header; a small probe keeps
  // a large file that is not a video quick to refuse.
  raw->probesize = 1 << 20;
  raw->format_probesize = 1 << 20;
  if (avformat_open_input(&raw, source.proc_path().c_str(), nullptr, nullptr) < 0) return false;
  const std::unique_ptr<AVFormatContext, InputCloser> input(raw);
  if (has_video(*input)) return true;
  // Streams announced only by their packets.
  raw->max_analyze_duration = 2 * AV_TIME_BASE;
  return input->nb_streams == 0 && avformat_find_stream_info(input.get(), nullptr) >= 0 && has_video(*input);
}

double media_length_seconds(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return 0.0;
  const std::unique_ptr<AVFormatContext, InputCloser> input(raw);
  if (input->duration <= 0 && avformat_find_stream_info(input.get(), nullptr) < 0) return 0.0;
  return input->duration > 0 ? static_cast<double>(input->duration) / AV_TIME_BASE : 0.0;
}

}  // namespace trovik::bgmi
