#pragma once
// The route table: matching (404/405), request validation (422), error shapes, the API
// description.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/http/types.hpp"
#include "app/http/validation.hpp"

namespace trovik::http {

enum class BodyKind { None, Json, Stream };

struct Route {
  std::string method;
  std::string path;  // "/api/highlights/{job_id}": a parameter matches one segment
  std::string name;  // the handler's name (operation id)
  std::string summary;
  std::vector<std::string> tags;
  BodyKind body = BodyKind::None;
  std::optional<Schema> body_schema;  // for BodyKind::Json
  Schema query_schema;
  bool blocking = false;  // runs on the worker pool instead of the event loop
  std::function<Response(Request&)> handler;              // BodyKind::None and Json
  std::function<UploadStart(Request&)> start_upload;      // BodyKind::Stream
};

struct Match {
  const Route* route = nullptr;  // null: see status
  int status = 200;              // 404 or 405 when no route takes the request
};

class Router {
 public:
  void add(Route route);
  const std::vector<Route>& routes() const { return routes_; }

  // Finds the route for a method and decoded path and fills the path parameters.
  Match match(const std::string& method, const std::string& path,
              std::map<std::string, std::string>& params) const;

  // Validates query and body (raw body text for JSON routes); a 422 answer on failure.
  std::optional<Response> validate(const Route& route, Request& request, const std::string* raw_body) const;

  // Runs a handler and turns its errors into answers: core::InvalidInput → {"detail"} with its
  // status, anything else → 500 "Internal Server Error".
  static Response invoke(const Route& route, Request& request);

  // The API description document.
  Json openapi(const std::string& title, const std::string& version) const;

 private:
  std::vector<Route> routes_;
};

// The answers for unmatched requests.
Response not_found();
Response method_not_allowed();
Response internal_error();

// Parses a JSON body; throws std::invalid_argument with a position on malformed, non-UTF-8 or
// too deeply nested input.
Json parse_json_body(const std::string& text, size_t max_depth = 512);

}  // namespace trovik::http
