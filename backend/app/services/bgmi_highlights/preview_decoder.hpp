#pragma once
// Preview stills decoded inside the service: one open demuxer and decoder per source, kept while
// its frames are asked for, so that a still costs a seek and a short decode instead of an ffmpeg
// start, and stills close together in time cost a few decoded frames each.
//
// The frame chosen for a time is the one `ffmpeg -ss T -i SOURCE -frames:v 1` writes: the first
// frame whose presentation time is at or after T (T in milliseconds, counted from the container's
// start), and the picture is scaled like `scale=W:-2:flags=lanczos` into full-range 4:2:0 and
// encoded as a baseline JPEG at `-q:v 3`.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/errors.hpp"
#include "app/core/source_file.hpp"

namespace trovik::bgmi {

inline constexpr int PREVIEW_WIDTH = 1600;
inline constexpr int STRIP_TILE_WIDTH = 320;

// libavformat or libavcodec cannot open or decode the source (the ffmpeg child may still).
class PreviewDecodeError : public core::EngineError {
 public:
  using core::EngineError::EngineError;
};

// How a decoder reached its frames: a seek, or decoding on from where it stood.
struct DecoderCounters {
  std::uint64_t seeks = 0;
  std::uint64_t continued = 0;
};

class PreviewDecoder {
 public:
  // Opens the source's first video stream; throws PreviewDecodeError.
  explicit PreviewDecoder(core::SourceFile source);
  ~PreviewDecoder();
  PreviewDecoder(const PreviewDecoder&) = delete;
  PreviewDecoder& operator=(const PreviewDecoder&) = delete;

  const core::FileIdentity& identity() const;
  // Whether a frame at `time` seconds would be reached by decoding on rather than by a seek: a
  // time at or after the last one asked for with no keyframe in between (without an index: at
  // most two seconds on).
  bool continues_to(double time) const;
  // The JPEG of the first frame at or after `time` (negative times are 0), `width` pixels wide.
  // Throws PreviewDecodeError when no frame is there, FrameExtractionCancelled when cancel is set,
  // core::EngineError past the deadline.
  std::string jpeg_at(double time, int width, const core::CancelEvent* cancel,
                      std::chrono::steady_clock::time_point deadline);
  // One row of tiles, `tile_width` pixels wide each, at the given times (walked in the order
  // given; ascending is cheapest), as one JPEG.
  std::string strip(const std::vector<double>& times, int tile_width, const core::CancelEvent* cancel,
                    std::chrono::steady_clock::time_point deadline);
  DecoderCounters counters() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The open decoders of the service, by key (a job id): at most per_key for one key and total in
// all (the least recently used idle one is closed to make room), each closed after `idle` without
// use, when its key is closed, and when the pool goes. A decoder is lent to one caller at a time.
class PreviewDecoders {
 public:
  struct Limits {
    std::size_t per_key = 2;
    std::size_t total = 8;
    std::chrono::milliseconds idle{30000};
    // False: no decoder is opened and every picture comes from the ffmpeg child (the service's
    // TROVIK_PREVIEW_DECODER=ffmpeg), for a source the in-process decoder gets wrong.
    bool in_process = true;
  };
  explicit PreviewDecoders(Limits limits);
  PreviewDecoders() : PreviewDecoders(Limits{}) {}
  ~PreviewDecoders();
  PreviewDecoders(const PreviewDecoders&) = delete;
  PreviewDecoders& operator=(const PreviewDecoders&) = delete;

  struct Entry;
  class Lease {
   public:
    Lease(PreviewDecoders* pool, std::shared_ptr<Entry> entry);
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    PreviewDecoder& operator*() const;
    PreviewDecoder* operator->() const { return &**this; }

   private:
    PreviewDecoders* pool_;
    std::shared_ptr<Entry> entry_;
  };

  // A decoder of the file that source_path names now (a path the caller has checked, e.g. an open
  // core::SourceFile's proc_path()), preferring one that decodes on to first_time. A decoder of
  // the key that reads another file is closed. Throws core::SourceFileError, PreviewDecodeError.
  Lease acquire(const std::string& key, const std::string& source_path, double first_time);
  // Closes the key's decoders: idle ones now, lent ones when they come back.
  void close(const std::string& key);
  bool in_process() const { return limits_.in_process; }
  // Decoders open now, in all and for one key.
  std::size_t open_count() const;
  std::size_t open_count(const std::string& key) const;
  // Seeks and continued decodes of every decoder so far, closed ones included.
  DecoderCounters counters() const;

 private:
  void give_back(const std::shared_ptr<Entry>& entry);
  void reap();

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::list<std::shared_ptr<Entry>> entries_;  // most recently used first
  DecoderCounters closed_counters_;
  bool stopping_ = false;
  std::thread reaper_;
};

}  // namespace trovik::bgmi
