#pragma once
// The job service's shared state, for its own files and its tests.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/jobs/frame_workers.hpp"
#include "app/jobs/job_directory.hpp"
#include "app/jobs/job_service.hpp"

namespace trovik::jobs {

// Worker threads hold it by shared pointer, so it outlives the service object while they run.
struct JobService::State : std::enable_shared_from_this<JobService::State> {
  Settings settings;
  Engines engines;

  // The registry. Held only for short reads and changes, never while a worker or a child runs.
  std::mutex mutex;
  std::map<std::string, HighlightJob> jobs;
  // Jobs waiting for an analysis slot, in order, and the number of analyses running.
  std::deque<std::string> line;
  std::size_t running = 0;

  // Renders waiting for a render slot ({job id, montage id}, in order), the number running, and
  // the waiters' wake-up when a slot frees or a wait is cancelled.
  std::deque<std::pair<std::string, std::string>> render_line;
  std::size_t renders_running = 0;
  std::condition_variable render_turn;
  // Takes a render slot now when one is free and nobody waits; otherwise puts the render in line
  // and returns its place (1 first). The caller holds the mutex.
  std::size_t take_render_slot(const std::string& job_id, const std::string& montage_id);
  // Hands the slot to the first render in line, or frees it.
  void release_render_slot();
  // Shows every waiting render its current place; the caller holds the mutex.
  void renumber_render_line();

  // Uploads still arriving: the process ends without destructors, so shutdown removes them.
  std::mutex uploads_mutex;
  std::set<Upload*> uploads;

  // The job, or core::Refusal(JOB_NOT_FOUND); the caller holds the mutex.
  HighlightJob& job(const std::string& job_id);
  // The job or nullptr; the caller holds the mutex.
  HighlightJob* find(const std::string& job_id);
  void log_job(const std::string& job_id, const std::string& message);

  // A queued job with its first log line; registered by register_job.
  HighlightJob new_job(const std::string& job_id, std::shared_ptr<JobDirectory> directory,
                       const std::string& source_path, SourceKind kind, const std::string& player_name,
                       const std::string& filename, const std::string& initial_log);
  // Registers a queued job and schedules its analysis; returns its id.
  std::string register_job(HighlightJob job);
  // Starts the job's worker when a slot is free; otherwise puts it in line, says so (with its
  // place) in its log and on the console, and shows its place as phase.
  void schedule(const std::string& job_id);
  void launch(const std::string& job_id);
  void release_slot();
  // Shows every waiting job its current place; the caller holds the mutex.
  void renumber_line();
  // Takes a waiting job out of the line and ends it "cancelled"; false when it was not waiting.
  // The caller holds the mutex.
  bool cancel_waiting(HighlightJob& job);

  void run_analysis(const std::string& job_id);
  // Waits for a render slot when the render is queued, then renders.
  void run_render(const std::string& job_id, const std::string& montage_id,
                  const std::vector<std::pair<double, double>>& clips, const std::string& output_path,
                  const montage::MontageSettings& render_settings);
  void make_frame(const std::string& job_id, double time_value, const std::string& file_name, const FrameDone& done);
  // The offset-0 frames of the result's candidates, in time order, into the job's frame cache.
  void make_card_frames(const std::string& job_id, const std::string& source_path, const std::string& work_dir,
                        const Json& result, const core::CancelEventPtr& cancel);

  // Strips waiting for a worker, by job: a strip of another candidate answers the older ones.
  struct PendingStrip {
    std::string candidate_id;
    StripDone done;
  };
  std::mutex strips_mutex;
  std::map<std::string, std::map<std::uint64_t, std::shared_ptr<PendingStrip>>> pending_strips;
  std::uint64_t strip_sequence = 0;
  void make_strip(const std::string& job_id, std::uint64_t sequence, const std::vector<double>& times);

  // The engines' progress adapters, bound to a job's record or its render's.
  core::ProgressCallback analysis_progress(const std::string& job_id);
  core::ProgressCallback render_progress(const std::string& job_id);

  // Declared last, so destroyed first: its threads are joined while the rest still stands.
  FrameWorkers frame_workers;
};

}  // namespace trovik::jobs
