#include "app/services/bgmi_highlights/preview_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "app/core/numbers.hpp"
#include "app/services/bgmi_highlights/preview_frames.hpp"

namespace trovik::bgmi {
namespace {

struct FormatClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The time as ffmpeg reads `-ss` from the child's command line: milliseconds, in microseconds.
std::int64_t seek_microseconds(double time) {
  return core::round_to_int(std::stod(core::format_fixed(std::max(0.0, time), 3)) * 1000.0) * 1000;
}

// The encoder of one picture size, reused for every still of that size.
struct JpegEncoder {
  std::unique_ptr<AVCodecContext, CodecFree> context;
  std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
  int width = 0, height = 0;
  AVRational sar{0, 1};

  void open(int w, int h, AVRational aspect) {
    if (context && w == width && h == height && av_cmp_q(aspect, sar) == 0) return;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) throw PreviewDecodeError("The JPEG encoder is missing.");
    context.reset(avcodec_alloc_context3(codec));
    AVCodecContext* c = context.get();
    c->width = w;
    c->height = h;
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    c->color_range = AVCOL_RANGE_JPEG;
    c->time_base = AVRational{1, 25};
    c->sample_aspect_ratio = aspect;
    // `-q:v 3`: a fixed quantiser scale.
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 3;
    int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) {
      context.reset();
      throw PreviewDecodeError("The JPEG encoder cannot start: " + av_text(rc));
    }
    width = w;
    height = h;
    sar = aspect;
  }

  std::string encode(AVFrame* picture) {
    picture->quality = context->global_quality;
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    int rc = avcodec_send_frame(context.get(), picture);
    if (rc >= 0) rc = avcodec_receive_packet(context.get(), packet.get());
    if (rc < 0) {
      context.reset();
      throw PreviewDecodeError("The JPEG encoder failed: " + av_text(rc));
    }
    std::string bytes(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size));
    av_packet_unref(packet.get());
    return bytes;
  }
};

}  // namespace

struct PreviewDecoder::Impl {
  core::SourceFile source;
  std::unique_ptr<AVFormatContext, FormatClose> format;
  std::unique_ptr<AVCodecContext, CodecFree> codec;
  std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
  FramePtr current{av_frame_alloc()};
  FramePtr spare{av_frame_alloc()};
  int stream = -1;
  AVRational time_base{1, 1};
  std::int64_t start_us = 0;
  std::int64_t stream_start = 0;  // the video stream's first timestamp
  // ffmpeg seeks this much earlier (microseconds) in containers that seek by decoding time when
  // frames are reordered.
  std::int64_t seek_margin_us = 0;
  // ffmpeg gives every decoded frame the stream's aspect ratio when the stream has one.
  AVRational stream_aspect{0, 1};

  // Where decoding stands: `current` holds the last decoded frame (pts current_pts); every frame
  // decoded before it since the last seek lies at or before previous_pts.
  bool have_current = false;
  std::int64_t current_pts = 0;
  std::int64_t previous_pts = INT64_MIN;
  bool at_end = false;  // the decoder was drained: a seek comes next
  bool positioned = false;
  std::int64_t last_read_dts = AV_NOPTS_VALUE;  // of the last packet given to the decoder
  // Read by the pool while the decoder is lent.
  std::atomic<std::uint64_t> seeks{0}, continued{0};

  std::unique_ptr<SwsContext, ScaleFree> scaler;
  int scale_src_w = 0, scale_src_h = 0, scale_src_fmt = -1, scale_dst_w = 0, scale_dst_h = 0;
  JpegEncoder encoder;

  explicit Impl(core::SourceFile file) : source(std::move(file)) {
    // libav's own lines would break the console's one-line-per-event format; failures come back
    // as return codes and are reported from them.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    AVFormatContext* raw = nullptr;
    int rc = avformat_open_input(&raw, source.proc_path().c_str(), nullptr, nullptr);
    if (rc < 0) throw PreviewDecodeError("libavformat cannot open the source: " + av_text(rc));
    format.reset(raw);
    if ((rc = avformat_find_stream_info(raw, nullptr)) < 0)
      throw PreviewDecodeError("libavformat cannot read the source's streams: " + av_text(rc));
    const AVCodec* decoder = nullptr;
    stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    // ffmpeg's -map 0:v:0 is the first video stream.
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
      if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
          !(raw->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        stream = static_cast<int>(i);
        decoder = avcodec_find_decoder(raw->streams[i]->codecpar->codec_id);
        break;
      }
    }
    if (stream < 0 || !decoder) throw PreviewDecodeError("The source has no video stream libavcodec decodes.");
    AVStream* st = raw->streams[stream];
    for (unsigned i = 0; i < raw->nb_streams; ++i)
      if (static_cast<int>(i) != stream) raw->streams[i]->discard = AVDISCARD_ALL;
    time_base = st->time_base;
    start_us = raw->start_time == AV_NOPTS_VALUE ? 0 : raw->start_time;
    stream_start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
    if (!(raw->iformat->flags & AVFMT_SEEK_TO_PTS) && st->codecpar->video_delay) seek_margin_us = 3 * AV_TIME_BASE / 23;
    stream_aspect = st->sample_aspect_ratio;
    codec.reset(avcodec_alloc_context3(decoder));
    if (avcodec_parameters_to_context(codec.get(), st->codecpar) < 0)
      throw PreviewDecodeError("libavcodec cannot take the source's video parameters.");
    codec->pkt_timebase = time_base;
    codec->thread_count = 2;
    if ((rc = avcodec_open2(codec.get(), decoder, nullptr)) < 0)
      throw PreviewDecodeError("libavcodec cannot open the source's video: " + av_text(rc));
    if (codec->width <= 0 || codec->height <= 0) throw PreviewDecodeError("The source's video has no picture size.");
  }

  std::int64_t target_us(double time) const { return seek_microseconds(time) + start_us; }
  std::int64_t target_pts(double time) const { return av_rescale_q(target_us(time), AV_TIME_BASE_Q, time_base); }

  bool continues_to(std::int64_t target) const {
    if (!positioned || at_end) return false;
    if (have_current && target <= current_pts) return target > previous_pts;
    const std::int64_t from = have_current ? current_pts : previous_pts;
    if (from == INT64_MIN || target <= from) return false;
    // A keyframe between here and the time: decoding from it is shorter than decoding on.
    const AVIndexEntry* keyframe =
        avformat_index_get_entry_from_timestamp(format->streams[stream], target, AVSEEK_FLAG_BACKWARD);
    if (keyframe && last_read_dts != AV_NOPTS_VALUE) return keyframe->timestamp <= last_read_dts;
    // Without an index: within two seconds, decoding on costs no more than a seek.
    return av_rescale_q(target - from, time_base, AVRational{1, 1000}) <= 2000;
  }

  // To the keyframe at or before `us` (microseconds of the container's clock), as ffmpeg's input
  // seek does.
  void seek(std::int64_t us) {
    int rc = avformat_seek_file(format.get(), -1, INT64_MIN, us, us, 0);
    if (rc < 0) rc = av_seek_frame(format.get(), stream, av_rescale_q(us, AV_TIME_BASE_Q, time_base), AVSEEK_FLAG_BACKWARD);
    // Where ffmpeg cannot seek (a time before the first index entry) it reads from the start.
    if (rc < 0) rc = av_seek_frame(format.get(), stream, stream_start, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) rc = av_seek_frame(format.get(), -1, 0, AVSEEK_FLAG_BYTE);
    if (rc < 0) throw PreviewDecodeError("libavformat cannot seek in the source: " + av_text(rc));
    avcodec_flush_buffers(codec.get());
    have_current = false;
    previous_pts = INT64_MIN;
    at_end = false;
    positioned = true;
    last_read_dts = AV_NOPTS_VALUE;
  }

  static std::int64_t frame_pts(const AVFrame* f) {
    return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
  }

  // The next decoded frame into `spare`; false at the end of the stream.
  // Frames that no other frame refers to are not decoded while their time lies before
  // skip_before: none of them can be the answer, and the frames that are stay the same.
  bool next_frame(const core::CancelEvent* cancel, std::chrono::steady_clock::time_point deadline,
                  std::int64_t skip_before) {
    for (;;) {
      if (cancel && cancel->is_set()) throw FrameExtractionCancelled();
      if (std::chrono::steady_clock::now() > deadline)
        throw core::EngineError("Candidate-frame extraction timed out.");
      int rc = avcodec_receive_frame(codec.get(), spare.get());
      if (rc >= 0) return true;
      if (rc == AVERROR_EOF) return false;
      if (rc != AVERROR(EAGAIN)) throw PreviewDecodeError("libavcodec cannot decode the source: " + av_text(rc));
      // Feed the decoder one more packet of the video stream (or the end).
      for (;;) {
        rc = av_read_frame(format.get(), packet.get());
        if (rc < 0) {
          if (avcodec_send_packet(codec.get(), nullptr) < 0) return false;
          break;
        }
        if (packet->stream_index != stream) {
          av_packet_unref(packet.get());
          continue;
        }
        if (packet->dts != AV_NOPTS_VALUE) last_read_dts = packet->dts;
        codec->skip_frame = packet->pts != AV_NOPTS_VALUE && packet->pts < skip_before ? AVDISCARD_NONREF
                                                                                      : AVDISCARD_DEFAULT;
        rc = avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
        // A damaged packet is skipped, as ffmpeg does.
        if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA)
          throw PreviewDecodeError("libavcodec cannot decode the source: " + av_text(rc));
        break;
      }
    }
  }

  // The first frame whose pts is at or after target, left in `current`.
  void advance_to(double time, const core::CancelEvent* cancel, std::chrono::steady_clock::time_point deadline) {
    const std::int64_t target = target_pts(time);
    if (continues_to(target)) {
      ++continued;
      if (have_current && target <= current_pts) return;
    } else {
      ++seeks;
      seek(target_us(time) - seek_margin_us);
    }
    bool first_after_seek = !have_current && previous_pts == INT64_MIN;
    std::int64_t seeked_to = target_us(time) - seek_margin_us;
    for (;;) {
      if (!next_frame(cancel, deadline, target)) {
        at_end = true;
        have_current = false;
        throw PreviewDecodeError("No frame of the source lies at or after the asked time.");
      }
      std::int64_t pts = frame_pts(spare.get());
      if (pts == AV_NOPTS_VALUE) pts = (have_current ? current_pts : previous_pts) + 1;
      // A seek that landed past the time (an index by decoding time): start two seconds earlier.
      if (first_after_seek && pts > target && av_rescale_q(seeked_to, AV_TIME_BASE_Q, time_base) > stream_start) {
        av_frame_unref(spare.get());
        seeked_to -= 2 * AV_TIME_BASE;
        seek(seeked_to);
        continue;
      }
      first_after_seek = false;
      if (have_current) previous_pts = current_pts;
      std::swap(current, spare);
      av_frame_unref(spare.get());
      current_pts = pts;
      have_current = true;
      if (pts >= target) {
        // Frames before the target may have been skipped: only times from the target on are
        // answered by decoding on from here.
        previous_pts = std::max(previous_pts, target - 1);
        return;
      }
    }
  }

  int height_for(int width) const {
    return static_cast<int>(av_rescale(width, current->height ? current->height : codec->height,
                                       static_cast<std::int64_t>(current->width ? current->width : codec->width) * 2)) *
           2;
  }

  // Scales `current` into the planes of `out` (yuvj420p) at x offset.
  void scale_into(AVFrame* out, int x, int width, int height) {
    const AVFrame* in = current.get();
    if (!scaler || scale_src_w != in->width || scale_src_h != in->height || scale_src_fmt != in->format ||
        scale_dst_w != width || scale_dst_h != height) {
      // Full-range 4:2:0 written as yuv420p with a full-range output: the same pixels as asking
      // for yuvj420p, without libswscale's warning about that deprecated format.
      AVPixelFormat source_format = static_cast<AVPixelFormat>(in->format);
      int source_full = in->color_range == AVCOL_RANGE_JPEG;
      switch (source_format) {
        case AV_PIX_FMT_YUVJ420P: source_format = AV_PIX_FMT_YUV420P; source_full = 1; break;
        case AV_PIX_FMT_YUVJ422P: source_format = AV_PIX_FMT_YUV422P; source_full = 1; break;
        case AV_PIX_FMT_YUVJ444P: source_format = AV_PIX_FMT_YUV444P; source_full = 1; break;
        case AV_PIX_FMT_YUVJ440P: source_format = AV_PIX_FMT_YUV440P; source_full = 1; break;
        case AV_PIX_FMT_YUVJ411P: source_format = AV_PIX_FMT_YUV411P; source_full = 1; break;
        default: break;
      }
      scaler.reset(sws_getContext(in->width, in->height, source_format, width, height, AV_PIX_FMT_YUV420P,
                                  SWS_LANCZOS, nullptr, nullptr, nullptr));
      if (!scaler) throw PreviewDecodeError("libswscale cannot scale the source's pictures.");
      int *inverse = nullptr, *table = nullptr;
      int source_range = 0, target_range = 0, brightness = 0, contrast = 0, saturation = 0;
      if (sws_getColorspaceDetails(scaler.get(), &inverse, &source_range, &table, &target_range, &brightness,
                                   &contrast, &saturation) >= 0)
        sws_setColorspaceDetails(scaler.get(), inverse, source_full, table, 1, brightness, contrast, saturation);
      scale_src_w = in->width;
      scale_src_h = in->height;
      scale_src_fmt = in->format;
      scale_dst_w = width;
      scale_dst_h = height;
    }
    std::uint8_t* planes[4] = {out->data[0] + x, out->data[1] + x / 2, out->data[2] + x / 2, nullptr};
    int strides[4] = {out->linesize[0], out->linesize[1], out->linesize[2], 0};
    sws_scale(scaler.get(), in->data, in->linesize, 0, in->height, planes, strides);
  }

  FramePtr picture(int width, int height) {
    FramePtr out(av_frame_alloc());
    out->format = AV_PIX_FMT_YUVJ420P;
    out->width = width;
    out->height = height;
    out->color_range = AVCOL_RANGE_JPEG;
    if (av_frame_get_buffer(out.get(), 0) < 0) throw PreviewDecodeError("Out of memory for a preview picture.");
    return out;
  }

  // The sample aspect ratio the scale filter gives its output.
  AVRational scaled_aspect(int width, int height) const {
    AVRational in = stream_aspect.num ? stream_aspect : current->sample_aspect_ratio;
    if (in.num == 0) return in;
    AVRational out;
    av_reduce(&out.num, &out.den, static_cast<std::int64_t>(height) * current->width * in.num,
              static_cast<std::int64_t>(width) * current->height * in.den, INT32_MAX);
    return out;
  }
};

PreviewDecoder::PreviewDecoder(core::SourceFile source) : impl_(std::make_unique<Impl>(std::move(source))) {}
PreviewDecoder::~PreviewDecoder() = default;

const core::FileIdentity& PreviewDecoder::identity() const { return impl_->source.identity(); }

bool PreviewDecoder::continues_to(double time) const { return impl_->continues_to(impl_->target_pts(time)); }

DecoderCounters PreviewDecoder::counters() const { return {impl_->seeks.load(), impl_->continued.load()}; }

std::string PreviewDecoder::jpeg_at(double time, int width, const core::CancelEvent* cancel,
                                    std::chrono::steady_clock::time_point deadline) {
  Impl& d = *impl_;
  d.advance_to(time, cancel, deadline);
  const int height = d.height_for(width);
  FramePtr out = d.picture(width, height);
  d.scale_into(out.get(), 0, width, height);
  d.encoder.open(width, height, d.scaled_aspect(width, height));
  return d.encoder.encode(out.get());
}

std::string PreviewDecoder::strip(const std::vector<double>& times, int tile_width, const core::CancelEvent* cancel,
                                  std::chrono::steady_clock::time_point deadline) {
  Impl& d = *impl_;
  if (times.empty()) throw PreviewDecodeError("A strip needs at least one time.");
  FramePtr sheet;
  int height = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    d.advance_to(times[i], cancel, deadline);
    if (!sheet) {
      height = d.height_for(tile_width);
      sheet = d.picture(tile_width * static_cast<int>(times.size()), height);
    }
    d.scale_into(sheet.get(), tile_width * static_cast<int>(i), tile_width, height);
  }
  d.encoder.open(sheet->width, height, AVRational{0, 1});
  return d.encoder.encode(sheet.get());
}

// ---- The pool ------------------------------------------------------------------------------------

struct PreviewDecoders::Entry {
  std::string key;
  std::unique_ptr<PreviewDecoder> decoder;  // null while it is being opened
  core::FileIdentity identity;
  bool lent = false;
  bool doomed = false;  // closed when it comes back
  std::chrono::steady_clock::time_point used = std::chrono::steady_clock::now();
};

PreviewDecoders::Lease::Lease(PreviewDecoders* pool, std::shared_ptr<Entry> entry)
    : pool_(pool), entry_(std::move(entry)) {}
PreviewDecoders::Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), entry_(std::move(other.entry_)) {}
PreviewDecoders::Lease::~Lease() {
  if (entry_) pool_->give_back(entry_);
}
PreviewDecoder& PreviewDecoders::Lease::operator*() const { return *entry_->decoder; }

PreviewDecoders::PreviewDecoders(Limits limits) : limits_(limits) {
  reaper_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "bgmi-decoders");
    reap();
  });
}

PreviewDecoders::~PreviewDecoders() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  reaper_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

namespace {
void add(DecoderCounters& into, const DecoderCounters& more) {
  into.seeks += more.seeks;
  into.continued += more.continued;
}
}  // namespace

PreviewDecoders::Lease PreviewDecoders::acquire(const std::string& key, const std::string& source_path,
                                                double first_time) {
  core::SourceFile file = core::SourceFile::open(source_path);
  std::vector<std::unique_ptr<PreviewDecoder>> closing;  // destroyed outside the lock
  std::shared_ptr<Entry> chosen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t of_key = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = **it;
      if (e.key == key && !e.lent && e.decoder && !(e.identity == file.identity())) {
        // The path names another file now: its old decoder is of no use.
        add(closed_counters_, e.decoder->counters());
        closing.push_back(std::move(e.decoder));
        it = entries_.erase(it);
        continue;
      }
      if (e.key == key && !e.doomed) {
        ++of_key;
        if (!e.lent && e.decoder && (!chosen || (!chosen->decoder->continues_to(first_time) &&
                                                  e.decoder->continues_to(first_time))))
          chosen = *it;
      }
      ++it;
    }
    if (chosen) {
      chosen->lent = true;
      entries_.remove(chosen);
      entries_.push_front(chosen);
      return Lease(this, chosen);
    }
    // Room for one more: the key's idle decoders first, then the least recently used idle one.
    auto evict_last_idle = [&](bool same_key) {
      for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        Entry& e = **it;
        if (e.lent || !e.decoder || (same_key && e.key != key)) continue;
        add(closed_counters_, e.decoder->counters());
        closing.push_back(std::move(e.decoder));
        entries_.erase(std::next(it).base());
        return true;
      }
      return false;
    };
    if (of_key >= limits_.per_key && evict_last_idle(true)) --of_key;
    if (entries_.size() >= limits_.total) evict_last_idle(false);
    chosen = std::make_shared<Entry>();
    chosen->key = key;
    chosen->identity = file.identity();
    chosen->lent = true;
    // Over a bound with every decoder lent: this one serves the call and closes after it.
    chosen->doomed = of_key >= limits_.per_key || entries_.size() >= limits_.total;
    entries_.push_front(chosen);
  }
  closing.clear();
  try {
    auto decoder = std::make_unique<PreviewDecoder>(std::move(file));
    std::lock_guard<std::mutex> lock(mutex_);
    chosen->decoder = std::move(decoder);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.remove(chosen);
    throw;
  }
  return Lease(this, chosen);
}

void PreviewDecoders::give_back(const std::shared_ptr<Entry>& entry) {
  std::unique_ptr<PreviewDecoder> closing;  // closed after the lock is released
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entry->lent = false;
    entry->used = std::chrono::steady_clock::now();
    if (entry->doomed || stopping_) {
      if (entry->decoder) add(closed_counters_, entry->decoder->counters());
      closing = std::move(entry->decoder);
      entries_.remove(entry);
    }
  }
  wake_.notify_all();
}

void PreviewDecoders::close(const std::string& key) {
  std::vector<std::unique_ptr<PreviewDecoder>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = **it;
      if (e.key != key) {
        ++it;
        continue;
      }
      e.doomed = true;
      if (e.lent) {
        ++it;
        continue;
      }
      if (e.decoder) add(closed_counters_, e.decoder->counters());
      closing.push_back(std::move(e.decoder));
      it = entries_.erase(it);
    }
  }
}

void PreviewDecoders::reap() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::min<std::chrono::milliseconds>(limits_.idle, std::chrono::milliseconds(1000)));
    if (stopping_) break;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<PreviewDecoder>> closing;
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = **it;
      if (!e.lent && e.decoder && now - e.used >= limits_.idle) {
        add(closed_counters_, e.decoder->counters());
        closing.push_back(std::move(e.decoder));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    closing.clear();
    lock.lock();
  }
}

std::size_t PreviewDecoders::open_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e->decoder ? 1 : 0;
  return n;
}

std::size_t PreviewDecoders::open_count(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e->decoder && e->key == key ? 1 : 0;
  return n;
}

DecoderCounters PreviewDecoders::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  DecoderCounters all = closed_counters_;
  for (const auto& e : entries_)
    if (e->decoder) add(all, e->decoder->counters());
  return all;
}

}  // namespace trovik::bgmi
