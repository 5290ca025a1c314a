#include "app/jobs/saved_result.hpp"

#include <unordered_set>

#include "app/core/base64.hpp"
#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/numbers.hpp"
#include "app/core/text.hpp"
#include "app/jobs/job.hpp"
#include "app/jobs/refusals.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"

namespace trovik::jobs {

bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

std::string id_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return core::format_real(v.get<double>());
  return core::dump_compact(v);
}

double number_or_zero(const Json& object, const char* key) {
  if (!object.is_object()) return 0.0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

size_t candidate_count(const Json& result) {
  if (!result.is_object()) return 0;
  auto c = result.find("candidates");
  return c != result.end() && c->is_array() ? c->size() : 0;
}

const Json* find_candidate(const Json& result, const std::string& candidate_id) {
  if (!result.is_object()) return nullptr;
  // Other players' kills are shown (and previewed) too, folded below the player's own.
  for (const char* list : {"candidates", "others"}) {
    auto entries = result.find(list);
    if (entries == result.end() || !entries->is_array()) continue;
    for (const auto& c : *entries) {
      if (c.is_object() && c.contains("id") && id_text(c["id"]) == candidate_id) return &c;
    }
  }
  return nullptr;
}

void check_saved_result(const Json& result, SavedIds ids) {
  using core::Refusal;
  auto duration = result.find("duration");
  if (duration == result.end() || !duration->is_number() || !(duration->get<double>() > 0.0)) {
    throw Refusal(refusals::SAVED_NO_DURATION);
  }
  const auto well_formed_list = [](const Json& list) {
    if (!list.is_array()) return false;
    for (const auto& c : list) {
      if (!c.is_object()) return false;
      auto id = c.find("id");
      auto time = c.find("time");
      if (id == c.end() || !json_truthy(*id) || time == c.end() || !time->is_number()) return false;
      auto feed = c.find("feed");
      if (feed != c.end() && !feed->is_null() && !feed->is_object()) return false;
      auto group = c.find("group");
      if (group != c.end() && !group->is_null() && !group->is_string()) return false;
    }
    return true;
  };
  auto candidates = result.find("candidates");
  auto others = result.find("others");
  if (candidates == result.end() || !well_formed_list(*candidates) ||
      (others != result.end() && !well_formed_list(*others))) {
    throw Refusal(refusals::SAVED_MALFORMED);
  }
  const size_t kept_apart = others != result.end() ? others->size() : 0;
  if (candidates->size() + kept_apart > MAX_RESTORED_CANDIDATES) throw Refusal(refusals::SAVED_TOO_MANY);
  if (ids == SavedIds::AsWritten) return;
  // Ids as the routes compare them (an id 3 and an id "3" are the same candidate).
  std::unordered_set<std::string> seen;
  for (const Json* list : {&*candidates, others != result.end() ? &*others : nullptr}) {
    if (!list) continue;
    for (const auto& c : *list) {
      std::string id = id_text(c.at("id"));
      // Named in the message as far as a person reads it: an id may be megabytes long.
      if (!seen.insert(id).second) {
        throw Refusal(refusals::SAVED_DUPLICATE_ID, {{"id", core::first_chars(core::utf8_sanitize(id), 100)}});
      }
    }
  }
}

void write_job_file(const std::filesystem::path& work_dir, const std::string& filename, const std::string& ign,
                    const Json& result, const std::string& source_path, double created_at) {
  Json doc = bgmi::analysis_file_document(filename, ign, result);
  doc["source_path"] = source_path;
  if (!core::is_valid_utf8(source_path)) doc["source_path_bytes"] = core::base64_encode(source_path);
  doc["created_at"] = created_at;
  core::write_file_atomic(work_dir / JOB_FILE, core::write_document(doc));
}

std::string job_file_source_path(const Json& doc) {
  if (auto bytes = doc.find("source_path_bytes"); bytes != doc.end() && bytes->is_string()) {
    if (auto decoded = core::base64_decode(bytes->get_ref<const std::string&>())) return *decoded;
  }
  auto named = doc.find("source_path");
  return named != doc.end() && named->is_string() ? named->get<std::string>() : std::string();
}

}  // namespace trovik::jobs
