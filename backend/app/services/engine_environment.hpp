#pragma once
// What the engines learn about this machine while they run, and the switches that steer them:
// one object made by whoever runs the engines (the job service, a command of the command line)
// and passed to the analysis and the renderer. Safe to use from every thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace trovik::services {

// Every kill-feed reading so far, on any thread: how many and the wall seconds they took (for the
// benchmarks' share of an analysis).
struct FeedReadTotals {
  size_t reads = 0;
  double seconds = 0.0;
};

class EngineEnvironment {
 public:
  EngineEnvironment() = default;
  EngineEnvironment(const EngineEnvironment&) = delete;
  EngineEnvironment& operator=(const EngineEnvironment&) = delete;

  // A GPU decoder found that the CUDA driver library cannot be loaded: a machine without CUDA
  // does not grow it while the engines run, so later streams and windows start the CPU command
  // only. The second function returns true for the call that made it known.
  bool cuda_decoding_unloadable() const { return cuda_decoding_.load(); }
  bool remember_cuda_decoding_unloadable() { return !cuda_decoding_.exchange(true); }

  // The same for the detector's CUDA execution provider: later analyses open CPU sessions only.
  bool cuda_detector_unloadable() const { return cuda_detector_.load(); }
  bool remember_cuda_detector_unloadable() { return !cuda_detector_.exchange(true); }

  // Encoder rungs found missing on this machine, skipped by every later render without a word.
  bool encoder_absent(const std::string& encoder) const {
    std::lock_guard<std::mutex> lock(encoders_mutex_);
    return absent_encoders_.count(encoder) > 0;
  }
  void remember_absent_encoder(const std::string& encoder) {
    std::lock_guard<std::mutex> lock(encoders_mutex_);
    absent_encoders_.insert(encoder);
  }
  // A rung is probed once: true for the caller that is to probe it. A probe that got no answer
  // gives the rung back, so that the next render asks again.
  bool claim_encoder_probe(const std::string& encoder) {
    std::lock_guard<std::mutex> lock(encoders_mutex_);
    return probed_encoders_.insert(encoder).second;
  }
  void release_encoder_probe(const std::string& encoder) {
    std::lock_guard<std::mutex> lock(encoders_mutex_);
    probed_encoders_.erase(encoder);
  }

  // Whether seed windows that the coarse scan's frames can answer are verified from them during
  // the scan (on unless turned off, to compare with windows decoded one by one).
  bool window_reuse() const { return window_reuse_.load(); }
  void set_window_reuse(bool enabled) { window_reuse_.store(enabled); }

  // The directory of the kill-feed reader's model files (the service's setting); empty: the
  // engine's own default.
  std::string ocr_model_dir() const {
    std::lock_guard<std::mutex> lock(ocr_mutex_);
    return ocr_model_dir_;
  }
  void set_ocr_model_dir(std::string directory) {
    std::lock_guard<std::mutex> lock(ocr_mutex_);
    ocr_model_dir_ = std::move(directory);
  }

  void add_feed_read(std::chrono::steady_clock::duration took) {
    feed_nanoseconds_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    feed_reads_.fetch_add(1);
  }
  FeedReadTotals feed_read_totals() const {
    return {feed_reads_.load(), static_cast<double>(feed_nanoseconds_.load()) / 1e9};
  }

 private:
  std::atomic<bool> cuda_decoding_{false};
  std::atomic<bool> cuda_detector_{false};
  mutable std::mutex encoders_mutex_;
  std::set<std::string> absent_encoders_;
  std::set<std::string> probed_encoders_;
  std::atomic<bool> window_reuse_{true};
  mutable std::mutex ocr_mutex_;
  std::string ocr_model_dir_;
  std::atomic<size_t> feed_reads_{0};
  std::atomic<std::int64_t> feed_nanoseconds_{0};
};

}  // namespace trovik::services
