/*
 * Checks, reads and writes the review kept in a job's directory, using a revision number to detect
 * saves based on stale data. write_review() first calls read_review(), compares revisions, and
 * only then replaces the file with the next one. A mismatch travels back as a ReviewConflict that
 * carries the saved review. check_review() is separate and is not run by write_review(), so a
 * caller has to check a review before saving it.
 */
#include "app/jobs/review.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "app/core/files.hpp"
#include "app/core/json_body.hpp"
#include "app/core/log.hpp"
#include "app/core/source_file.hpp"
#include "app/jobs/job.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::jobs {
namespace fs = std::filesystem;
using core::Refusal;

namespace {

[[noreturn]] void invalid(const std::string& key) { throw Refusal(refusals::REVIEW_INVALID, {{"key", key}}); }

}  // namespace

Json SavedReview::view() const {
  return Json{{"revision", revision}, {"review", review}, {"updated_at", updated_at}};
}

ReviewConflict::ReviewConflict(SavedReview current)
    : Refusal(refusals::REVIEW_CONFLICT, Json{{"current", current.view()}}), current_(std::move(current)) {}

void check_review(const Json& review) {
  if (!review.is_object()) invalid("document");
  if (auto it = review.find("decisions"); it != review.end()) {
    if (!it->is_object()) invalid("decisions");
    for (const auto& [id, decision] : it->items()) {
      if (!decision.is_string() || (decision != "keep" && decision != "reject")) invalid("decision of " + id);
    }
  }
  if (auto it = review.find("trims"); it != review.end()) {
    if (!it->is_object()) invalid("trims");
    for (const auto& [id, trim] : it->items()) {
      // The order matters: the size is tested before indexing and the types before get<double>().
      // [0, 4.5] passes, while [3, 3] is refused because a trim may not be empty.
      if (!trim.is_array() || trim.size() != 2 || !trim[0].is_number() || !trim[1].is_number() ||
          trim[0].get<double>() < 0.0 || trim[0].get<double>() >= trim[1].get<double>()) {
        invalid("trim of " + id);
      }
    }
  }
  if (auto it = review.find("added"); it != review.end() && !it->is_array()) invalid("added");
  if (auto it = review.find("montage"); it != review.end() && !it->is_object()) invalid("montage");
}

SavedReview read_review(const fs::path& work_dir) {
  SavedReview saved;
  const fs::path path = work_dir / REVIEW_FILE;
  try {
    Json doc = core::parse_json_body(core::read_work_file(work_dir, REVIEW_FILE, MAX_REVIEW_BYTES));
    // A missing key reads as null through operator[], so it fails the type test like a wrong value
    // does. A negative or fractional revision is refused too.
    if (!doc.is_object() || !doc["revision"].is_number_unsigned() || !doc["review"].is_object()) {
      throw std::runtime_error("not a review");
    }
    saved.revision = doc["revision"].get<std::uint64_t>();
    saved.review = std::move(doc["review"]);
    if (doc["updated_at"].is_number()) saved.updated_at = doc["updated_at"].get<double>();
  } catch (const core::SourceFileError& e) {
    // No file is the normal state before the first save, so it is not logged.
    if (e.error() != ENOENT) {
      core::log::warning("The review " + path.string() + " cannot be read (" + e.what() + "); it is read as empty");
    }
    // A fresh object, not `saved`, which may already be partly filled.
    return SavedReview{};
  } catch (const std::length_error&) {
    core::log::warning("The review " + path.string() + " cannot be read (larger than 2 MiB); it is read as empty");
    return SavedReview{};
  } catch (const std::exception& e) {
    core::log::warning("The review " + path.string() + " cannot be read (" + e.what() + "); it is read as empty");
    return SavedReview{};
  }
  return saved;
}

SavedReview write_review(const fs::path& work_dir, std::uint64_t base, const Json& review) {
  SavedReview current = read_review(work_dir);
  // With revision 4 saved, a save based on 4 writes 5; a second save also based on 4 is then
  // refused and gets revision 5 back. The first save has to name base 0.
  if (current.revision != base) throw ReviewConflict(std::move(current));
  SavedReview next{base + 1, review, now_seconds()};
  std::string text = core::dump_compact(next.view());
  // Measured on the whole document, the same text read_review() limits, so a review that was
  // accepted is not too large to read back.
  if (text.size() > MAX_REVIEW_BYTES) throw Refusal(refusals::REVIEW_TOO_LARGE);
  try {
    core::write_file_atomic(work_dir / REVIEW_FILE, text);
  } catch (const std::system_error& e) {
    throw refusals::cannot_write(REVIEW_FILE, e.code());
  }
  return next;
}

}  // namespace trovik::jobs
