#pragma once
// Declared fields of a JSON object or a query and their validation: types, bounds, choices and
// defaults, with one {"type", "loc", "msg"} entry per failure. The HTTP routes answer such
// failures 422; the command line prints them.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json_writer.hpp"

namespace trovik::core {

enum class Kind { String, Number, Integer, Boolean, Object, Array, Any };

struct Schema;

struct Field {
  std::string name;
  Kind kind = Kind::String;
  bool required = false;
  bool nullable = false;
  bool has_default = false;
  Json default_value;
  std::optional<double> ge, gt, le;
  std::optional<size_t> min_length, max_length;  // characters for strings, items for arrays
  std::vector<std::string> choices;
  std::shared_ptr<const Schema> object;  // declared members of an Object field
  std::shared_ptr<const Field> items;    // element of an Array field
  std::string description;

  // Builders.
  static Field string(std::string name);
  static Field number(std::string name);
  static Field integer(std::string name);
  static Field boolean(std::string name);
  static Field any_object(std::string name);
  static Field object_of(std::string name, std::shared_ptr<const Schema> schema);
  static Field array_of(std::string name, Field item);
  Field& require() { required = true; return *this; }
  Field& optional_value(Json value) { has_default = true; default_value = std::move(value); return *this; }
  Field& allow_null() { nullable = true; return *this; }
  Field& length(size_t min, size_t max) { min_length = min; max_length = max; return *this; }
  Field& range(double low, double high) { ge = low; le = high; return *this; }
  Field& at_least(double low) { ge = low; return *this; }
  Field& above(double low) { gt = low; return *this; }
  Field& one_of(std::vector<std::string> values) { choices = std::move(values); return *this; }
  Field& describe(std::string text) { description = std::move(text); return *this; }
};

struct Schema {
  std::string name;
  std::vector<Field> fields;
  // Further keys of its JSON schema: rules the declaration does not check itself but a client
  // should know ("x-min-seconds").
  Json annotations = Json::object();
};

// Validates a JSON object against a schema; returns the normalised object (declared fields in
// order, defaults filled in, unknown fields dropped). Failures are appended to errors.
Json validate_object(const Json& input, const Schema& schema, const Json& loc, Json& errors);
// Validates query parameters (text values) against a schema.
Json validate_query(const std::map<std::string, std::string>& params, const Schema& schema, Json& errors);
// One error entry.
Json validation_error(const Json& loc, const std::string& type, const std::string& msg);
// The JSON schema of a declared object, for the API description.
Json json_schema(const Schema& schema);
Json json_schema(const Field& field);

}  // namespace trovik::core
