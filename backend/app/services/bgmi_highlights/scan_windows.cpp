#include "app/services/bgmi_highlights/scan_windows.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "app/services/bgmi_highlights/audio_impacts_internal.hpp"
#include "app/services/bgmi_highlights/coarse_scan_internal.hpp"
#include "app/services/bgmi_highlights/constants.hpp"
#include "app/services/bgmi_highlights/event_verification_internal.hpp"

namespace trovik::bgmi {
namespace {

// Windows waiting for the worker; the scan waits when it runs this far ahead.
constexpr std::size_t MAX_QUEUED = 2;

}  // namespace

ScanWindows::ScanWindows(const std::string& model_path, double duration, const std::vector<float>& audio_impacts,
                         const core::CancelEvent& cancel_event, services::EngineEnvironment& environment,
                         std::function<bool()> pointless, FeedReaders* readers)
    : duration_(duration),
      audio_impacts_(audio_impacts),
      cancel_(cancel_event),
      environment_(environment),
      pointless_(std::move(pointless)),
      readers_(readers),
      // Local maxima usually outnumber the seeds that are kept only a little; past a few times
      // the cap, the remaining windows are decoded as usual.
      budget_(4 * _seed_cap(duration) + 8),
      worker_([this, model_path] { work(model_path); }) {}

ScanWindows::~ScanWindows() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    jobs_.clear();
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ScanWindows::stream_opened(const std::string& kind) { cpu_stream_ = kind == "CPU"; }

const ScanWindows::Entry* ScanWindows::entry(std::size_t index) const {
  for (const auto& e : recent_)
    if (e.index == index) return &e;
  return nullptr;
}

void ScanWindows::sample(std::size_t index, const cv::Mat& frame, const CoarseSample& sample) {
  samples_ = index + 1;
  recent_.push_back({index, frame, sample});
  while (recent_.size() > static_cast<std::size_t>(WINDOW_FRAMES) + 1) recent_.pop_front();
  // The sample before this one is a local maximum once its next neighbour is known.
  if (index > 0) consider_seed(index - 1, sample.seed);
  auto complete = std::stable_partition(waiting_.begin(), waiting_.end(), [&](std::size_t first) {
    return first + static_cast<std::size_t>(WINDOW_FRAMES) - 1 > index;
  });
  std::vector<std::size_t> ready(complete, waiting_.end());
  waiting_.erase(complete, waiting_.end());
  for (std::size_t first : ready) dispatch(first);
}

void ScanWindows::consider_seed(std::size_t index, double next_seed) {
  const Entry* e = entry(index);
  if (!e || !e->sample.hard_seed) return;
  // Windows decoded on a GPU, or a source whose frames cannot be matched, take nothing from here.
  if (!cpu_stream_ || (pointless_ && pointless_())) return;
  const Entry* before = index > 0 ? entry(index - 1) : nullptr;
  const double previous_seed = before ? before->sample.seed : -1.0;
  if (index > 0 && !before) return;
  if (e->sample.seed < previous_seed || e->sample.seed < next_seed) return;

  const double start = _window_start(e->sample.time, duration_);
  const double slots = start / COARSE_STEP_SECONDS;
  if (!(slots >= 0.0) || slots != std::floor(slots) || slots > 1e12) return;  // off the sample grid
  const auto first = static_cast<std::size_t>(slots);
  if (planned_.count(first) || budget_ == 0) return;
  --budget_;
  planned_.insert(first);
  waiting_.push_back(first);
}

void ScanWindows::dispatch(std::size_t first) {
  Job job;
  job.first = first;
  const double start = static_cast<double>(first) * COARSE_STEP_SECONDS;
  for (int i = 0; i < WINDOW_FRAMES; ++i) {
    const Entry* e = entry(first + static_cast<std::size_t>(i));
    if (!e) return;  // no longer held: this window is decoded later instead
    WindowFrame f;
    f.time = std::min(duration_ - 0.05, start + static_cast<double>(i) / WINDOW_FPS);
    f.frame = e->frame;
    f.visual = e->sample.visual;
    // A window measures its own frames afresh: its first frame has no previous thumbnail.
    if (i == 0) f.visual.feed_motion = 0.0;
    f.audio = _audio_score_at(audio_impacts_, f.time);
    job.frames.push_back(std::move(f));
  }
  job.values = _window_values(job.frames);
  _rank_frames(job.frames, job.values);
  // Only the frames that go to the detector or to the line's reading are kept alive.
  const auto best = _frames_to_keep(job.frames, job.values);
  for (std::size_t i = 0; i < job.frames.size(); ++i)
    if (std::find(best.begin(), best.end(), i) == best.end()) job.frames[i].frame.release();

  std::unique_lock<std::mutex> lock(mutex_);
  while (jobs_.size() >= MAX_QUEUED) {
    if (cancel_.is_set()) return;
    changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
  jobs_.push_back(std::move(job));
  changed_.notify_all();
}

void ScanWindows::finish() {
  if (samples_ > 0) consider_seed(samples_ - 1, -1.0);
  for (std::size_t first : waiting_)
    if (first + static_cast<std::size_t>(WINDOW_FRAMES) <= samples_) dispatch(first);
  waiting_.clear();
  recent_.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ScanWindows::work(const std::string& model_path) {
  std::unique_ptr<DetectorSession> session;
  try {
    session = open_detector(model_path, environment_);
  } catch (...) {
    // Opened again after the scan, where its error ends the analysis in its usual place.
  }
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !jobs_.empty() || closing_; });
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    changed_.notify_all();
    if (!session || cancel_.is_set()) continue;
    try {
      auto held = std::make_unique<Result>();
      held->accepted = _window_candidates(job.frames, job.values, *session);
      if (readers_) held->bands = _feed_bands(job.frames, held->accepted);
      std::lock_guard<std::mutex> lock(mutex_);
      results_[job.first] = std::move(held);
    } catch (...) {
      // A detector error: that window is decoded later and meets the error in its own place.
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = std::move(session);
}

std::unique_ptr<DetectorSession> ScanWindows::take_session() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(session_);
}

const std::vector<EventCandidate>* ScanWindows::result(std::size_t first) {
  Result* held = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = results_.find(first);
    if (it == results_.end()) return nullptr;
    held = it->second.get();
  }
  // Entries are never erased while the analysis asks for them; two seeds may share a window.
  std::call_once(held->read, [&] {
    if (readers_ && !held->accepted.empty()) {
      const auto lease = readers_->acquire();
      if (lease.get()) _read_feeds(held->accepted, held->bands, *lease.get(), &memo_);
    }
    held->bands = {};
  });
  return &held->accepted;
}

void ScanWindows::drop_bands_except(const std::set<std::size_t>& taken) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [first, held] : results_)
    if (!taken.count(first)) held->bands = {};
}

bool ScanWindows::verified_window(std::size_t first) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return results_.count(first) > 0;
}

std::size_t ScanWindows::verified() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return results_.size();
}

}  // namespace trovik::bgmi
