#pragma once
// Preview stills and strips of finished jobs, made on the frame workers. Each holds the job's
// directory while it reads the source and writes the cache, so a delete waits for it.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/jobs/frame_workers.hpp"
#include "app/jobs/job_service.hpp"
#include "app/jobs/registry.hpp"

namespace trovik::jobs {

// The cache's file name of the still at a time ("frame-0000012340.jpg": milliseconds).
std::string frame_file_name(double time_value);
// A candidate's time plus offset, kept within the video (0 to 0.05 s before its end).
double frame_time(const bgmi::AnalysisResult& result, const bgmi::EventCandidate& candidate, double offset);

class Previews {
 public:
  Previews(std::shared_ptr<Registry> registry, Engines::Frames frames, Engines::Strip strip);

  // See JobService::frame and JobService::strip.
  void frame(const std::string& job_id, const std::string& candidate_id, double offset, JobService::FrameDone done);
  void strip(const std::string& job_id, const std::string& candidate_id, double from, double to, int count,
             JobService::StripDone done);
  // Drops the queued requests and refuses new ones; running ones stop by their job's cancel event.
  void shutdown();
  // The number of stills or strips being made now.
  std::size_t running();

 private:
  // What a still or strip is made from, read while the job was registered.
  struct Source {
    std::string path;  // the source as the engine opens it
    std::filesystem::path work_dir;
    core::CancelEventPtr cancel;
  };
  // Runs make(source) holding the job's directory: null, or the failure as the routes say it
  // (a job deleted meanwhile is one not found; an engine's error is FRAME_FAILED).
  std::exception_ptr in_job_directory(const std::string& job_id, const std::function<void(const Source&)>& make);
  void make_frame(const std::string& job_id, double time_value, const std::string& file_name,
                  const JobService::FrameDone& done);
  void make_strip(const std::string& job_id, std::uint64_t sequence, const std::vector<double>& times);

  const std::shared_ptr<Registry> registry_;
  const Engines::Frames frames_;
  const Engines::Strip strip_;

  // Strips waiting for a worker, by job: a strip of another candidate answers the older ones.
  struct PendingStrip {
    std::string candidate_id;
    JobService::StripDone done;
  };
  std::mutex strips_mutex_;
  std::map<std::string, std::map<std::uint64_t, std::shared_ptr<PendingStrip>>> pending_strips_;
  std::uint64_t strip_sequence_ = 0;

  // Declared last, so destroyed first: its threads are joined while the rest still stands. The
  // tasks hold this object by plain pointer for that reason.
  FrameWorkers workers_;
};

}  // namespace trovik::jobs
