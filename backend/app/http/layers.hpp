#pragma once
// The request layers around the routes, outermost first:
//   1. the Host check: only the service's own loopback address and port (DNS rebinding);
//   2. the cross-origin layer: answers pre-flight requests itself, and refuses requests that
//      change state (any method but GET, HEAD and OPTIONS) from an origin it does not allow;
//   3. the local token guard on paths under "/api/";
// then routing, validation and the handler. Each layer's refusal is an ordinary response,
// and every response, refusals included, gets the cross-origin headers of an allowed origin.
#include <optional>
#include <string>
#include <string_view>

#include "app/http/types.hpp"

namespace trovik::http {

// True when the whole Origin value is http(s)://localhost or 127.0.0.1 with an optional port
// (a colon and at least one digit). Linear in the length of the value.
bool origin_allowed(std::string_view origin);
// True when a Host value names this service: 127.0.0.1, localhost or [::1] (any case) with
// the given port.
bool host_allowed(std::string_view host, unsigned short port);

// The Host check, then the cross-origin layer (pre-flight, cross-site changes): the first
// answer, or no value when the request may go on to the token guard.
std::optional<Response> cross_origin_layers(const Request& request, unsigned short port);

// The individual layers.
// 400 for a request with more than one Host field; 403 unless every host it names (the Host
// field, an absolute-form target's authority) is this service.
std::optional<Response> refuse_foreign_host(const Request& request, unsigned short port);
// The answer to a pre-flight request (OPTIONS with Origin and Access-Control-Request-Method),
// or no value when the request is not one.
std::optional<Response> preflight_response(const Request& request);
// A 403 for a state-changing request whose Origin is present and not allowed.
std::optional<Response> refuse_cross_site_change(const Request& request);
// Adds the cross-origin headers of an allowed origin to a response.
void apply_cors(const Request& request, Response& response);

// Equality of two byte strings in a time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);
// The guard: a 401 answer when the token is set (read from the environment now) and the
// request under "/api/" does not carry it; no value when the request may pass. (A route with
// signed links also takes a signed link instead: see signed_links.hpp.)
std::optional<Response> require_local_app_token(const Request& request);
// Whether the guard is on (the token variable holds more than white space).
bool token_guard_active();

}  // namespace trovik::http
