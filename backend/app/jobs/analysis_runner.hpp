#pragma once
// One analysis from start to end, on the job's thread: the engine, the cards' preview frames,
// analysis.json, and the job's record as it goes (progress, phase, log, outcome).
#include <filesystem>
#include <memory>
#include <string>

#include "app/core/cancel.hpp"
#include "app/core/progress.hpp"
#include "app/jobs/job_service.hpp"
#include "app/jobs/registry.hpp"

namespace trovik::jobs {

class AnalysisRunner {
 public:
  AnalysisRunner(std::shared_ptr<Registry> registry, Engines::Analyze analyze, Engines::Frames frames,
                 std::filesystem::path model_path);
  // Runs the job's analysis; every outcome is recorded on the job, nothing is thrown.
  void run(const std::string& job_id);

 private:
  // The engine's progress adapter, bound to the job's record.
  core::ProgressCallback progress(const std::string& job_id);
  // The offset-0 frames of the result's candidates, in time order, into the job's frame cache.
  void make_card_frames(const std::string& job_id, const std::string& source_path, const std::string& work_dir,
                        const bgmi::AnalysisResult& result, const core::CancelEventPtr& cancel);
  // Ends the job "cancelled".
  void cancelled(const std::string& job_id, std::chrono::steady_clock::time_point started);

  const std::shared_ptr<Registry> registry_;
  const Engines::Analyze analyze_;
  const Engines::Frames frames_;
  const std::filesystem::path model_path_;
};

}  // namespace trovik::jobs
