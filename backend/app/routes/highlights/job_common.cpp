#include "app/routes/highlights/job_common.hpp"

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

std::string id_text(const core::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return core::format_real(v.get<double>());
  return core::dump_compact(v);
}

double number_or_zero(const core::Json& object, const char* key) {
  if (!object.is_object()) return 0.0;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

}  // namespace trovik::highlights
