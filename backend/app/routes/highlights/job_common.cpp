/*
 * Reads loosely typed JSON for the job routes and refuses saved results that the rest of the
 * service could not work with. The readers fall back to a neutral value instead of throwing,
 * whereas check_saved_result() throws at the first rule broken and uses json_truthy() for its id
 * test.
 */
#include "app/routes/highlights/job_common.hpp"

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"

namespace trovik::highlights {

bool json_truthy(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null: return false;
    case core::Json::value_t::boolean: return v.get<bool>();
    case core::Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case core::Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case core::Json::value_t::number_float: return v.get<double>() != 0.0;
    case core::Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case core::Json::value_t::array:
    case core::Json::value_t::object: return !v.empty();
    default: return true;
  }
}

// Booleans become "True" or "False", not JSON's lower-case words. The number 7 and the string "7"
// give the same text, so either matches an id taken from a URL.
std::string id_text(const core::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return core::format_real(v.get<double>());
  return core::dump_compact(v);
}

std::string elapsed_text(std::chrono::steady_clock::time_point start) {
  return core::format_fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1) + " s";
}

double number_or_zero(const core::Json& object, const char* key) {
  if (!object.is_object()) return 0.0;
  auto it = object.find(key);
  // A numeric string such as "12" is not a number here and gives 0.
  if (it == object.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

void check_saved_result(const core::Json& result) {
  auto duration = result.find("duration");
  // Written as "not greater than zero" so that a NaN is refused as well.
  if (duration == result.end() || !duration->is_number() || !(duration->get<double>() > 0.0)) {
    throw core::InvalidInput(422, "The saved analysis has no duration.");
  }
  auto candidates = result.find("candidates");
  bool well_formed = candidates != result.end() && candidates->is_array();
  if (well_formed) {
    for (const auto& c : *candidates) {
      if (!c.is_object()) {
        well_formed = false;
        break;
      }
      auto id = c.find("id");
      auto time = c.find("time");
      // An id of 0 or "" counts as missing.
      if (id == c.end() || !json_truthy(*id) || time == c.end() || !time->is_number()) {
        well_formed = false;
        break;
      }
    }
  }
  // Must come before the size test, which reads through an iterator that is only known to be valid
  // once the list is well formed. 5000 candidates pass, 5001 do not.
  if (!well_formed) throw core::InvalidInput(422, "The saved analysis candidates are malformed.");
  if (candidates->size() > MAX_RESTORED_CANDIDATES) throw core::InvalidInput(422, "The saved analysis has too many candidates.");
}

}  // namespace trovik::highlights
