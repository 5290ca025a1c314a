/*
 * Picks the route for a request by scanning the table in the order routes were added, checks the
 * request's query and JSON body against that route's schemas, then runs its handler. A match is
 * handed on as a pointer into the table, and the same route then goes to validate and to invoke or
 * invoke_deferred. Failures become answers here too: 404 or 405 from the match status, 422 from
 * validation, and error_response for whatever a handler throws.
 */
#include "app/http/router.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "app/core/errors.hpp"
#include "app/core/json_body.hpp"
#include "app/core/log.hpp"
#include "app/http/url.hpp"

namespace trovik::http {
namespace {

// Compares segment by segment, so "/api/highlights/{job_id}" takes "/api/highlights/42" with
// job_id = "42" but no longer or shorter path. Values gather in a local map, which leaves params
// untouched when a later segment fails.
bool path_matches(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& params) {
  if (path.empty() || path[0] != '/') return false;
  auto want = path_segments(pattern);
  auto got = path_segments(path);
  if (want.size() != got.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    // The size test must come first: "/" yields an empty segment, on which front() and back() are
    // undefined.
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

int status_for(core::RefusalKind kind) {
  using K = core::RefusalKind;
  switch (kind) {
    case K::BadRequest: return 400;
    case K::Unauthorized: return 401;
    case K::Forbidden: return 403;
    case K::NotFound: return 404;
    case K::Conflict: return 409;
    case K::Gone: return 410;
    case K::TooLarge: return 413;
    case K::Unsupported: return 415;
    case K::RangeNotSatisfiable: return 416;
    case K::Invalid: return 422;
    case K::Unavailable: return 503;
    case K::Failed: return 500;
  }
  // Reached only by a value outside the enumerators; having no default case lets the compiler warn
  // when a new kind lacks a status.
  return 500;
}

Response refused(const core::RefusalSpec& spec,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
  return Response::detail(status_for(spec.kind), core::Refusal::fill(spec.message, values));
}

Response error_response(std::exception_ptr failure, const std::string& context) {
  try {
    std::rethrow_exception(failure);
  } catch (const core::Refusal& e) {
    Json body = Json::object();
    body["detail"] = e.what();
    // Copied after "detail" is set, so a data key of that name would replace the message.
    if (const Json* data = e.data()) {
      for (const auto& [key, value] : data->items()) body[key] = value;
    }
    Response answer = Response::json(body, status_for(e.kind()));
    // The service cannot take it now: a client may try again shortly.
    if (e.kind() == core::RefusalKind::Unavailable) answer.set_header("Retry-After", "5");
    return answer;
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client gets a fixed body.
    core::log::error(context + " failed: " + e.what());
    return internal_error();
  } catch (...) {
    core::log::error(context + " failed with an exception of unknown type");
    return internal_error();
  }
}

Response not_found() { return Response::detail(404, "Not Found"); }
Response method_not_allowed(const std::vector<std::string>& allowed) {
  Response answer = Response::detail(405, "Method Not Allowed");
  std::string list;
  for (const auto& method : allowed) list += (list.empty() ? "" : ", ") + method;
  answer.set_header("Allow", list);
  return answer;
}
Response internal_error() { return Response::text(500, "Internal Server Error"); }

// Growing the vector can move its routes and invalidate pointers that match has returned, so add
// every route before requests are served.
void Router::add(Route route) { routes_.push_back(std::move(route)); }

Match Router::match(const std::string& method, const std::string& path,
                    std::map<std::string, std::string>& params) const {
  Match out{nullptr, 404, {}};
  const Route* get = nullptr;
  std::map<std::string, std::string> get_params;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> p;
    if (!path_matches(r.path, path, p)) continue;
    if (r.method == method) {
      params = std::move(p);
      return {&r, 200, {}};
    }
    // Only remembered for now, because a later route may declare HEAD itself and an exact method
    // wins.
    if (r.method == "GET" && !get) {
      get = &r;
      get_params = std::move(p);
    }
    // Several routes can match one path, so each method is listed once. A POST to a path with GET
    // and DELETE routes gives 405 with GET, HEAD, DELETE.
    auto add = [&out](const std::string& m) {
      if (std::find(out.allowed.begin(), out.allowed.end(), m) == out.allowed.end()) out.allowed.push_back(m);
    };
    add(r.method);
    if (r.method == "GET") add("HEAD");
  }
  if (method == "HEAD" && get) {
    params = std::move(get_params);
    return {get, 200, {}};
  }
  if (!out.allowed.empty()) out.status = 405;
  return out;
}

// Query and body errors collect in one array, so a single 422 reports both. The request's fields
// are assigned even when errors were found; use them only after an empty result.
std::optional<Response> Router::validate(const Route& route, Request& request, const std::string* raw_body) const {
  Json errors = Json::array();
  request.query = core::validate_query(parse_query(request.raw_query), route.query_schema, errors);
  if (route.body == BodyKind::Json && route.body_schema) {
    // A null raw_body counts as an empty one and is reported as a missing field.
    std::string text = raw_body ? *raw_body : std::string();
    if (text.empty()) {
      errors.push_back(core::validation_error(Json::array({"body"}), "missing", "Field required"));
    } else {
      Json parsed;
      bool ok = true;
      try {
        parsed = core::parse_json_body(text);
      } catch (const core::JsonBodyError& e) {
        ok = false;
        Json loc = Json::array({"body"});
        if (e.position) loc.push_back(*e.position);
        errors.push_back(core::validation_error(loc, "json_invalid", e.what()));
      }
      if (ok) {
        if (!parsed.is_object()) {
          errors.push_back(core::validation_error(Json::array({"body"}), "model_attributes_type",
                                            "Input should be a valid dictionary or object to extract fields from"));
        } else {
          request.body = core::validate_object(parsed, *route.body_schema, Json::array({"body"}), errors);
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
Response answer_to_error(const Route& route) { return error_response(std::current_exception(), route.name); }

}  // namespace

Response Router::invoke(const Route& route, Request& request) {
  try {
    return route.handler(request);
  } catch (...) {
    return answer_to_error(route);
  }
}

// This catch sees only what is thrown before deferred returns, not errors raised later on another
// thread. A handler must not throw once it has responded, or respond would run twice.
void Router::invoke_deferred(const Route& route, Request& request, const Responder& respond) {
  try {
    route.deferred(request, respond);
  } catch (...) {
    respond(answer_to_error(route));
  }
}

}  // namespace trovik::http
