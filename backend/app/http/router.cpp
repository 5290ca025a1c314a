#include "app/http/router.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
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
      if (++depth > max_depth) throw JsonBodyError("JSON nested too deeply", std::nullopt);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw JsonBodyError("JSON decode error", e.byte > 0 ? e.byte - 1 : 0);
  } catch (const Json::out_of_range&) {
    // A number beyond the range of a double (1e400).
    throw JsonBodyError("Number out of range", std::nullopt);
  } catch (const Json::exception&) {
    throw JsonBodyError("JSON decode error", std::nullopt);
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
      } catch (const JsonBodyError& e) {
        ok = false;
        Json loc = Json::array({"body"});
        if (e.position) loc.push_back(*e.position);
        errors.push_back(validation_error(loc, "json_invalid", e.what()));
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

namespace {

// The answer to an error a handler threw; called inside a catch block.
Response answer_to_error(const Route& route) {
  try {
    throw;
  } catch (const core::InvalidInput& e) {
    return Response::detail(e.status(), e.what());
  } catch (const std::exception& e) {
    core::log::error(route.name + " failed: " + e.what());
    return internal_error();
  } catch (...) {
    core::log::error(route.name + " failed with an exception of unknown type");
    return internal_error();
  }
}

}  // namespace

Response Router::invoke(const Route& route, Request& request) {
  if (!route.handler && route.deferred) {
    // Only an answer given before the route returns can be returned here.
    auto answer = std::make_shared<std::optional<Response>>();
    invoke_deferred(route, request, [answer](Response r) {
      if (!*answer) *answer = std::move(r);
    });
    return *answer ? std::move(**answer) : internal_error();
  }
  try {
    return route.handler(request);
  } catch (...) {
    return answer_to_error(route);
  }
}

void Router::invoke_deferred(const Route& route, Request& request, const Responder& respond) {
  try {
    route.deferred(request, respond);
  } catch (...) {
    respond(answer_to_error(route));
  }
}

ResponseDoc ResponseDoc::json(int status, std::string description, Json schema) {
  ResponseDoc r;
  r.status = status;
  r.description = std::move(description);
  r.schema = std::move(schema);
  return r;
}

ResponseDoc ResponseDoc::error(int status, std::string description) {
  return json(status, std::move(description), Json{{"$ref", "#/components/schemas/HTTPError"}});
}

ResponseDoc ResponseDoc::file(int status, std::string media_type, std::string description) {
  ResponseDoc r;
  r.status = status;
  r.description = std::move(description);
  r.media_type = std::move(media_type);
  r.schema = Json{{"type", "string"}, {"format", "binary"}};
  return r;
}

ResponseDoc& ResponseDoc::header(std::string name, std::string description) {
  headers.emplace_back(std::move(name), std::move(description));
  return *this;
}

void Router::add_schema(const std::string& name, Json schema) { schemas_[name] = std::move(schema); }

namespace {

Json schema_ref(const std::string& name) { return Json{{"$ref", "#/components/schemas/" + name}}; }

// Adds an answer (description, content by media type, headers) to an operation, merging it with
// an answer already there for the same status.
void merge_response(Json& responses, int status, const Json& answer) {
  Json& out = responses[std::to_string(status)];
  if (!out.is_object() || out.contains("$ref")) out = Json::object();
  std::string text = out.value("description", std::string());
  std::string more = answer.value("description", std::string());
  out["description"] = text.empty() ? more : text + "\n\n" + more;
  if (auto content = answer.find("content"); content != answer.end()) {
    for (const auto& [media, body] : content->items()) {
      Json& slot = out["content"][media];
      if (slot.contains("schema") && slot["schema"] != body["schema"]) {
        slot["schema"] = Json{{"anyOf", Json::array({slot["schema"], body["schema"]})}};
      } else {
        slot["schema"] = body["schema"];
      }
    }
  }
  if (auto headers = answer.find("headers"); headers != answer.end()) {
    for (const auto& [name, header] : headers->items()) out["headers"][name] = header;
  }
}

Json response_object(const ResponseDoc& doc) {
  Json out = Json{{"description", doc.description}};
  if (!doc.media_type.empty()) out["content"][doc.media_type] = Json{{"schema", doc.schema}};
  for (const auto& [name, description] : doc.headers) {
    out["headers"][name] = Json{{"description", description}, {"schema", Json{{"type", "string"}}}};
  }
  return out;
}

// Answers the request layers give before or around a handler, shared by every operation that
// can receive them (components/responses).
Json layer_responses() {
  Json error = schema_ref("HTTPError");
  Json text = Json{{"type", "string"}};
  return Json{
      {"BadRequest",
       {{"description",
         "The request is malformed: a bad request line, header or chunked body (text \"Bad Request\" or a "
         "detail), or a Content-Length that is not a number: \"The upload has an invalid content length.\""},
        {"content", {{"application/json", {{"schema", error}}}, {"text/plain", {{"schema", text}}}}}}},
      {"Unauthorized",
       {{"description",
         "The token guard is on (TROVIK_LOCAL_API_TOKEN is set) and the request's x-local-app-token header is "
         "missing or wrong: \"Invalid local application token.\" The request reaches no route and is not "
         "validated."},
        {"content", {{"application/json", {{"schema", error}}}}}}},
      {"Forbidden",
       {{"description",
         "The request's Host is not the service's own loopback address and port, or a request that changes "
         "state (any method but GET, HEAD and OPTIONS) carries an Origin that the cross-origin rules do not "
         "allow."},
        {"content", {{"application/json", {{"schema", error}}}}}}},
      {"PayloadTooLarge",
       {{"description", "The request body is larger than this route takes: \"The request body is too large.\""},
        {"content", {{"application/json", {{"schema", error}}}}}}},
      {"UnsupportedMediaType",
       {{"description", "The request body is compressed: \"Compressed request bodies are not supported.\""},
        {"content", {{"application/json", {{"schema", error}}}}}}},
      {"ValidationError",
       {{"description",
         "Request validation failed: a body that is not JSON, a missing required field, or a field or "
         "parameter that breaks its declared type, choices or bounds; one entry per failure."},
        {"content", {{"application/json", {{"schema", schema_ref("HTTPValidationError")}}}}}}},
      {"HeadersTooLarge",
       {{"description", "The request's header section is too large."},
        {"content", {{"text/plain", {{"schema", text}}}}}}},
      {"InternalError",
       {{"description", "A failure inside the handler that no other answer covers: \"Internal Server Error\"."},
        {"content", {{"text/plain", {{"schema", text}}}}}}},
  };
}

// The shared answers an operation can receive, by status.
std::vector<std::pair<int, std::string>> layer_answers(const Route& r, bool validated) {
  std::vector<std::pair<int, std::string>> out = {{400, "BadRequest"}};
  if (r.path.rfind("/api/", 0) == 0) out.emplace_back(401, "Unauthorized");
  out.emplace_back(403, "Forbidden");
  out.emplace_back(413, "PayloadTooLarge");
  out.emplace_back(415, "UnsupportedMediaType");
  if (validated) out.emplace_back(422, "ValidationError");
  out.emplace_back(431, "HeadersTooLarge");
  out.emplace_back(500, "InternalError");
  return out;
}

Json error_schemas() {
  return Json{
      {"HTTPError",
       {{"title", "HTTPError"},
        {"type", "object"},
        {"properties", {{"detail", {{"type", "string"}, {"description", "What went wrong, for the user."}}}}},
        {"required", {"detail"}}}},
      {"ValidationError",
       {{"title", "ValidationError"},
        {"type", "object"},
        {"properties",
         {{"loc",
           {{"type", "array"},
            {"items", {{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "integer"}}})}}},
            {"description", "Where the failure is: body, path or query, then field names and list positions."}}},
          {"msg", {{"type", "string"}}},
          {"type", {{"type", "string"}, {"description", "A short error kind."}}}}},
        {"required", {"loc", "msg", "type"}}}},
      {"HTTPValidationError",
       {{"title", "HTTPValidationError"},
        {"type", "object"},
        {"properties", {{"detail", {{"type", "array"}, {"items", schema_ref("ValidationError")}}}}},
        {"required", {"detail"}}}},
  };
}

}  // namespace

Json Router::openapi(const std::string& title, const std::string& version) const {
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = Json{{"title", title}, {"version", version}};
  Json paths = Json::object();
  std::vector<std::string> tags;
  for (const auto& r : routes_) {
    Json op = Json::object();
    if (!r.tags.empty()) op["tags"] = r.tags;
    for (const auto& t : r.tags)
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    op["summary"] = r.summary;
    if (!r.description.empty()) op["description"] = r.description;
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
    for (const auto& extra : r.parameters) {
      auto same = std::find_if(params.begin(), params.end(), [&](const Json& p) {
        return p["name"] == extra.value("name", "") && p["in"] == extra.value("in", "");
      });
      if (same != params.end()) *same = extra;
      else params.push_back(extra);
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
    for (const auto& answer : r.responses) merge_response(responses, answer.status, response_object(answer));
    bool validated = !r.query_schema.fields.empty() || (r.body == BodyKind::Json && r.body_schema);
    const Json shared = layer_responses();
    for (const auto& [status, name] : layer_answers(r, validated)) {
      std::string key = std::to_string(status);
      if (responses.contains(key)) {
        merge_response(responses, status, shared[name]);  // the route answers this status itself too
      } else {
        responses[key] = Json{{"$ref", "#/components/responses/" + name}};
      }
    }
    // Statuses in ascending order.
    Json sorted = Json::object();
    std::vector<std::string> keys;
    for (const auto& [key, value] : responses.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) sorted[key] = responses[key];
    op["responses"] = sorted;
    if (r.path.rfind("/api/", 0) == 0) {
      // The token is needed only while the guard is on; reading also passes with the session cookie.
      Json ways = Json::array({Json{{"LocalAppToken", Json::array()}}});
      if (r.method == "GET" || r.method == "HEAD") ways.push_back(Json{{"SessionCookie", Json::array()}});
      ways.push_back(Json::object());
      op["security"] = ways;
    }
    std::string method = r.method;
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    paths[r.path][method] = op;
  }
  doc["paths"] = paths;
  Json tag_list = Json::array();
  for (const auto& t : tags) tag_list.push_back(Json{{"name", t}});
  if (!tag_list.empty()) doc["tags"] = tag_list;
  Json schemas = error_schemas();
  for (const auto& [name, schema] : schemas_.items()) schemas[name] = schema;
  doc["components"] = Json{
      {"schemas", schemas},
      {"responses", layer_responses()},
      {"securitySchemes",
       {{"LocalAppToken",
         {{"type", "apiKey"},
          {"in", "header"},
          {"name", "x-local-app-token"},
          {"description",
           "The shared token of the desktop front-end. Required on every /api/ path while the service's "
           "TROVIK_LOCAL_API_TOKEN is set (not blank); compared with the variable's value trimmed of white "
           "space. Without the variable the guard is off."}}},
        {"SessionCookie",
         {{"type", "apiKey"},
          {"in", "cookie"},
          {"name", "trovik_session_{port}"},
          {"description",
           "The session cookie that POST /api/session sets (HttpOnly, SameSite=Strict, random per process; its "
           "name ends in the service's port). It passes the guard instead of the token for GET and HEAD requests "
           "without a foreign Origin, so that media the page loads without script work; it never authorises a "
           "change."}}}}}};
  return doc;
}

}  // namespace trovik::http
