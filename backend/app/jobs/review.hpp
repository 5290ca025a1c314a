#pragma once
// A job's review: what the player decided for each moment (keep or reject), the trims, the
// moments added by hand and the montage settings last used. Kept by the service in the job's
// directory, so that every tab and every restart sees the same review; each save names the
// revision it was based on, and a save based on an older one is refused with the current review,
// so no tab ever overwrites what another saved without seeing it.
#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "app/core/errors.hpp"
#include "app/core/json_writer.hpp"

namespace trovik::jobs {

using core::Json;

inline constexpr const char* REVIEW_FILE = "review.json";
// A review of 5000 moments with a decision and a trim each is about 400 KB.
inline constexpr std::uint64_t MAX_REVIEW_BYTES = 2ull * 1024 * 1024;

// The review as saved: {"revision", "review", "updated_at"}.
struct SavedReview {
  std::uint64_t revision = 0;  // 0: nothing saved yet
  Json review = Json::object();
  double updated_at = 0.0;
  Json view() const;
};

// A save based on an older revision than the saved one.
class ReviewConflict : public core::Refusal {
 public:
  explicit ReviewConflict(SavedReview current);
  const SavedReview& current() const noexcept { return current_; }

 private:
  SavedReview current_;
};

// Checks the keys the service knows (throws core::Refusal REVIEW_INVALID naming the key):
// "decisions" maps candidate ids to "keep" or "reject"; "trims" maps candidate ids to
// [start, end] with 0 <= start < end; "added" is an array; "montage" is an object. Other keys are
// kept as sent.
void check_review(const Json& review);

// The saved review of a job directory (revision 0 when there is none; one that cannot be read is
// logged and read as none).
SavedReview read_review(const std::filesystem::path& work_dir);
// Writes revision base + 1 (the caller holds the job's document lock); throws ReviewConflict
// when the saved revision is not `base`, core::Refusal CANNOT_WRITE when the file cannot be
// written.
SavedReview write_review(const std::filesystem::path& work_dir, std::uint64_t base, const Json& review);

}  // namespace trovik::jobs
