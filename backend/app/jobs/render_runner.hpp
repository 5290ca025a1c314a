#pragma once
// Montage renders: at most `limit` at once across all jobs, the rest waiting in line (each sees
// its place as its phase), each on a thread of its own, one at a time per job.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/jobs/job_service.hpp"
#include "app/jobs/registry.hpp"

namespace trovik::jobs {

class RenderRunner : public std::enable_shared_from_this<RenderRunner> {
 public:
  RenderRunner(std::shared_ptr<Registry> registry, Engines::Render render, std::size_t limit,
               std::filesystem::path work_root);

  // See JobService::start_render, render_view and cancel_render. With clip_files the clips are
  // rendered each alone and packed into a zip (clip_export.hpp), a render in all else.
  std::string start(const std::string& job_id, const MontageRequest& request, bool clip_files = false);
  Json view(const std::string& job_id);
  void cancel(const std::string& job_id);

 private:
  using Clips = std::vector<montage::PlanClip>;
  // Waits for a render slot when the render is queued, then renders.
  void run(const std::string& job_id, const std::string& montage_id, const Clips& clips,
           const std::string& output_path, const montage::MontageSettings& render_settings, bool clip_files);
  // Takes a slot now when one is free and nobody waits; otherwise puts the render in line and
  // returns its place (1 first). The caller holds the line's lock.
  std::size_t take_slot(const std::string& job_id, const std::string& montage_id);
  // Hands the slot to the first render in line, or frees it.
  void release_slot();
  // Shows every waiting render its current place; the caller holds both locks.
  void renumber(Registry::Jobs& jobs);
  // Wakes the waiting renders (a slot freed, a wait cancelled); the caller holds the line's lock.
  void wake();
  core::ProgressCallback progress(const std::string& job_id);

  const std::shared_ptr<Registry> registry_;
  const Engines::Render render_;
  const std::size_t limit_;
  const std::filesystem::path work_root_;
  std::mutex mutex_;
  // Renders waiting for a slot ({job id, montage id}, in order) and the number running.
  std::deque<std::pair<std::string, std::string>> line_;
  std::size_t running_ = 0;
  std::condition_variable turn_;
  std::uint64_t turns_ = 0;  // counts wake-ups, so that none is missed between a look and a wait
};

}  // namespace trovik::jobs
