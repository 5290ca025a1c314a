// The API description (OpenAPI 3.1) generated from the route table.
#include <algorithm>
#include <cctype>

#include "app/http/refusals.hpp"
#include "app/http/router.hpp"
#include "app/http/url.hpp"

namespace trovik::http {

// Leaves media_type at the default of ResponseDoc; file() is the builder that sets it.
ResponseDoc ResponseDoc::json(int status, std::string description, Json schema) {
  ResponseDoc r;
  r.status = status;
  r.description = std::move(description);
  r.schema = std::move(schema);
  return r;
}

// The reference resolves only while error_schemas() defines a schema under exactly this name.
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

// Documents a refusal from the same spec that describes it elsewhere, with its status derived from
// the kind. The message is stored twice on purpose: quoted in the description after the condition,
// and verbatim in messages, which response_object lists under "x-messages".
ResponseDoc ResponseDoc::refusal(const core::RefusalSpec& spec) {
  ResponseDoc r = error(status_for(spec.kind), std::string(spec.when) + ": \"" + std::string(spec.message) + "\"");
  r.messages.emplace_back(spec.message);
  return r;
}

// Returns the object itself so that calls can be chained onto a builder. When a name is added
// twice, response_object keeps the later description.
ResponseDoc& ResponseDoc::header(std::string name, std::string description) {
  headers.emplace_back(std::move(name), std::move(description));
  return *this;
}

// A second schema under the same name replaces the first. openapi() lays these over the built-in
// error schemas, so registering "HTTPError" here would replace that one too.
void Router::add_schema(const std::string& name, Json schema) { schemas_[name] = std::move(schema); }

namespace {

Json schema_ref(const std::string& name) { return Json{{"$ref", "#/components/schemas/" + name}}; }

// Adds an answer (description, content by media type, headers) to an operation, merging it with
// an answer already there for the same status.
void merge_response(Json& responses, int status, const Json& answer) {
  // Indexing creates a null entry for a status not seen before. That and a bare reference, which
  // cannot be extended in place, both restart as an empty object on the next line.
  Json& out = responses[std::to_string(status)];
  if (!out.is_object() || out.contains("$ref")) out = Json::object();
  std::string text = out.value("description", std::string());
  std::string more = answer.value("description", std::string());
  // Descriptions are joined as separate paragraphs, so two answers documented for one status both
  // stay readable.
  out["description"] = text.empty() ? more : text + "\n\n" + more;
  if (auto content = answer.find("content"); content != answer.end()) {
    for (const auto& [media, body] : content->items()) {
      Json& slot = out["content"][media];
      // Equal schemas are kept once, while different ones become alternatives. Merging A, then B,
      // then C for one media type nests them: anyOf of (anyOf of A and B) and C.
      if (slot.contains("schema") && slot["schema"] != body["schema"]) {
        slot["schema"] = Json{{"anyOf", Json::array({slot["schema"], body["schema"]})}};
      } else {
        slot["schema"] = body["schema"];
      }
    }
  }
  if (auto headers = answer.find("headers"); headers != answer.end()) {
    // Unlike descriptions and schemas, headers are not combined: the later answer's header of the
    // same name wins.
    for (const auto& [name, header] : headers->items()) out["headers"][name] = header;
  }
  if (auto messages = answer.find("x-messages"); messages != answer.end()) {
    // Appending to an absent entry turns it into an array. Repeated messages are kept.
    for (const auto& m : *messages) out["x-messages"].push_back(m);
  }
}

Json response_object(const ResponseDoc& doc) {
  Json out = Json{{"description", doc.description}};
  // An empty media_type gives an answer without content, which suits a status that has no body.
  if (!doc.media_type.empty()) out["content"][doc.media_type] = Json{{"schema", doc.schema}};
  for (const auto& [name, description] : doc.headers) {
    out["headers"][name] = Json{{"description", description}, {"schema", Json{{"type", "string"}}}};
  }
  for (const auto& m : doc.messages) out["x-messages"].push_back(m);
  return out;
}

// A shared answer: what it means, then each refusal with when it is given, its messages listed
// under "x-messages".
Json layer_answer(const std::string& meaning, std::initializer_list<const core::RefusalSpec*> specs, Json content) {
  std::string description = meaning;
  Json messages = Json::array();
  for (const auto* spec : specs) {
    // The separator is skipped while the description is empty, so an empty meaning starts directly
    // with the first refusal. Two refusals then read as: when, message in quotes, semicolon, when,
    // message in quotes.
    description += (description.empty() ? "" : "; ") + std::string(spec->when) + ": \"" + std::string(spec->message) + "\"";
    messages.push_back(std::string(spec->message));
  }
  Json answer = Json{{"description", description}, {"content", std::move(content)}};
  // Answers without listed refusals, such as ValidationError, leave the key out altogether instead
  // of carrying an empty list.
  if (!messages.empty()) answer["x-messages"] = messages;
  return answer;
}

// Answers the request layers give before or around a handler, shared by every operation that
// can receive them (components/responses).
Json layer_responses() {
  // The keys of the object returned below must match the names in layer_answers(): openapi() both
  // builds references from those names and looks them up here through a const object, which cannot
  // create a missing entry.
  Json error = Json{{"application/json", {{"schema", schema_ref("HTTPError")}}}};
  Json text = Json{{"text/plain", {{"schema", Json{{"type", "string"}}}}}};
  Json error_or_text = error;
  // Only BadRequest uses this pair, since it is documented both as JSON refusals and as plain
  // text.
  error_or_text["text/plain"] = text["text/plain"];
  return Json{
      {"BadRequest", layer_answer("A bad request line or header (text \"Bad Request\")",
                                  {&refusals::CONTENT_LENGTH_INVALID, &refusals::CHUNKS_INVALID, &refusals::HOST_REPEATED}, error_or_text)},
      {"Unauthorized",
       layer_answer("The request reaches no route and is not validated", {&refusals::TOKEN_INVALID}, error)},
      {"Forbidden", layer_answer("", {&refusals::FOREIGN_HOST, &refusals::FOREIGN_ORIGIN}, error)},
      {"PayloadTooLarge", layer_answer("", {&refusals::BODY_TOO_LARGE}, error)},
      {"UnsupportedMediaType", layer_answer("", {&refusals::COMPRESSED_BODY}, error)},
      {"ValidationError",
       layer_answer("Request validation failed: a body that is not JSON, a missing required field, or a field or "
                    "parameter that breaks its declared type, choices or bounds; one entry per failure",
                    {}, Json{{"application/json", {{"schema", schema_ref("HTTPValidationError")}}}})},
      {"HeadersTooLarge", layer_answer("The request's header section is too large", {}, text)},
      {"InternalError",
       layer_answer("A failure inside the handler that no other answer covers: \"Internal Server Error\"", {}, text)},
  };
}

// The shared answers an operation can receive, by status.
std::vector<std::pair<int, std::string>> layer_answers(const Route& r, bool validated) {
  // Adding a status here takes a name that layer_responses() also defines. The order of the list
  // does not reach the document, because openapi() sorts the statuses.
  std::vector<std::pair<int, std::string>> out = {{400, "BadRequest"}};
  // The same prefix test as in require_local_app_token, so 401 is documented just for the paths
  // that guard covers. The two tests have to change together.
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
  // The two error bodies differ in "detail": a string in HTTPError, a list of ValidationError
  // entries in HTTPValidationError. A "loc" mixes names and positions, for example "body",
  // "items", 2 for the third element of a list.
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

// Builds the whole document anew from routes_ and schemas_ on each call, so a route added later
// shows up in the next call. Each route becomes one operation: parameters first, then the body,
// the answers and the security, filed at the end under its path and method. Tags are gathered
// along the way for the top-level list.
Json Router::openapi(const std::string& title, const std::string& version) const {
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = Json{{"title", title}, {"version", version}};
  Json paths = Json::object();
  std::vector<std::string> tags;
  for (const auto& r : routes_) {
    Json op = Json::object();
    if (!r.tags.empty()) op["tags"] = r.tags;
    // A linear search in a vector, not a set, keeps the tags in order of first use.
    for (const auto& t : r.tags)
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    op["summary"] = r.summary;
    if (!r.description.empty()) op["description"] = r.description;
    op["operationId"] = r.name;
    Json params = Json::array();
    for (const auto& seg : path_segments(r.path)) {
      // A segment opening with a brace is a parameter, and its last character is dropped as the
      // closing brace: "{job_id}" has 8 characters, so substr(1, 6) gives "job_id". The size test
      // keeps size() - 2 from wrapping round on a lone "{".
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
      // Name and location together identify a parameter, since a path and a query parameter may
      // share a name. A match is replaced where it stands, so a route's explicit entry overrides
      // the one derived from its pattern or query schema and keeps its position.
      auto same = std::find_if(params.begin(), params.end(), [&](const Json& p) {
        return p["name"] == extra.value("name", "") && p["in"] == extra.value("in", "");
      });
      if (same != params.end()) *same = extra;
      else params.push_back(extra);
    }
    if (!params.empty()) op["parameters"] = params;
    // A JSON route without a schema gets no requestBody entry, and it does not count towards
    // validated below either.
    if (r.body == BodyKind::Json && r.body_schema) {
      op["requestBody"] = Json{{"required", true},
                               {"content", Json{{"application/json", Json{{"schema", json_schema(*r.body_schema)}}}}}};
    } else if (r.body == BodyKind::Stream) {
      op["requestBody"] = Json{
          {"required", true},
          {"content", Json{{"application/octet-stream", Json{{"schema", Json{{"type", "string"}, {"format", "binary"}}}}}}}};
    }
    Json responses = Json::object();
    // The route's own answers go in first; the loop over the shared ones relies on this to see
    // which statuses are already taken.
    for (const auto& answer : r.responses) merge_response(responses, answer.status, response_object(answer));
    // Decides whether 422 is documented: it takes a declared query field or a JSON body schema.
    // Path parameters, described as plain strings by default, do not count.
    bool validated = !r.query_schema.fields.empty() || (r.body == BodyKind::Json && r.body_schema);
    const Json shared = layer_responses();
    for (const auto& [status, name] : layer_answers(r, validated)) {
      std::string key = std::to_string(status);
      if (responses.contains(key)) {
        // A reference cannot hold extra text, so the shared answer is copied in. A route
        // documenting its own 400 ends up with one inline 400 holding both descriptions, while
        // other routes just point to BadRequest.
        merge_response(responses, status, shared[name]);  // the route answers this status itself too
      } else {
        responses[key] = Json{{"$ref", "#/components/responses/" + name}};
      }
    }
    // Statuses in ascending order.
    Json sorted = Json::object();
    std::vector<std::string> keys;
    for (const auto& [key, value] : responses.items()) keys.push_back(key);
    // Sorting as text gives numeric order because HTTP status codes all have three digits.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) sorted[key] = responses[key];
    op["responses"] = sorted;
    if (r.path.rfind("/api/", 0) == 0) {
      // The token is needed only while the guard is on; media also pass with a signed link.
      Json ways = Json::array({Json{{"LocalAppToken", Json::array()}}});
      if (r.signed_links) ways.push_back(Json{{"SignedLink", Json::array()}});
      // The entries are alternatives, and an empty object means that no credentials are needed. A
      // route with signed links thus lists the token, the link, or nothing; without this last
      // entry the document would demand a token even while the guard is off.
      ways.push_back(Json::object());
      op["security"] = ways;
    }
    std::string method = r.method;
    // OpenAPI names operations in lower case, so "GET" becomes "get". The cast to unsigned char is
    // needed because tolower is undefined for negative values.
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Routes sharing a path add their methods to one entry; a second route with the same path and
    // method replaces the first.
    paths[r.path][method] = op;
  }
  doc["paths"] = paths;
  Json tag_list = Json::array();
  for (const auto& t : tags) tag_list.push_back(Json{{"name", t}});
  if (!tag_list.empty()) doc["tags"] = tag_list;
  Json schemas = error_schemas();
  // Copied after the built-in schemas, so a registered schema wins over a built-in one of the same
  // name.
  for (const auto& [name, schema] : schemas_.items()) schemas[name] = schema;
  // The names used here are the targets of the references built above: schemas for schema_ref(),
  // responses for the shared answers, and securitySchemes for the LocalAppToken and SignedLink
  // entries of each operation. Renaming one means renaming it in both places.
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
        {"SignedLink",
         {{"type", "apiKey"},
          {"in", "query"},
          {"name", "media"},
          {"description",
           "A signed link for media the page loads without script (images, video, downloads): "
           "media=EXPIRES.SIGNATURE as GET /api/highlights/{job_id}/media hands it out, an HMAC-SHA256 with a "
           "secret made once per process of the job's path and the expiry. It passes the guard instead of the "
           "token for GET and HEAD of the job's media until it expires or the service restarts; it never "
           "authorises a change, and no browser sends it to another server."}}}}}};
  return doc;
}

}  // namespace trovik::http
