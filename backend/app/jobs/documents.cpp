#include "app/jobs/documents.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/review.hpp"
#include "app/jobs/saved_result.hpp"
#include "app/jobs/writing.hpp"
#include "app/services/bgmi_highlights/signals.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;
using core::Refusal;

namespace {

// The next "manual-NNN" id that no candidate and no other player's kill of a result holds: ids
// are unique across both lists.
std::string next_manual_id(const Json& result) {
  size_t highest = 0;
  for (const char* list : {"candidates", "others"}) {
    auto entries = result.find(list);
    if (entries == result.end() || !entries->is_array()) continue;
    for (const auto& c : *entries) {
      if (!c.is_object() || !c.contains("id") || !c["id"].is_string()) continue;
      const std::string& id = c["id"].get_ref<const std::string&>();
      if (id.rfind("manual-", 0) != 0) continue;
      try {
        highest = std::max(highest, static_cast<size_t>(std::stoul(id.substr(7))));
      } catch (const std::exception&) {
      }
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "manual-%03zu", highest + 1);
  return text;
}

Json manual_candidate(const std::string& id, double time) {
  Json c = Json::object();
  c["time"] = time;
  c["score"] = 0.0;
  c["reason"] = "manual";
  c["evidence_count"] = 0;
  c["signals"] = bgmi::CandidateSignals{}.to_json();
  c["model"] = bgmi::ModelScores{}.to_json();
  c["id"] = id;
  c["feed"] = nullptr;
  c["group"] = nullptr;
  return c;
}

// Puts a candidate into a list kept in time order: after every entry at or before its time.
void insert_in_time_order(Json& list, Json candidate) {
  const double time = candidate.contains("time") && candidate["time"].is_number() ? candidate["time"].get<double>() : 0.0;
  auto pos = std::find_if(list.begin(), list.end(), [&](const Json& c) {
    return c.is_object() && c.contains("time") && c["time"].is_number() && c["time"].get<double>() > time;
  });
  list.insert(pos, std::move(candidate));
}

}  // namespace

JobDocuments::JobDocuments(std::shared_ptr<Registry> registry, Engines::WriteJobFile write_job_file)
    : registry_(std::move(registry)), write_job_file_(std::move(write_job_file)) {}

template <class Change>
Json JobDocuments::change_result(const std::string& job_id, const core::RefusalSpec& not_done, Change&& change) {
  // Holding the directory: a delete that comes meanwhile removes it only after the write.
  std::optional<DirectoryHold> hold;
  std::shared_ptr<std::mutex> document_lock;
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    hold.emplace(job.directory_users);
    document_lock = job.document_lock;
  });
  std::lock_guard<std::mutex> one_change(*document_lock);
  Json result;
  std::string work_dir, filename, ign, source_path;
  double created_at = 0.0;
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    if (job.status != JobStatus::Done) throw Refusal(not_done);
    result = job.result.is_object() ? job.result : Json::object();
    work_dir = job.work_dir;
    filename = job.filename;
    ign = job.ign;
    source_path = job.source_path;
    created_at = job.created_at;
  });
  if (!result.contains("candidates") || !result["candidates"].is_array()) result["candidates"] = Json::array();
  std::string log_line;
  Json answer = change(result, log_line);
  writing("analysis.json", [&] { write_job_file_(work_dir, filename, ign, result, source_path, created_at); });
  registry_->with_found(job_id, [&](HighlightJob* job) {
    if (!job) return;
    job->set_result(std::move(result));
    append_line(job->logs, log_line, JOB_LOG_LINES);
  });
  return answer;
}

template <class Fn>
auto JobDocuments::with_documents(const std::string& job_id, Fn&& fn, const core::RefusalSpec* not_done) {
  std::optional<DirectoryHold> hold;
  std::shared_ptr<std::mutex> document_lock;
  fs::path work_dir;
  registry_->with_job(job_id, [&](const HighlightJob& job) {
    if (not_done && job.status != JobStatus::Done) throw Refusal(*not_done);
    hold.emplace(job.directory_users);
    document_lock = job.document_lock;
    work_dir = job.work_dir;
  });
  std::lock_guard<std::mutex> one_change(*document_lock);
  return fn(work_dir);
}

Json JobDocuments::add_moment(const std::string& job_id, double raw_time) {
  const double time = core::round_half_even(raw_time, 2);
  return change_result(job_id, refusals::MOMENTS_NOT_READY, [&](Json& result, std::string& log_line) {
    double duration = number_or_zero(result, "duration");
    if (duration > 0.0 && time > duration) throw Refusal(refusals::MOMENT_PAST_END);
    Json& candidates = result["candidates"];
    // Counted as a restart counts them, others included: a job past the bound is not taken back.
    const auto others = result.find("others");
    const std::size_t kept_apart = others != result.end() && others->is_array() ? others->size() : 0;
    if (candidates.size() + kept_apart >= MAX_RESTORED_CANDIDATES) throw Refusal(refusals::TOO_MANY_MOMENTS);
    Json candidate = manual_candidate(next_manual_id(result), time);
    insert_in_time_order(candidates, candidate);
    log_line = "Added a moment by hand at " + core::format_real(time) + " s.";
    return candidate;
  });
}

Json JobDocuments::keep_other(const std::string& job_id, const std::string& candidate_id) {
  return change_result(job_id, refusals::OTHER_NOT_FOUND, [&](Json& result, std::string& log_line) {
    auto others = result.find("others");
    if (others == result.end() || !others->is_array()) throw Refusal(refusals::OTHER_NOT_FOUND);
    auto found = std::find_if(others->begin(), others->end(), [&](const Json& c) {
      return c.is_object() && c.contains("id") && id_text(c["id"]) == candidate_id;
    });
    if (found == others->end()) throw Refusal(refusals::OTHER_NOT_FOUND);
    Json candidate = *found;
    others->erase(found);
    insert_in_time_order(result["candidates"], candidate);
    if (auto stats = result.find("stats"); stats != result.end() && stats->is_object() && stats->contains("others")) {
      (*stats)["others"] = others->size();
    }
    log_line = "Kept " + candidate_id + " (another player's kill) among the candidates.";
    return candidate;
  });
}

Json JobDocuments::review(const std::string& job_id) {
  return with_documents(job_id, [](const fs::path& dir) { return read_review(dir).view(); });
}

Json JobDocuments::save_review(const std::string& job_id, std::uint64_t base, const Json& review) {
  check_review(review);
  return with_documents(
      job_id, [&](const fs::path& dir) { return write_review(dir, base, review).view(); },
      &refusals::REVIEW_NOT_READY);
}

}  // namespace trovik::jobs
