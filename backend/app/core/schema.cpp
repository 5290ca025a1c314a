/*
 * Checks JSON values and query parameters against declared fields, building a new document with
 * converted values and defaults, and describes the same fields as JSON Schema. validate_object and
 * validate_query hand each declared field that is present to validate_value, which goes back to
 * validate_object for nested objects and to itself for array items. Failed checks are not thrown:
 * they are appended to the shared errors array with their path, and null stands in for the value,
 * so one pass can report several. Callers therefore have to look at errors before they use the
 * result.
 */
#include "app/core/schema.hpp"

#include <cmath>
#include <cstdlib>

#include "app/core/numbers.hpp"
#include "app/core/text.hpp"

namespace trovik::core {
namespace {

std::string bound_text(double v) { return format_g(v); }

// Extends a copy, so that sibling fields and items can all start from the same parent path:
// ["body", "clips"] and 2 give ["body", "clips", 2].
Json append_loc(const Json& loc, const Json& key) {
  Json out = loc;
  out.push_back(key);
  return out;
}

std::optional<double> parse_number_text(const std::string& s) {
  std::string t = trim(s);
  // Needed before strtod: on an empty text it consumes nothing, end equals the start, and the test
  // below would accept the text as 0.
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The number must reach the end of the trimmed text, so " 12 " is read as 12 and "12px" is
  // refused.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// Three choices a, b and c read "'a', 'b' or 'c'": the last one is joined with "or", the earlier
// ones with commas.
std::string choices_text(const std::vector<std::string>& choices) {
  std::string out;
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += (i + 1 == choices.size()) ? " or " : ", ";
    out += "'" + choices[i] + "'";
  }
  return out;
}

// Reports only the first bound that is broken. The tests are negated instead of reversed because
// every ordered comparison with NaN is false: written this way, NaN fails a declared bound.
bool check_number_bounds(const Field& f, double v, const Json& loc, Json& errors) {
  if (f.ge && !(v >= *f.ge)) {
    errors.push_back(validation_error(loc, "greater_than_equal",
                                      "Input should be greater than or equal to " + bound_text(*f.ge)));
    return false;
  }
  if (f.gt && !(v > *f.gt)) {
    errors.push_back(validation_error(loc, "greater_than", "Input should be greater than " + bound_text(*f.gt)));
    return false;
  }
  if (f.le && !(v <= *f.le)) {
    errors.push_back(
        validation_error(loc, "less_than_equal", "Input should be less than or equal to " + bound_text(*f.le)));
    return false;
  }
  return true;
}

// from_text: the value is a query parameter's text, which is parsed as the declared number. A
// JSON body says what its values are, so a string there is never a number.
Json validate_value(const Json& value, const Field& f, const Json& loc, Json& errors, bool from_text) {
  // Comes before the checks by kind, which would refuse null for a typed field. The null returned
  // here looks the same as the one returned on failure; only errors tells them apart.
  if (value.is_null() && f.nullable) return nullptr;
  switch (f.kind) {
    case Kind::Any: return value;
    case Kind::String: {
      if (!value.is_string()) {
        errors.push_back(validation_error(loc, "string_type", "Input should be a valid string"));
        return nullptr;
      }
      const auto& s = value.get_ref<const std::string&>();
      size_t n = core::char_count(s);
      if (f.min_length && n < *f.min_length) {
        errors.push_back(validation_error(loc, "string_too_short",
                                          "String should have at least " + std::to_string(*f.min_length) +
                                              (*f.min_length == 1 ? " character" : " characters")));
        return nullptr;
      }
      if (f.max_length && n > *f.max_length) {
        errors.push_back(validation_error(loc, "string_too_long",
                                          "String should have at most " + std::to_string(*f.max_length) +
                                              (*f.max_length == 1 ? " character" : " characters")));
        return nullptr;
      }
      // Choices are compared exactly, letter case included.
      if (!f.choices.empty()) {
        bool ok = false;
        for (const auto& c : f.choices) ok = ok || c == s;
        if (!ok) {
          errors.push_back(validation_error(loc, "literal_error", "Input should be " + choices_text(f.choices)));
          return nullptr;
        }
      }
      return value;
    }
    case Kind::Number: {
      double v;
      if (value.is_number()) {
        v = value.get<double>();
      } else if (value.is_string() && from_text) {
        auto parsed = parse_number_text(value.get_ref<const std::string&>());
        if (!parsed) {
          errors.push_back(validation_error(loc, "float_parsing",
                                            "Input should be a valid number, unable to parse string as a number"));
          return nullptr;
        }
        v = *parsed;
      } else {
        errors.push_back(validation_error(loc, "float_type", "Input should be a valid number"));
        return nullptr;
      }
      if (!check_number_bounds(f, v, loc, errors)) return nullptr;
      // The result is stored as a real even when the input was an integer: 5 becomes 5.0.
      return v;
    }
    case Kind::Integer: {
      double v;
      // A JSON integer is returned as it came, so a large one keeps all its digits; only the
      // comparison with the bounds goes through a double.
      if (value.is_number_integer()) {
        if (!check_number_bounds(f, value.get<double>(), loc, errors)) return nullptr;
        return value;
      }
      if (value.is_number_float()) {
        v = value.get<double>();
      } else if (value.is_string() && from_text) {
        auto parsed = parse_number_text(value.get_ref<const std::string&>());
        if (!parsed) {
          errors.push_back(validation_error(loc, "int_parsing",
                                            "Input should be a valid integer, unable to parse string as an integer"));
          return nullptr;
        }
        v = *parsed;
      } else {
        errors.push_back(validation_error(loc, "int_type", "Input should be a valid integer"));
        return nullptr;
      }
      // 3.0 passes and becomes 3, while 3.5 is refused. The limit of 9.0e15 lies just under 2^53
      // (about 9.007e15), up to which a double holds every whole number exactly, and it keeps the
      // cast to int64 below within range.
      if (!std::isfinite(v) || std::trunc(v) != v || std::fabs(v) > 9.0e15) {
        errors.push_back(validation_error(loc, "int_from_float",
                                          "Input should be a valid integer, got a number with a fractional part"));
        return nullptr;
      }
      if (!check_number_bounds(f, v, loc, errors)) return nullptr;
      return static_cast<std::int64_t>(v);
    }
    case Kind::Boolean: {
      if (value.is_boolean()) return value;
      if (value.is_number_integer() && (value.get<std::int64_t>() == 0 || value.get<std::int64_t>() == 1))
        return value.get<std::int64_t>() == 1;
      // Unlike numbers, these words are taken from a JSON body as well as from a query, in any
      // letter case: "Yes" gives true.
      if (value.is_string() || from_text) {
        std::string s = value.is_string() ? core::to_lower_ascii(value.get<std::string>()) : "";
        if (s == "true" || s == "1" || s == "yes" || s == "on") return true;
        if (s == "false" || s == "0" || s == "no" || s == "off") return false;
      }
      errors.push_back(validation_error(loc, "bool_type", "Input should be a valid boolean"));
      return nullptr;
    }
    case Kind::Object: {
      if (!value.is_object()) {
        errors.push_back(validation_error(loc, "model_type", "Input should be a valid dictionary or object"));
        return nullptr;
      }
      // Without a nested schema the object passes whole, with all its keys.
      if (!f.object) return value;
      return validate_object(value, *f.object, loc, errors);
    }
    case Kind::Array: {
      if (!value.is_array()) {
        errors.push_back(validation_error(loc, "list_type", "Input should be a valid list"));
        return nullptr;
      }
      // The length is settled before the items are looked at, so a list of the wrong length gives
      // one error and none for its items.
      size_t n = value.size();
      if (f.min_length && n < *f.min_length) {
        errors.push_back(validation_error(loc, "too_short",
                                          "List should have at least " + std::to_string(*f.min_length) +
                                              (*f.min_length == 1 ? " item" : " items") +
                                              " after validation, not " + std::to_string(n)));
        return nullptr;
      }
      if (f.max_length && n > *f.max_length) {
        errors.push_back(validation_error(loc, "too_long",
                                          "List should have at most " + std::to_string(*f.max_length) +
                                              (*f.max_length == 1 ? " item" : " items") +
                                              " after validation, not " + std::to_string(n)));
        return nullptr;
      }
      Json out = Json::array();
      for (size_t i = 0; i < n; ++i) {
        // A refused item still leaves a null in its place, so positions in the result match those
        // in the input and in the error paths.
        if (f.items) out.push_back(validate_value(value[i], *f.items, append_loc(loc, i), errors, false));
        else out.push_back(value[i]);
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace

Json validation_error(const Json& loc, const std::string& type, const std::string& msg) {
  Json e = Json::object();
  e["type"] = type;
  e["loc"] = loc;
  e["msg"] = msg;
  return e;
}

// The factories set only the name and the kind (plus the nested rules for objects and arrays);
// bounds, choices, defaults and flags are for the caller to set on the returned Field.
Field Field::string(std::string name) { Field f; f.name = std::move(name); f.kind = Kind::String; return f; }
Field Field::number(std::string name) { Field f; f.name = std::move(name); f.kind = Kind::Number; return f; }
Field Field::integer(std::string name) { Field f; f.name = std::move(name); f.kind = Kind::Integer; return f; }
Field Field::boolean(std::string name) { Field f; f.name = std::move(name); f.kind = Kind::Boolean; return f; }
Field Field::any_object(std::string name) { Field f; f.name = std::move(name); f.kind = Kind::Object; return f; }
Field Field::object_of(std::string name, std::shared_ptr<const Schema> schema) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::Object;
  f.object = std::move(schema);
  return f;
}
Field Field::array_of(std::string name, Field item) {
  Field f;
  f.name = std::move(name);
  f.kind = Kind::Array;
  // The item's rules are moved into a shared constant here, so they must be complete before the
  // call.
  f.items = std::make_shared<const Field>(std::move(item));
  return f;
}

Json validate_object(const Json& input, const Schema& schema, const Json& loc, Json& errors) {
  Json out = Json::object();
  // Only declared fields are looked up: unknown keys of the input raise no error and do not reach
  // the result, whose keys follow the schema's order.
  for (const auto& f : schema.fields) {
    Json field_loc = append_loc(loc, f.name);
    auto it = input.find(f.name);
    // find also gives end() when the input is not an object, which would read as an object without
    // fields; validate_value refuses such input before it calls this.
    if (it == input.end()) {
      if (f.required) {
        errors.push_back(validation_error(field_loc, "missing", "Field required"));
      } else {
        // The default is copied without being checked against the field's own rules. A missing
        // required field, by contrast, gets no key in the result.
        out[f.name] = f.has_default ? f.default_value : Json(nullptr);
      }
      continue;
    }
    out[f.name] = validate_value(*it, f, field_loc, errors, false);
  }
  return out;
}

Json validate_query(const std::map<std::string, std::string>& params, const Schema& schema, Json& errors) {
  Json out = Json::object();
  for (const auto& f : schema.fields) {
    Json field_loc = Json::array({"query", f.name});
    auto it = params.find(f.name);
    if (it == params.end()) {
      if (f.required) errors.push_back(validation_error(field_loc, "missing", "Field required"));
      else out[f.name] = f.has_default ? f.default_value : Json(nullptr);
      continue;
    }
    // The parameter is wrapped as a JSON string and from_text is set, so "12" satisfies a Number
    // field and is stored as 12.0. Object and Array fields refuse any parameter, since its value
    // is a string.
    out[f.name] = validate_value(Json(it->second), f, field_loc, errors, true);
  }
  return out;
}

Json json_schema(const Field& f) {
  Json s = Json::object();
  switch (f.kind) {
    case Kind::String: s["type"] = "string"; break;
    case Kind::Number: s["type"] = "number"; break;
    case Kind::Integer: s["type"] = "integer"; break;
    case Kind::Boolean: s["type"] = "boolean"; break;
    case Kind::Object:
      // Replaces s as a whole, so the field's default and description, added further down, land on
      // the nested schema and override its own entries of those names.
      if (f.object) s = json_schema(*f.object);
      else s["type"] = "object";
      break;
    case Kind::Array:
      s["type"] = "array";
      if (f.items) s["items"] = json_schema(*f.items);
      break;
    // The schema stays without a type, which in JSON Schema accepts any value.
    case Kind::Any: break;
  }
  if (f.kind == Kind::String) {
    if (f.min_length) s["minLength"] = *f.min_length;
    if (f.max_length) s["maxLength"] = *f.max_length;
    if (!f.choices.empty()) s["enum"] = f.choices;
  }
  if (f.kind == Kind::Array) {
    if (f.min_length) s["minItems"] = *f.min_length;
    if (f.max_length) s["maxItems"] = *f.max_length;
  }
  if (f.ge) s["minimum"] = *f.ge;
  if (f.gt) s["exclusiveMinimum"] = *f.gt;
  if (f.le) s["maximum"] = *f.le;
  if (f.has_default) s["default"] = f.default_value;
  if (!f.description.empty()) s["description"] = f.description;
  // A nullable field becomes a choice between its schema and null. The default is repeated beside
  // anyOf, since the copy within s belongs to the first alternative only.
  if (f.nullable) {
    Json any = Json::object();
    any["anyOf"] = Json::array({s, Json{{"type", "null"}}});
    if (f.has_default) any["default"] = f.default_value;
    return any;
  }
  return s;
}

Json json_schema(const Schema& schema) {
  Json s = Json::object();
  if (!schema.name.empty()) s["title"] = schema.name;
  s["type"] = "object";
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& f : schema.fields) {
    props[f.name] = json_schema(f);
    if (f.required) required.push_back(f.name);
  }
  s["properties"] = props;
  if (!required.empty()) s["required"] = required;
  // Annotations are written last, so one named "title" or "required" replaces the entry made
  // above.
  for (const auto& [key, value] : schema.annotations.items()) s[key] = value;
  return s;
}

}  // namespace trovik::core
