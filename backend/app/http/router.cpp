#include "app/http/router.hpp"

#include <iostream>
#include <stdexcept>

#include "app/core/errors.hpp"
#include "app/http/url.hpp"

namespace trovik::http {
namespace {

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 0;
  if (!path.empty() && path[0] == '/') pos = 1;
  for (;;) {
    size_t slash = path.find('/', pos);
    out.push_back(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

bool path_matches(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& params) {
  if (path.empty() || path[0] != '/') return false;
  auto want = split_path(pattern);
  auto got = split_path(path);
  if (want.size() != got.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
      if (got[i].empty()) return false;
      found[w.substr(1, w.size() - 2)] = got[i];
    } else if (w != got[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

Response not_found() { return Response::detail(404, "Not Found"); }
Response method_not_allowed() { return Response::detail(405, "Method Not Allowed"); }
Response internal_error() { return Response::text(500, "Internal Server Error"); }

void Router::add(Route route) { routes_.push_back(std::move(route)); }

Match Router::match(const std::string& method, const std::string& path,
                    std::map<std::string, std::string>& params) const {
  bool path_seen = false;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> p;
    if (!path_matches(r.path, path, p)) continue;
    path_seen = true;
    if (r.method == method) {
      params = std::move(p);
      return {&r, 200};
    }
  }
  return {nullptr, path_seen ? 405 : 404};
}

Json parse_json_body(const std::string& text, size_t max_depth) {
  // The parser itself does not recurse, but every later walk of the document does: refuse
  // absurd nesting before parsing.
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) throw std::invalid_argument("JSON nested too deeply");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw std::invalid_argument(std::to_string(e.byte > 0 ? e.byte - 1 : 0));
  }
}

std::optional<Response> Router::validate(const Route& route, Request& request, const std::string* raw_body) const {
  Json errors = Json::array();
  request.query = validate_query(parse_query(request.raw_query), route.query_schema, errors);
  if (route.body == BodyKind::Json && route.body_schema) {
    std::string text = raw_body ? *raw_body : std::string();
    if (text.empty()) {
      errors.push_back(validation_error(Json::array({"body"}), "missing", "Field required"));
    } else {
      Json parsed;
      bool ok = true;
      try {
        parsed = parse_json_body(text);
      } catch (const std::invalid_argument& e) {
        ok = false;
        std::string what = e.what();
        bool deep = what.find("deeply") != std::string::npos;
        Json loc = Json::array({"body"});
        if (!deep) loc.push_back(std::stoll(what));
        errors.push_back(validation_error(loc, "json_invalid",
                                          deep ? "JSON nested too deeply" : "JSON decode error"));
      }
      if (ok) {
        if (!parsed.is_object()) {
          errors.push_back(validation_error(Json::array({"body"}), "model_attributes_type",
                                            "Input should be a valid dictionary or object to extract fields from"));
        } else {
          request.body = validate_object(parsed, *route.body_schema, Json::array({"body"}), errors);
        }
      }
    }
  }
  if (errors.empty()) return std::nullopt;
  Json body = Json::object();
  body["detail"] = errors;
  return Response::json(body, 422);
}

Response Router::invoke(const Route& route, Request& request) {
  try {
    return route.handler(request);
  } catch (const core::InvalidInput& e) {
    return Response::detail(e.status(), e.what());
  } catch (const std::exception& e) {
    std::cerr << "ERROR:    " << route.name << " failed: " << e.what() << std::endl;
    return internal_error();
  } catch (...) {
    return internal_error();
  }
}

Json Router::openapi(const std::string& title, const std::string& version) const {
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = Json{{"title", title}, {"version", version}};
  Json paths = Json::object();
  for (const auto& r : routes_) {
    Json op = Json::object();
    if (!r.tags.empty()) op["tags"] = r.tags;
    op["summary"] = r.summary;
    op["operationId"] = r.name;
    Json params = Json::array();
    for (const auto& seg : split_path(r.path)) {
      if (seg.size() >= 2 && seg.front() == '{') {
        params.push_back(Json{{"name", seg.substr(1, seg.size() - 2)},
                              {"in", "path"},
                              {"required", true},
                              {"schema", Json{{"type", "string"}}}});
      }
    }
    for (const auto& f : r.query_schema.fields) {
      params.push_back(Json{{"name", f.name}, {"in", "query"}, {"required", f.required}, {"schema", json_schema(f)}});
    }
    if (!params.empty()) op["parameters"] = params;
    if (r.body == BodyKind::Json && r.body_schema) {
      op["requestBody"] = Json{{"required", true},
                               {"content", Json{{"application/json", Json{{"schema", json_schema(*r.body_schema)}}}}}};
    } else if (r.body == BodyKind::Stream) {
      op["requestBody"] = Json{
          {"required", true},
          {"content", Json{{"application/octet-stream", Json{{"schema", Json{{"type", "string"}, {"format", "binary"}}}}}}}};
    }
    Json responses = Json::object();
    responses["200"] = Json{{"description", "Successful Response"}};
    if (!params.empty() || r.body == BodyKind::Json) responses["422"] = Json{{"description", "Validation Error"}};
    op["responses"] = responses;
    std::string method = r.method;
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    paths[r.path][method] = op;
  }
  doc["paths"] = paths;
  return doc;
}

}  // namespace trovik::http
