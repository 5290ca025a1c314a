#pragma once
// The result of an analysis as a type: what the pipeline found, written as the result document
// (to_json), read back from a saved document with the test a restore makes (from_json), and the
// JSON schema the API description shows for it (result_schemas), all in one place.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json_writer.hpp"
#include "app/services/bgmi_highlights/audio_impacts.hpp"
#include "app/services/bgmi_highlights/coarse_scan.hpp"
#include "app/services/bgmi_highlights/event_verification.hpp"

namespace trovik::bgmi {

// The most candidates and other players' kills, together, that a saved result may hold.
inline constexpr size_t MAX_RESTORED_CANDIDATES = 5000;

// Python-style truth of a JSON value: null, false, 0, "", [] and {} are empty.
bool json_truthy(const core::Json& value);
// An id written as text: a string as is, an integer as its digits, anything else as JSON.
std::string id_text(const core::Json& value);

// Of a candidate as its entry in a result document has it (one made in code is an object whose id
// is its text): whether the entry is an object at all; whether its id names a candidate (an empty
// text, 0, false or null does not); the id as JSON spells it (a text as is, else its JSON: true is
// "true" where id_text says "True"); its time, 0 when the entry has no numeric one.
bool is_object_entry(const EventCandidate& candidate);
bool names_candidate(const EventCandidate& candidate);
std::string id_as_written(const EventCandidate& candidate);
double time_or_zero(const EventCandidate& candidate);

struct AnalysisStats {
  std::int64_t coarse_windows = 0;
  std::size_t model_candidates = 0;
  std::size_t verified_candidates = 0;
  std::size_t strong_candidates = 0;
  std::size_t others = 0;
  core::Json to_json() const;
};

// Why a saved result is not taken back; the job layer says it with its own refusals.
enum class ResultProblem { NoDuration, Malformed, TooMany, DuplicateId };
struct ResultRejected : std::runtime_error {
  ResultRejected(ResultProblem problem, std::string id = {});
  ResultProblem problem;
  std::string id;  // the id found twice (DuplicateId), as far as a person reads it
};

// A job file the service wrote itself is read back AsWritten: older versions could write an id
// twice (a kept kill beside its own copy), and such a job is still the player's work.
enum class SavedIds { Unique, AsWritten };

struct AnalysisResult {
  double duration = 0.0;
  double fps = 0.0;
  int width = 0;
  int height = 0;
  std::vector<EventCandidate> candidates;
  // Other players' kills, kept apart; no value when a saved document has no such list.
  std::optional<std::vector<EventCandidate>> others = std::vector<EventCandidate>{};
  std::vector<AudioPeak> audio_peaks;
  AnalysisStats stats;
  // The menu and lobby stretches the scan saw, so that a default clip can keep out of them; a
  // saved document without them has none (odd entries are skipped).
  std::vector<ScreenStretch> non_gameplay;
  // A result read back: the document as it came, every key kept as it was sent and in its
  // order, its lists (held in candidates and others) left empty in their places. to_json then
  // writes it with its lists taken from candidates and others.
  core::Json document;

  // {duration, fps, width, height, candidates, others, audio_peaks, stats, non_gameplay} for an
  // analysis;
  // the document read back, with today's lists, otherwise.
  core::Json to_json() const;
  // The test of a saved result before it becomes a finished job: a positive duration and at
  // most MAX_RESTORED_CANDIDATES candidates and others together, each an object with a non-empty
  // id and a numeric time, its feed (when there) an object or null and its group a text or
  // null; no id twice across both lists (unless AsWritten). Throws ResultRejected.
  static AnalysisResult from_json(const core::Json& document, SavedIds ids = SavedIds::Unique);
  // A result the service holds, read without the test (an analysis's own document): lists that
  // are not lists are taken as empty, entries as they are.
  static AnalysisResult read(core::Json document);

  // The candidate or other player's kill with this id (as the routes compare ids), or nullptr.
  const EventCandidate* find(const std::string& candidate_id) const;
  // The earliest candidate with an id and a numeric time (the first of equal times), or nullptr.
  const EventCandidate* earliest() const;
  std::size_t listed() const { return candidates.size() + (others ? others->size() : 0); }
  // The moments a player reviews: each candidate, a fight (candidates sharing a group) once.
  std::size_t moment_count() const;
  // The next "manual-NNN" id that no candidate and no other player's kill holds.
  std::string next_manual_id() const;
  // Adds a candidate after every candidate at or before its time.
  void insert_candidate(EventCandidate candidate);
  // Moves another player's kill among the candidates (the stats' count of others follows);
  // no value when no such kill is kept apart.
  std::optional<EventCandidate> keep_other(const std::string& candidate_id);
};

// The schemas of EventCandidate, AnalysisStats, AnalysisResult and SavedResult, for the API
// description, in that order (they refer to CandidateSignals, ModelScores, FeedLine and AudioPeak).
std::vector<std::pair<std::string, core::Json>> result_schemas();

// {"filename", "ign", "result"} in that order.
core::Json analysis_file_document(const std::string& filename, const std::string& ign, const core::Json& result);

}  // namespace trovik::bgmi
