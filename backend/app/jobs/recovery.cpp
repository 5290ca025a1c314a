// Taking finished jobs back from the work root after a restart.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <optional>
#include <string>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/json_body.hpp"
#include "app/core/log.hpp"
#include "app/core/source_file.hpp"
#include "app/core/text.hpp"
#include "app/jobs/job_directory.hpp"
#include "app/jobs/montages.hpp"
#include "app/jobs/recovery.hpp"
#include "app/jobs/saved_result.hpp"
#include "app/jobs/sources.hpp"
#include "app/jobs/sweep.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;

namespace {

// A job file holds a result of at most MAX_SAVED_RESULT_BYTES and a few short keys.
constexpr std::uintmax_t MAX_JOB_FILE_BYTES = MAX_SAVED_RESULT_BYTES + 64 * 1024;

bool is_job_id(const std::string& name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A lock on the work root directory itself (nothing is written into it), held for the life of
// the process: the work root belongs to this service.
bool claim_work_root(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open on purpose
}

// The job file as a document, or why it cannot be one. Its size and nesting are bounded before
// it is parsed, as a restore's body is: a file nested a hundred thousand deep must not take the
// service down at every start.
std::optional<Json> read_job_file(const fs::path& file, std::string& why) {
  // Opened as a file of the service: a FIFO put in its place never blocks the start, and a link
  // never makes another file a job.
  std::string text;
  try {
    text = core::read_work_file(file.parent_path(), file.filename(), MAX_JOB_FILE_BYTES);
  } catch (const core::SourceFileError& e) {
    why = e.what();
    return std::nullopt;
  } catch (const std::length_error&) {
    why = "larger than " + std::to_string(MAX_JOB_FILE_BYTES / (1024 * 1024)) + " MB";
    return std::nullopt;
  }
  try {
    Json doc = core::parse_json_body(text);
    if (doc.is_object()) return doc;
    why = "not a JSON object";
  } catch (const core::JsonBodyError& e) {
    why = e.what();
  }
  return std::nullopt;
}

// The job's own upload (source.<ext>), for files written before the source was recorded.
std::optional<fs::path> own_upload(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(0, dot) != "source") continue;
    if (allowed_video_extension(core::video_extension(name)) && fs::is_regular_file(it->symlink_status())) {
      return it->path();
    }
  }
  return std::nullopt;
}

double file_time(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return now_seconds();
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string text_or(const Json& doc, const char* key, const std::string& fallback) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A finished job from its directory, or no value (and why) when the file cannot make one.
std::optional<HighlightJob> job_from_directory(const std::string& job_id, const fs::path& dir, std::string& why) {
  auto doc = read_job_file(dir / JOB_FILE, why);
  if (!doc) return std::nullopt;
  auto result = doc->find("result");
  if (result == doc->end() || !result->is_object()) {
    why = "it holds no result";
    return std::nullopt;
  }
  std::optional<bgmi::AnalysisResult> saved;
  try {
    saved = saved_result(*result, SavedIds::AsWritten);
  } catch (const std::exception& e) {
    why = e.what();
    return std::nullopt;
  }
  // The source goes through the same checks as a restore's: a file named in the job file that is
  // not a video on the disk (say /etc/shadow) is never served; an upload's source lies in the
  // job directory, wherever the work root now is.
  std::optional<CheckedSource> source;
  std::string named = job_file_source_path(*doc);
  try {
    source = check_local_source(named);
  } catch (const core::Refusal& e) {
    why = std::string("its source ") + (named.empty() ? "is not named" : "is refused") + ": " + e.what();
    if (auto upload = own_upload(dir)) {
      try {
        source = check_local_source(upload->string());
      } catch (const core::Refusal&) {
      }
    }
  }
  if (!source) return std::nullopt;
  const std::string source_path = source->path.string();
  HighlightJob job;
  job.job_id = job_id;
  job.status = JobStatus::Done;
  job.progress = 1.0;
  job.phase = "Analysis complete";
  job.ign = core::first_chars(text_or(*doc, "ign", ""), 64);
  job.filename = core::first_chars(text_or(*doc, "filename", source->path.filename().string()), 255);
  job.source_path = source_path;
  job.source_identity = source->identity;
  job.source_kind = source->path.parent_path() == dir ? SourceKind::Upload : SourceKind::LocalFile;
  job.work_dir = dir.string();
  auto created = doc->find("created_at");
  job.created_at = created != doc->end() && created->is_number() ? created->get<double>()
                                                                   : file_time(dir / JOB_FILE);
  job.logs.push_back(stamp("Taken back after a restart of the service; no rescan was needed."));
  // Its montages too: the single-render routes serve the latest.
  std::vector<MontageRecord> montages = read_montage_records(dir);
  job.montage_count = montages.size();
  if (!montages.empty()) job.render = finished_render(montages.front(), dir);
  job.set_result(std::move(*saved));
  return job;
}

}  // namespace

RecoveryCount recover_work_root(const fs::path& root, Registry& registry) {
  RecoveryCount count;
  // An empty work root names the working directory: never sweep that.
  if (root.empty()) return count;
  if (!claim_work_root(root)) {
    core::log::warning("Another service is using the work root; its job directories are left alone.");
    return count;
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string job_id = it->path().filename().string();
    std::error_code sec;
    if (!is_job_id(job_id) || !fs::is_directory(it->symlink_status(sec))) continue;
    if (!fs::exists(it->path() / JOB_FILE, sec)) {
      // An analysis that never finished: removed only when this service made the directory and
      // no running service (another one on this work root) still holds it.
      if (auto claim = claim_abandoned(it->path())) {
        core::remove_quietly(it->path());
        ++count.removed;
      } else {
        ++count.left;
      }
      continue;
    }
    // A finished job of a service that still runs (it holds the lock) stays that service's alone:
    // not taken back, and nothing in it swept (its renders may be running).
    auto claim = claim_finished(it->path());
    if (!claim) {
      ++count.left;
      continue;
    }
    sweep_job_directory(it->path());
    std::string why;
    auto job = job_from_directory(job_id, it->path(), why);
    if (!job) {
      core::log::warning("Work root: left " + job_id + " alone: " + core::utf8_sanitize(why));
      ++count.skipped;
      continue;
    }
    job->directory_claim = std::move(claim);
    registry.add(std::move(*job));
    ++count.taken_back;
  }
  if (count.taken_back + count.removed + count.skipped + count.left > 0) {
    core::log::info("Work root: took back " + std::to_string(count.taken_back) + " finished analyses, removed " +
                    std::to_string(count.removed) + " unfinished, left " + std::to_string(count.skipped) +
                    " unreadable and " + std::to_string(count.left) + " held by another service or not ours.");
  }
  return count;
}

}  // namespace trovik::jobs
