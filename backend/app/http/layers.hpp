#pragma once
// The two request layers around the routes: cross-origin handling and the local token guard.
#include <optional>
#include <string>
#include <string_view>

#include "app/http/types.hpp"

namespace trovik::http {

// True when the whole Origin value is http(s)://localhost or 127.0.0.1 with an optional port.
bool origin_allowed(std::string_view origin);
// The answer to a pre-flight request (OPTIONS with Origin and Access-Control-Request-Method),
// or no value when the request is not one.
std::optional<Response> preflight_response(const Request& request);
// Adds the cross-origin headers of an allowed origin to an ordinary response.
void apply_cors(const Request& request, Response& response);

// Equality of two byte strings in a time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);
// The guard: a 401 answer when the token is set (read from the environment now) and the
// request under "/api/" does not carry it; no value when the request may pass. A GET or HEAD
// without a foreign Origin may instead carry the session cookie (see session_secret()).
std::optional<Response> require_local_app_token(const Request& request);

// The session cookie that the page obtains with the token (POST /api/session) so that media it
// loads without script (images, video) pass the guard without the token in a URL. Its name is
// this prefix followed by the port; its value a random secret made once per process.
inline constexpr const char* SESSION_COOKIE_PREFIX = "trovik_session_";
const std::string& session_secret();

}  // namespace trovik::http
