#pragma once
// The route table: matching (404/405), request validation (422), error shapes, the API
// description (generated in openapi.cpp).
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/schema.hpp"
#include "app/http/types.hpp"

namespace trovik::http {

using core::Field;
using core::Kind;
using core::Schema;

enum class BodyKind { None, Json, Stream };

// One answer of a route as the API description shows it. The answers of the request layers
// (400, 401, 403, 413, 415, 422, 431, 500) are added by the description itself.
struct ResponseDoc {
  int status = 200;
  std::string description;                      // when it is given, with the messages it carries
  std::string media_type = "application/json";  // empty: no body
  Json schema;                                  // the body's JSON Schema, often {"$ref": ...}
  std::vector<std::pair<std::string, std::string>> headers;  // response headers: name, description
  std::vector<std::string> messages;                         // the refusal messages it carries

  // A JSON body.
  static ResponseDoc json(int status, std::string description, Json schema);
  // {"detail": message}: the route's own refusals.
  static ResponseDoc error(int status, std::string description);
  // A refusal of a catalogue: its status, when it is given and its message (also listed under
  // "x-messages", so clients and tests can tell every message an answer may carry).
  static ResponseDoc refusal(const core::RefusalSpec& spec);
  // A file's bytes.
  static ResponseDoc file(int status, std::string media_type, std::string description);
  ResponseDoc& header(std::string name, std::string description);
};

// Hands a deferred route's answer to the server: call it once, from any thread.
using Responder = std::function<void(Response)>;

struct Route {
  std::string method;
  std::string path;  // "/api/highlights/{job_id}": a parameter matches one segment
  std::string name;  // the handler's name (operation id)
  std::string summary;
  std::vector<std::string> tags;
  BodyKind body = BodyKind::None;
  // The largest body this route reads (413 beyond it); no value: the server's limit for its kind.
  std::optional<std::uint64_t> body_limit;
  std::optional<Schema> body_schema;  // for BodyKind::Json
  Schema query_schema;
  // Runs on the worker pool instead of the event loop: for handlers that parse or write large
  // documents or wait for the disk (fsync).
  bool blocking = false;
  // A GET of this route also passes the token guard with a signed link for its scope (for media
  // the page loads without script; see signed_links.hpp).
  bool signed_links = false;
  // The API description: what the route does, every answer of its handler, and parameters
  // whose description says more than their declaration (they replace the generated entry of
  // the same name). A route without a description or a success answer fails the API tests.
  std::string description;
  std::vector<ResponseDoc> responses;
  std::vector<Json> parameters;
  std::function<Response(Request&)> handler;              // BodyKind::None and Json
  std::function<UploadStart(Request&)> start_upload;      // BodyKind::Stream
  // Instead of handler: a route that answers later. It runs on the event loop, returns at once
  // (using the request only until then) and passes its answer to the responder, from any
  // thread; what it throws before that is answered as handler's errors are. The connection
  // holds no thread while it waits.
  std::function<void(Request&, Responder)> deferred;
};

struct Match {
  const Route* route = nullptr;  // null: see status
  int status = 200;              // 404 or 405 when no route takes the request
  std::vector<std::string> allowed;  // for a 405: the methods the path takes
};

class Router {
 public:
  void add(Route route);
  const std::vector<Route>& routes() const { return routes_; }

  // Finds the route for a method and decoded path and fills the path parameters. HEAD takes the
  // GET route of its path (the connection sends no body).
  Match match(const std::string& method, const std::string& path,
              std::map<std::string, std::string>& params) const;

  // Validates query and body (raw body text for JSON routes); a 422 answer on failure.
  std::optional<Response> validate(const Route& route, Request& request, const std::string* raw_body) const;

  // Runs a handler and turns its errors into answers (error_response).
  static Response invoke(const Route& route, Request& request);
  // Runs a deferred route; its errors are answered through respond as invoke answers them.
  static void invoke_deferred(const Route& route, Request& request, const Responder& respond);

  // A named schema of the API description (components/schemas), for {"$ref":
  // "#/components/schemas/NAME"} in the routes' answers.
  void add_schema(const std::string& name, Json schema);

  // The API description document.
  Json openapi(const std::string& title, const std::string& version) const;

 private:
  std::vector<Route> routes_;
  Json schemas_ = Json::object();
};

// The answers for unmatched requests.
Response not_found();
// 405 with Allow: the methods of the path (HEAD with GET).
Response method_not_allowed(const std::vector<std::string>& allowed);
Response internal_error();

// The HTTP status of a kind of refusal.
int status_for(core::RefusalKind kind);
// {"detail": message} with the status of the refusal's kind, "{name}" placeholders filled in.
Response refused(const core::RefusalSpec& spec,
                 std::initializer_list<std::pair<std::string_view, std::string>> values = {});
// The one answer to an error a handler raised: core::Refusal → {"detail": message} and the keys
// of its data, with the status of its kind (Retry-After when the service cannot take it now);
// anything else → 500 "Internal Server Error", logged with context (the handler's name).
Response error_response(std::exception_ptr failure, const std::string& context);

}  // namespace trovik::http
