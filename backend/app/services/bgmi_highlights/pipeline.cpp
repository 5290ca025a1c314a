#include "app/services/bgmi_highlights/pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/numbers.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"
#include "app/services/bgmi_highlights/audio_impacts.hpp"
#include "app/services/bgmi_highlights/coarse_scan_internal.hpp"
#include "app/services/bgmi_highlights/constants.hpp"
#include "app/services/bgmi_highlights/event_model.hpp"
#include "app/services/bgmi_highlights/event_verification_internal.hpp"
#include "app/services/bgmi_highlights/frame_decoding_internal.hpp"
#include "app/services/bgmi_highlights/frame_timeline_internal.hpp"
#include "app/services/bgmi_highlights/kill_feed_text.hpp"
#include "app/services/bgmi_highlights/pipeline_internal.hpp"
#include "app/services/bgmi_highlights/player_names.hpp"
#include "app/services/bgmi_highlights/scan_windows.hpp"

namespace trovik::bgmi {
namespace {

struct Probe {
  double fps = 0.0;
  double frames = 0.0;
  double duration = 0.0;
  int width = 0;
  int height = 0;
};

// A property that the container does not report counts as 0.
double property(const cv::VideoCapture& capture, int id) {
  // A NaN or an infinity would pass through the later arithmetic, so it becomes 0 as well.
  const double value = capture.get(id);
  return std::isfinite(value) ? value : 0.0;
}

// The upper bound keeps the cast within the range of int, and the fraction is dropped. Zero,
// negative and huge values give 0.
int whole_dimension(double value) { return value > 0.0 && value < 1e9 ? static_cast<int>(value) : 0; }

Probe probe_container(const std::string& source_path) {
  // Declared before the capture, so the source outlives the capture that was opened through its
  // path.
  const core::SourceFile source = _open_source(source_path, "The ", " could not be opened.");
  cv::VideoCapture capture(source.proc_path(), cv::CAP_FFMPEG);  // never another backend (GStreamer)
  if (!capture.isOpened()) throw SourceUnreadable();
  Probe p;
  p.fps = property(capture, cv::CAP_PROP_FPS);
  p.frames = property(capture, cv::CAP_PROP_FRAME_COUNT);
  p.width = whole_dimension(property(capture, cv::CAP_PROP_FRAME_WIDTH));
  p.height = whole_dimension(property(capture, cv::CAP_PROP_FRAME_HEIGHT));
  // 1800 frames at 60 FPS give 30.0 seconds. When either value is 0 the duration is 0, which
  // analyze_bgmi_video rejects.
  p.duration = p.fps > 0.0 && p.frames > 0.0 ? p.frames / p.fps : 0.0;
  return p;
}

core::Json peaks_json(const std::vector<AudioPeak>& peaks) {
  core::Json out = core::Json::array();
  for (const auto& p : peaks) out.push_back(p.to_json());
  return out;
}

// The short form for a cancel before verification: no fps, size, others or stats, and the duration
// is not rounded. A cancel during verification still gives the full document, with the candidates
// taken so far.
core::Json cancelled_document(double duration, const std::vector<AudioPeak>& peaks) {
  core::Json doc = core::Json::object();
  doc["duration"] = duration;
  doc["candidates"] = core::Json::array();
  doc["audio_peaks"] = peaks_json(peaks);
  return doc;
}

// What one seed's verification gave: its accepted candidates and whether a window was decoded,
// or the error that ended it.
struct SeedOutcome {
  std::vector<EventCandidate> accepted;
  bool window_decoded = false;
  // The scan sample that opens the window verified during the scan which this seed takes: its
  // candidates (and their lines) are taken on the calling thread.
  std::optional<size_t> scan_window;
  std::exception_ptr error;
};

// Verifies the seeds on a few worker threads while the calling thread takes the outcomes in
// seed order, so the candidates, the progress reports and the point where a cancel or an error
// ends the loop are exactly those of one seed after another.
class SeedVerifier {
 public:
  // The seeds and the cancel event are held by reference and must outlive the verifier. The
  // outcomes get their full size before a thread starts, so the vector never grows under the
  // workers. With no seeds no thread is made.
  SeedVerifier(const std::vector<CoarseSample>& seeds, std::function<SeedOutcome(size_t)> verify,
               const core::CancelEvent& cancel_event)
      : seeds_(seeds), verify_(std::move(verify)), cancel_(cancel_event), outcomes_(seeds.size()) {
    const size_t workers = std::min(seeds.size(), _verification_workers());
    for (size_t w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
  }
  // Each worker finishes the seed in its hands before it sees the stop, so this can wait for one
  // verification. The join is what lets verify_ refer to the caller's locals.
  ~SeedVerifier() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  SeedVerifier(const SeedVerifier&) = delete;
  SeedVerifier& operator=(const SeedVerifier&) = delete;

  // The outcome of seed i, once it is there; rethrows its error.
  SeedOutcome take(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!outcomes_[i].has_value()) {
      // A seed that no worker took before the cancel never comes: it counts as a cancelled window.
      if (cancel_.is_set() && next_.load() <= i) return {};
      // The wait has a time limit because setting the cancel event does not signal ready_. A seed
      // that was claimed does get an outcome, since work() turns exceptions into one, so the loop
      // ends.
      ready_.wait_for(lock, std::chrono::milliseconds(20));
    }
    SeedOutcome out = std::move(*outcomes_[i]);
    // Emptied after the move, so an index can be taken only once; a second take would wait until a
    // cancel.
    outcomes_[i].reset();
    lock.unlock();
    if (out.error) {
      // Keeps the workers from claiming more seeds while the exception travels up to the
      // destructor, which joins them.
      stop_.store(true);
      std::rethrow_exception(out.error);
    }
    return out;
  }

 private:
  void work() {
    for (;;) {
      if (stop_.load() || cancel_.is_set()) return;
      // Hands every seed to one worker, in rising order, so when a seed is claimed all the earlier
      // ones already are. take() relies on this counter to tell a claimed seed from one that will
      // not come.
      const size_t i = next_.fetch_add(1);
      if (i >= seeds_.size()) return;
      SeedOutcome out;
      try {
        out = verify_(i);
      } catch (...) {
        out.error = std::current_exception();
      }
      // Noted before the outcome is moved into the shared vector, after which out.error can no
      // longer be relied on.
      const bool failed = static_cast<bool>(out.error);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_[i] = std::move(out);
      }
      ready_.notify_all();
      if (failed) return;  // later seeds are never reached
    }
  }

  const std::vector<CoarseSample>& seeds_;
  std::function<SeedOutcome(size_t)> verify_;
  const core::CancelEvent& cancel_;
  std::vector<std::optional<SeedOutcome>> outcomes_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

size_t _verification_workers() {
  // hardware_concurrency() may return 0 when the number is unknown; the clamp then gives one
  // worker.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, MAX_VERIFICATION_WORKERS);
}

OwnershipSplit _split_by_owner(std::vector<EventCandidate> candidates, const std::string& player_name) {
  OwnershipSplit split;
  for (auto& c : candidates) {
    bool someone_else = false;
    if (c.feed && !player_name.empty()) {
      const NameJudgement judged = judge_killer(player_name, *c.feed);
      // The game names the player "You" in the player's own lines.
      c.signals.player_name = c.feed->yours ? 1.0 : core::round_half_even(judged.similarity, 3);
      someone_else = !c.feed->yours && judged.someone_else;
    }
    c.owner = someone_else ? "other" : "player";
    (someone_else ? split.others : split.own).push_back(std::move(c));
  }
  _group_fights(split.own);
  for (auto& c : split.others) c.group.reset();
  return split;
}

core::Json analyze_bgmi_video(const std::string& source_path, const std::string& model_path,
                              const core::ProgressCallback& progress, const core::CancelEvent& cancel_event,
                              services::EngineEnvironment& environment, const std::string& player_name) {
  const Probe probe = probe_container(source_path);
  if (!(probe.duration > 0.0) || !std::isfinite(probe.duration)) {
    throw SourceUnreadable("The ", " has no readable duration.");
  }
  const double duration = probe.duration;
  core::report(progress, 0.01, "Preparing video",
               "Video ready: " + core::format_fixed(duration, 1) + "s, " + std::to_string(probe.width) + "x" +
                   std::to_string(probe.height) + ", " + core::format_fixed(probe.fps, 1) + " FPS.");

  // The frame timestamps, read while the audio is decoded, tell which windows the scan's frames
  // can answer.
  FrameTimeline timeline;
  std::atomic<bool> timeline_unwanted{false};
  std::atomic<bool> timeline_unusable{false};
  std::thread timeline_reader([&] {
    timeline = _read_frame_timeline(source_path,
                                    [&] { return timeline_unwanted.load() || cancel_event.is_set(); });
    timeline_unusable.store(!timeline.usable);
  });
  struct Joiner {  // an error on the way stops the reading
    std::thread& thread;
    std::atomic<bool>& unwanted;
    ~Joiner() {
      unwanted.store(true);
      if (thread.joinable()) thread.join();
    }
  } join_timeline{timeline_reader, timeline_unwanted};

  AudioImpacts audio = extract_audio_impacts(source_path, duration, progress, cancel_event);
  if (cancel_event.is_set()) return cancelled_document(duration, audio.peaks);

  // Kill-feed readers for the threads that verify windows (the OCR models loaded once).
  FeedReaders readers(&environment);
  std::error_code ec;
  // Looked at once: the scan's own detector needs the model, and without it the analysis fails
  // once the scan is over.
  const bool model_present = std::filesystem::is_regular_file(model_path, ec);
  std::optional<ScanWindows> scan_windows;
  if (environment.window_reuse() && model_present) {
    scan_windows.emplace(model_path, duration, audio.curve, cancel_event, environment,
                         [&] { return timeline_unusable.load(); }, &readers);
  }
  std::vector<ScreenStretch> screens;
  const auto seeds = _coarse_scan(source_path, duration, audio.curve, progress, cancel_event, environment,
                                  scan_windows ? &*scan_windows : nullptr, &screens);
  if (scan_windows) scan_windows->finish();
  if (timeline_reader.joinable()) timeline_reader.join();
  if (cancel_event.is_set()) return cancelled_document(duration, audio.peaks);

  if (!model_present) {
    throw core::EngineError("BGMI model is missing: " + model_path);
  }
  std::unique_ptr<DetectorSession> session;
  if (scan_windows) session = scan_windows->take_session();
  if (!session) session = open_detector(model_path, environment);
  core::report(progress, 0.57, "Event model ready", "ONNX detector loaded with " + session->provider() + ".");

  // A seed whose window decoder would deliver exactly the scan's samples takes the result that
  // was verified from them during the scan. A scan on the CPU while CUDA cannot be loaded means
  // that the windows would be decoded on the CPU as well, through the same filters.
  const bool reuse = scan_windows && scan_windows->cpu_stream() && environment.cuda_decoding_unloadable();
  const auto verified_during_scan = [&](double seed_time) -> std::optional<size_t> {
    if (!reuse) return std::nullopt;
    const auto first = _scan_window_match(timeline, _window_start(seed_time, duration), WINDOW_FPS,
                                          WINDOW_FRAMES, scan_windows->samples());
    if (!first || !scan_windows->verified_window(*first)) return std::nullopt;
    return first;
  };

  if (reuse) {
    // The feed bands kept for windows that no seed takes are let go before the reader loads.
    std::set<size_t> taken;
    for (const auto& seed : seeds)
      if (const auto first = verified_during_scan(seed.time)) taken.insert(*first);
    scan_windows->drop_bands_except(taken);
  }
  std::atomic<size_t> reused{0};
  std::vector<EventCandidate> verified;
  const double seed_count = static_cast<double>(std::max<size_t>(1, seeds.size()));
  {
    SeedVerifier verifier(
        seeds,
        [&](size_t i) {
          SeedOutcome out;
          if (const auto shared = verified_during_scan(seeds[i].time)) {
            out.scan_window = shared;
            out.window_decoded = true;
            reused.fetch_add(1);
            return out;
          }
          out.accepted = _verify_seed(source_path, seeds[i].time, duration, probe.width, probe.height,
                                      audio.curve, *session, cancel_event, environment, &out.window_decoded,
                                      &readers);
          return out;
        },
        cancel_event);
    for (size_t i = 0; i < seeds.size(); ++i) {
      if (cancel_event.is_set()) break;
      SeedOutcome out = verifier.take(i);
      // The lines of the windows taken from the scan are read here, on one thread: reading on
      // each verification thread would leave each thread's heap holding a recogniser's buffers.
      if (out.scan_window) out.accepted = *scan_windows->result(*out.scan_window);
      for (auto& c : out.accepted) verified.push_back(std::move(c));
      if (out.window_decoded) {
        core::report(progress, 0.58 + 0.38 * static_cast<double>(i + 1) / seed_count,
                     "Verifying temporal BGMI events");
      }
    }
  }
  session.reset();
  if (scan_windows) {
    core::log::debug(std::to_string(reused.load()) + " of " + std::to_string(seeds.size()) +
                     " seed windows taken from the coarse scan's frames (" +
                     std::to_string(scan_windows->verified()) + " verified during the scan; frame timeline " +
                     (timeline.usable ? "usable" : "unusable") + ").");
  }

  if (const std::string why = readers.failure(); !why.empty()) {
    core::log::warning("Kill-feed text reading is off: " + why);
    core::report(progress, 0.97, "Verifying temporal BGMI events",
                 "Kill-feed text could not be read (" + why + "); every candidate is kept.");
  }
  const auto merged = _merge_candidates(verified);
  size_t read = 0;
  for (const auto& c : merged)
    if (c.feed) ++read;
  auto [candidates, others] = _split_by_owner(merged, player_name);
  size_t strong = 0;
  for (const auto& c : candidates)
    if (c.score >= STRONG_SCORE) ++strong;
  core::report(progress, 0.98, "Ranking visual event candidates",
               "Found " + std::to_string(merged.size()) + " unique visual knock/elimination candidates; kill-feed text read on " +
                   std::to_string(read) + "; " + std::to_string(others.size()) + " other players' kills kept apart; " +
                   std::to_string(strong) + " of the rest are at or above 80%.");

  AnalysisResult result;
  result.duration = core::round_half_even(duration, 3);
  result.fps = core::round_half_even(probe.fps, 3);
  result.width = probe.width;
  result.height = probe.height;
  result.candidates = std::move(candidates);
  result.others = std::move(others);
  result.audio_peaks = std::move(audio.peaks);
  result.stats.coarse_windows = static_cast<std::int64_t>(std::ceil(duration / COARSE_STEP_SECONDS));
  result.stats.model_candidates = seeds.size();
  result.stats.verified_candidates = result.candidates.size();
  result.stats.strong_candidates = strong;
  result.stats.others = result.others->size();
  result.non_gameplay = std::move(screens);
  return result.to_json();
}

}  // namespace trovik::bgmi
