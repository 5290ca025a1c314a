#pragma once
// Verification windows answered from the coarse scan's own frames.
//
// A seed's window is 9 frames at the scan's own rate. When its start lies on the scan's sample
// grid it covers 9 consecutive samples that the scan has already decoded and measured, so while
// the scan runs, the window of every moment the seed selection may keep (every local maximum
// among the hard seeds) is verified from those samples on a worker thread, with a detector
// session opened for it at the start of the scan. After the scan, a selected seed takes that
// result only when the source's frame timeline shows that its own window decoder would deliver
// the very same frames (_scan_window_match); every other seed decodes its window as before.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "app/core/cancel.hpp"
#include "app/services/bgmi_highlights/coarse_scan.hpp"
#include "app/services/bgmi_highlights/event_model.hpp"
#include "app/services/bgmi_highlights/event_verification.hpp"
#include "app/services/bgmi_highlights/event_verification_internal.hpp"

namespace trovik::bgmi {

class ScanWindows final : public ScanObserver {
 public:
  // The worker opens the detector on model_path at once; the scan goes on meanwhile. Once
  // pointless() says that no window can be taken from the scan (the source's frame timeline is
  // unusable), no further window is verified here. With readers, the kill-feed line of an
  // accepted candidate is read when its window's result is taken.
  ScanWindows(const std::string& model_path, double duration, const std::vector<float>& audio_impacts,
              const core::CancelEvent& cancel_event, services::EngineEnvironment& environment,
              std::function<bool()> pointless = nullptr, FeedReaders* readers = nullptr);
  ~ScanWindows() override;
  ScanWindows(const ScanWindows&) = delete;
  ScanWindows& operator=(const ScanWindows&) = delete;

  void stream_opened(const std::string& kind) override;
  void sample(std::size_t index, const cv::Mat& frame, const CoarseSample& sample) override;

  // After the scan: verifies what the last sample completes and waits for the worker.
  void finish();
  // The session the worker opened, or null when it could not open one.
  std::unique_ptr<DetectorSession> take_session();
  // Samples the scan measured, and whether they came from the CPU decoder.
  std::size_t samples() const { return samples_; }
  bool cpu_stream() const { return cpu_stream_; }
  // The accepted candidates of the window whose first frame is scan sample `first`, when that
  // window was verified from the scan's samples. Their lines are read on the first asking (from
  // the feed bands kept for it): only the windows that are taken cost a reading.
  const std::vector<EventCandidate>* result(std::size_t first);
  // Lets go of the feed bands of every verified window but those opened by `taken`: the lines of
  // the others are never read.
  void drop_bands_except(const std::set<std::size_t>& taken);
  // Whether that window was verified from the scan's samples (its lines still unread).
  bool verified_window(std::size_t first) const;
  // How many windows were verified from the scan's samples.
  std::size_t verified() const;

 private:
  struct Entry {
    std::size_t index = 0;
    cv::Mat frame;
    CoarseSample sample;
  };
  struct Job {
    std::size_t first = 0;
    std::vector<WindowFrame> frames;
    WindowValues values;
  };

  const Entry* entry(std::size_t index) const;
  void consider_seed(std::size_t index, double next_seed);
  void dispatch(std::size_t first);
  void work(const std::string& model_path);

  const double duration_;
  const std::vector<float>& audio_impacts_;
  const core::CancelEvent& cancel_;
  services::EngineEnvironment& environment_;
  const std::function<bool()> pointless_;
  FeedReaders* const readers_;
  // Every window here takes its frames from the one scan stream: a frame is read once.
  FeedMemo memo_;
  std::size_t budget_;
  bool cpu_stream_ = false;
  std::size_t samples_ = 0;
  std::deque<Entry> recent_;           // the last samples, enough for one window
  std::vector<std::size_t> waiting_;   // planned windows whose last sample is still to come
  std::set<std::size_t> planned_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  std::unique_ptr<DetectorSession> session_;
  struct Result {
    std::vector<EventCandidate> accepted;
    FeedBands bands;  // released once the lines are read
    std::once_flag read;
  };
  std::map<std::size_t, std::unique_ptr<Result>> results_;
  std::thread worker_;
};

}  // namespace trovik::bgmi
