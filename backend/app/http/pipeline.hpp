#pragma once
// What a request meets once its header is in, before its body: the request layers (Host check,
// cross-origin layer, token guard), routing and the refusal of compressed bodies. The connection
// (connection.hpp) takes it from there: validation, the body and the handler.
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

}  // namespace trovik::http
