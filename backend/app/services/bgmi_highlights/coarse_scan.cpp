/*
 * Samples a video at a fixed step, measures each frame and picks the moments that go on to event
 * verification. The scan reads the frame size, starts a decoder stream and joins each frame's
 * visual features with the audio curve into a CoarseSample. Meanwhile a FramePrefetcher decodes on
 * a second thread, which has to end before the stream is closed. Stretches and seeds are worked
 * out only after the last sample, since both depend on neighbouring samples. A cancelled scan
 * returns an empty list.
 */
#include "app/services/bgmi_highlights/coarse_scan.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <opencv2/videoio.hpp>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/services/bgmi_highlights/audio_impacts_internal.hpp"
#include "app/services/bgmi_highlights/coarse_scan_internal.hpp"
#include "app/services/bgmi_highlights/constants.hpp"
#include "app/services/bgmi_highlights/errors.hpp"
#include "app/services/bgmi_highlights/frame_decoding_internal.hpp"
#include "app/services/bgmi_highlights/icon_detector_internal.hpp"

namespace trovik::bgmi {
namespace {

constexpr const char* SCAN_PHASE = "Scanning BGMI regions";

// Either icon is enough for an event, so the stronger one counts.
double event_icon(const VisualFeatures& v) { return std::max(v.knock_icon, v.elimination_icon); }

// A property that the container does not report (or reports as garbage) counts as 0.
int dimension(const cv::VideoCapture& capture, int property) {
  double value = capture.get(property);
  // The upper bound also keeps the cast to int within range.
  if (!std::isfinite(value) || value <= 0.0 || value > 1e9) return 0;
  return static_cast<int>(value);
}

// Reads the stream's frames on a thread of its own, a few ahead of the measurements, so the
// decoder never waits while a frame is measured. Frames come out in decoding order; an empty
// frame is the end of the stream.
class FramePrefetcher {
 public:
  // Bounds the memory: at most three frames wait in the queue, besides one that the reader may be
  // holding.
  static constexpr size_t AHEAD = 3;

  // Keeps a reference, so the stream must outlive this object, and only the reader thread may read
  // frames from it meanwhile.
  explicit FramePrefetcher(FrameStream& stream) : stream_(stream), reader_([this] { read(); }) {}
  ~FramePrefetcher() { stop(); }
  FramePrefetcher(const FramePrefetcher&) = delete;
  FramePrefetcher& operator=(const FramePrefetcher&) = delete;

  cv::Mat next() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Frames still queued when the stream ends are handed out first; the empty frame comes once
    // the queue is drained.
    changed_.wait(lock, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return {};
    cv::Mat frame = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return frame;
  }

  // Ends the reading: the child is told to stop (it is reaped later by _finish_frame_stream),
  // which ends a read that waits for it.
  void stop() {
    {
      // Set under the lock, so that a reader about to wait cannot miss the change and sleep on.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (reader_.joinable()) {
      // The reader may be blocked on output from the child, and join would then wait with it. A
      // second call, as from the destructor after an explicit stop, finds nothing to join.
      if (!reader_done_.load() && stream_.process) stream_.process->terminate();
      reader_.join();
    }
  }

 private:
  void read() {
    for (;;) {
      cv::Mat frame;
      try {
        // Read without holding the lock, so that next can hand out queued frames while this one
        // decodes.
        frame = stream_.read_frame();
      } catch (...) {
        frame = cv::Mat();  // a failed read ends the stream; the child's status tells the rest
      }
      std::unique_lock<std::mutex> lock(mutex_);
      if (frame.empty() || stopping_) break;
      changed_.wait(lock, [&] { return queue_.size() < AHEAD || stopping_; });
      if (stopping_) break;
      queue_.push_back(std::move(frame));
      changed_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    reader_done_.store(true);
    changed_.notify_all();
  }

  FrameStream& stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<cv::Mat> queue_;
  bool ended_ = false;
  bool stopping_ = false;
  std::atomic<bool> reader_done_{false};
  // Declared last because members are built in this order: the thread starts at once and uses the
  // mutex, queue and flags above.
  std::thread reader_;
};

}  // namespace

// A menu or lobby screen rules a seed out first. After that there are two ways in: moderate feed
// and icon values backed by one other sign, or strong ones alone. With own_feed 0.4 and icon 0.3,
// an audio score of 0.4 makes a seed, but without any other sign there is none.
bool _is_hard_seed(const VisualFeatures& v, double audio) {
  const double own = v.own_feed;
  const double icon = event_icon(v);
  if (v.non_gameplay >= NON_GAMEPLAY_SCREEN) return false;
  const bool corroborated =
      v.feed_motion >= 0.08 || audio >= 0.35 || v.damage >= 0.12 || v.scope >= 0.25;
  if (own >= 0.3 && icon >= 0.24 && corroborated) return true;
  return own >= 0.7 && icon >= 0.45;
}

double _seed_strength(const VisualFeatures& v, double audio) {
  return v.own_feed * 0.48 + event_icon(v) * 0.34 + v.feed_motion * 0.06 + v.damage * 0.05 +
         audio * 0.05 + v.scope * 0.02;
}

CoarseSample _coarse_sample(size_t index, const VisualFeatures& visual, double audio) {
  CoarseSample sample;
  sample.time = static_cast<double>(index) * COARSE_STEP_SECONDS;
  sample.visual = visual;
  sample.audio = audio;
  sample.hard_seed = _is_hard_seed(visual, audio);
  // Zero for all other samples, so that they cannot outrank a neighbouring seed in _select_seeds.
  sample.seed = sample.hard_seed ? _seed_strength(visual, audio) : 0.0;
  return sample;
}

// Joins consecutive screen samples into one stretch, each covering a full step. Samples 4, 5 and 6
// give a stretch from 4 to 7 steps, and a single gameplay sample between two screens splits them.
// The end is cut at the duration when that is known.
std::vector<ScreenStretch> _non_gameplay_stretches(const std::vector<CoarseSample>& samples, double duration) {
  std::vector<ScreenStretch> out;
  bool open = false;
  for (const auto& s : samples) {
    const bool screen = s.visual.non_gameplay >= NON_GAMEPLAY_SCREEN;
    const double end = duration > 0.0 ? std::min(duration, s.time + COARSE_STEP_SECONDS) : s.time + COARSE_STEP_SECONDS;
    if (screen && open) out.back().end = end;
    else if (screen) out.push_back({s.time, end});
    open = screen;
  }
  return out;
}

// One seed per 18 seconds, held between 24 and 180: 100 s gives 24, 900 s gives 50 and 3600 s
// gives 180. A duration that is not finite gives 24, which keeps the cast defined.
size_t _seed_cap(double duration) {
  const double per_18 = std::trunc(duration / 18.0);
  const double cap = std::min(180.0, std::max(24.0, std::isfinite(per_18) ? per_18 : 24.0));
  return static_cast<size_t>(cap);
}

std::vector<CoarseSample> _select_seeds(const std::vector<CoarseSample>& samples, double duration) {
  std::vector<const CoarseSample*> maxima;
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    if (!s.hard_seed) continue;
    // A missing neighbour counts as -1, so the first and last samples can be maxima too.
    const double previous = i > 0 ? samples[i - 1].seed : -1.0;
    const double next = i + 1 < samples.size() ? samples[i + 1].seed : -1.0;
    if (s.seed >= previous && s.seed >= next) maxima.push_back(&s);
  }
  std::stable_sort(maxima.begin(), maxima.end(),
                   [](const CoarseSample* a, const CoarseSample* b) { return a->seed > b->seed; });

  const size_t cap = _seed_cap(duration);
  std::vector<CoarseSample> selected;
  for (const CoarseSample* candidate : maxima) {
    if (selected.size() >= cap) break;
    // Candidates come strongest first, so a weaker one gives way to a kept one nearby. This also
    // thins out runs of equal strength, where each sample passed as a maximum. Crowded ones do not
    // use up the cap.
    const bool crowded = std::any_of(selected.begin(), selected.end(), [&](const CoarseSample& kept) {
      return std::abs(kept.time - candidate->time) < SEED_SPACING_SECONDS;
    });
    if (!crowded) selected.push_back(*candidate);
  }
  std::stable_sort(selected.begin(), selected.end(),
                   [](const CoarseSample& a, const CoarseSample& b) { return a.time < b.time; });
  return selected;
}

std::vector<CoarseSample> _coarse_scan(const std::string& source_path, double duration,
                                       const std::vector<float>& audio_impacts,
                                       const core::ProgressCallback& progress,
                                       const core::CancelEvent& cancel_event,
                                       services::EngineEnvironment& environment, ScanObserver* observer,
                                       std::vector<ScreenStretch>* non_gameplay) {
  int source_width = 0;
  int source_height = 0;
  {
    const core::SourceFile source = _open_source(source_path, "OpenCV could not open the ", ".");
    // Opened just for the dimensions and released at the end of this block, before the decoder
    // starts.
    cv::VideoCapture capture(source.proc_path(), cv::CAP_FFMPEG);
    if (!capture.isOpened()) throw SourceUnreadable("OpenCV could not open the ", ".");
    source_width = dimension(capture, cv::CAP_PROP_FRAME_WIDTH);
    source_height = dimension(capture, cv::CAP_PROP_FRAME_HEIGHT);
  }
  if (source_width <= 0 || source_height <= 0) {
    throw SourceUnreadable("Could not read the ", "'s dimensions.");
  }

  const auto [width, height] = _analysis_geometry(source_width, source_height);
  const double fps = 1.0 / COARSE_STEP_SECONDS;
  FrameStream stream = _open_frame_stream(source_path, fps, width, height, environment, &cancel_event);
  if (!stream.process) return {};  // cancelled while the decoder started
  core::report(progress, 0.2, SCAN_PHASE,
               "Using " + stream.kind + " video sampling at " + core::format_g(fps) + " FPS and " +
                   std::to_string(width) + "x" + std::to_string(height) + ".");
  if (observer) observer->stream_opened(stream.kind);

  std::vector<CoarseSample> samples;
  // A container can claim any duration; the reservation stays modest and the list grows past it.
  samples.reserve(static_cast<size_t>(std::clamp(duration / COARSE_STEP_SECONDS, 0.0, 65536.0)) + 8);
  cv::Mat previous_feed;
  // Opening the stream has already read this frame, so it is measured before any from the
  // prefetcher.
  cv::Mat frame = std::move(stream.first_frame);
  {
    FramePrefetcher prefetcher(stream);
    while (!frame.empty() && !cancel_event.is_set()) {
      if (frame.total() * frame.elemSize() != stream.frame_bytes) break;
      const size_t index = samples.size();
      // Each frame is measured along with the feed of the one before, empty at first, so frames
      // must be taken in order.
      auto [visual, feed] = visual_features(frame, previous_feed);
      previous_feed = std::move(feed);
      const double time = static_cast<double>(index) * COARSE_STEP_SECONDS;
      samples.push_back(_coarse_sample(index, visual, _audio_score_at(audio_impacts, time)));
      if (observer) observer->sample(index, frame, samples.back());
      if (samples.size() % SCAN_PROGRESS_EVERY == 0) {
        // Moves from 0.2 towards 0.52 and stands at 0.36 halfway. The floor of 0.1 avoids dividing
        // by a zero duration.
        core::report(progress, 0.2 + 0.32 * _clamp(time / std::max(duration, 0.1)), SCAN_PHASE);
      }
      frame = prefetcher.next();
    }
    if (cancel_event.is_set()) prefetcher.stop();
  }
  // Reaps the decoder on every path; a failed decoder drops the samples with the error.
  _finish_frame_stream(stream, cancel_event);
  if (cancel_event.is_set() || samples.empty()) return {};

  // Written only after a scan that was not cancelled and has samples; otherwise the caller's list
  // stays untouched.
  if (non_gameplay) *non_gameplay = _non_gameplay_stretches(samples, duration);
  auto selected = _select_seeds(samples, duration);
  core::report(progress, 0.54, "Candidate scan complete",
               "Checked " + std::to_string(samples.size()) + " BGMI windows and kept " +
                   std::to_string(selected.size()) + " moments for event verification.");
  return selected;
}

}  // namespace trovik::bgmi
