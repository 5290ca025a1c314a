/*
 * Serves a job's montages from two sources: the registry knows the latest render, also while it is
 * unfinished, and the job's directory holds the finished ones. Each method first enters the
 * registry to test the state, take a hold on the directory and copy its path, and reads the disk
 * after that callback has returned. The hold must be taken inside the callback, while the job is
 * known to exist. remove enters the registry a second time to bring the job in line with the disk.
 */
#include "app/jobs/montage_store.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/jobs/montages.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/writing.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;
using core::Refusal;

MontageStore::MontageStore(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

FileToSend MontageStore::latest_file(const std::string& job_id) {
  // Declared outside the callback so that it lasts until the method returns, which covers reading
  // the record and opening the file.
  std::optional<DirectoryHold> hold;
  fs::path work_dir;
  std::string montage_id;
  registry_->with_found(job_id, [&](HighlightJob* job) {
    if (!job || !job->render) throw Refusal(refusals::MONTAGE_NOT_FOUND);
    const MontageRender& render = *job->render;
    // Any status other than Done is answered as pending.
    if (render.status != JobStatus::Done) throw Refusal(refusals::MONTAGE_PENDING);
    hold.emplace(job->directory_users);
    work_dir = job->work_dir;
    montage_id = render.id;
  });
  // What is sent is the file the montage's record describes, opened and checked now.
  auto record = read_montage_record(work_dir, montage_id);
  // The job knows this montage as done, so a missing record or file is answered as gone, where
  // file() says not found.
  if (!record) throw Refusal(refusals::MONTAGE_GONE);
  auto open = open_montage_file(work_dir, *record);
  if (!open) throw Refusal(refusals::MONTAGE_GONE);
  return {montage_directory(work_dir, montage_id) / record->filename, record->filename, std::move(open)};
}

Json MontageStore::list(const std::string& job_id) {
  std::optional<DirectoryHold> hold;
  fs::path work_dir;
  Json current = nullptr;
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    hold.emplace(job.directory_users);
    work_dir = job.work_dir;
    // A finished render is skipped here because its record on disk already lists it; it would
    // appear twice otherwise.
    if (job.render && job.render->status != JobStatus::Done) {
      const MontageRender& r = *job.render;
      // Has the same keys as MontageRecord::view, with zeros and null for what is not known before
      // the end, so a reader can treat all entries alike.
      current = Json{{"montage_id", r.id},     {"title", r.title},   {"filename", r.filename},
                     {"settings", r.settings}, {"status", status_name(r.status)}, {"size", 0},
                     {"length", 0.0},          {"created_at", r.created_at},      {"finished_at", nullptr}};
    }
  });
  Json list = Json::array();
  if (!current.is_null()) list.push_back(std::move(current));
  for (const MontageRecord& record : read_montage_records(work_dir)) list.push_back(record.view());
  return Json{{"montages", std::move(list)}};
}

FileToSend MontageStore::file(const std::string& job_id, const std::string& montage_id) {
  std::optional<DirectoryHold> hold;
  fs::path work_dir;
  registry_->with_found(job_id, [&](HighlightJob* job) {
    if (!job) throw Refusal(refusals::MONTAGE_NOT_FOUND);
    // Only the render with this id is refused as pending; an older montage can be fetched while a
    // new one renders. A malformed id gets as far as read_montage_record, which returns no value
    // for it.
    if (job->render && job->render->id == montage_id && job->render->status != JobStatus::Done) {
      throw Refusal(refusals::MONTAGE_PENDING);
    }
    hold.emplace(job->directory_users);
    work_dir = job->work_dir;
  });
  auto record = read_montage_record(work_dir, montage_id);
  if (!record) throw Refusal(refusals::MONTAGE_NOT_FOUND);
  auto open = open_montage_file(work_dir, *record);
  if (!open) throw Refusal(refusals::MONTAGE_NOT_FOUND);
  return {montage_directory(work_dir, montage_id) / record->filename, record->filename, std::move(open)};
}

void MontageStore::remove(const std::string& job_id, const std::string& montage_id) {
  std::optional<DirectoryHold> hold;
  fs::path work_dir;
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    // Only a running render blocks its deletion; one that has stopped can be removed whatever its
    // outcome.
    if (job.render && job.render->id == montage_id && is_running(job.render->status)) {
      throw Refusal(refusals::MONTAGE_RENDERING);
    }
    hold.emplace(job.directory_users);
    work_dir = job.work_dir;
  });
  const fs::path dir = montage_directory(work_dir, montage_id);
  std::error_code ec;
  // The id is tested before anything is removed. An empty id, for one, would make dir the
  // directory of all the job's montages, and remove_all would delete every one.
  if (!montage_id_valid(montage_id) || !fs::is_directory(dir, ec)) throw Refusal(refusals::MONTAGE_NOT_FOUND);
  writing("the montage's directory", [&] { fs::remove_all(dir); });
  // Read after the deletion, so the deleted montage is no longer among them.
  std::vector<MontageRecord> left = read_montage_records(work_dir);
  // The job can have left the registry since the first callback; there is nothing to update then.
  registry_->with_found(job_id, [&](HighlightJob* job) {
    if (!job) return;
    // The single-render routes follow the latest montage that is still there.
    if (job->render && job->render->id == montage_id) {
      // Cleared first, so that with no montage left the job has no render. The list is newest
      // first: deleting the newest of A and B makes B the render, while deleting B leaves A in
      // place.
      job->render.reset();
      if (!left.empty()) job->render = finished_render(left.front(), work_dir);
    }
    // Set from what the disk holds rather than counted down, so it also corrects an earlier
    // difference.
    job->montage_count = left.size();
  });
  core::log::info("Job " + job_id + " montage " + montage_id + " deleted");
}

}  // namespace trovik::jobs
