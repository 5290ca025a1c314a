#pragma once
// The way of a request through the service, apart from the socket: the request layers (Host
// check, cross-origin layer, token guard), routing, the refusal of compressed bodies, then
// validation and the handler. The connection drives it as the bytes arrive; tests and fuzz
// targets call it on whole requests.
#include <optional>
#include <string>

#include "app/http/router.hpp"
#include "app/http/types.hpp"

namespace trovik::http {

// What happens to a request once its header is in: an answer now (a layer's refusal, 404, 405,
// 415 for a compressed body), or the route that takes it, with its path parameters filled in.
struct Admission {
  std::optional<Response> answer;
  const Route* route = nullptr;
};
Admission admit(const Router& router, Request& request, unsigned short port, bool body_pending);

// A whole request (its body in hand) through every step to its answer, cross-origin headers
// included. An upload route's body is written to its sink at once; a deferred route must answer
// before it returns.
Response serve(const Router& router, Request& request, unsigned short port, const std::string& body);

}  // namespace trovik::http
