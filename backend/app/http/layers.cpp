/*
 * Settles, before a route is reached, whether a request may go on: each check returns either a
 * finished answer to send instead or no value to continue. cross_origin_layers runs the Host,
 * pre-flight and cross-site checks in that order and the first answer wins, while the token guard
 * and apply_cors are called separately. The same origin test serves the pre-flight answer, the
 * refusal and the response headers, so these three cannot disagree. Nothing is kept between calls;
 * the token is read from the environment each time.
 */
#include "app/http/layers.hpp"

#include <cstdlib>

#include "app/core/text.hpp"
#include "app/http/refusals.hpp"
#include "app/http/router.hpp"
#include "app/http/url.hpp"

namespace trovik::http {
namespace {

// Changes text only on a match, so alternatives can be chained with || and each tries the same
// unread remainder. A text shorter than the prefix simply does not match.
bool consume(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool changes_state(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

std::string expected_token() {
  const char* raw = std::getenv("TROVIK_LOCAL_API_TOKEN");
  return core::trim(raw ? raw : "");
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  // https?://(localhost|127\.0\.0\.1)(:\d+)? checked by hand: a regular expression engine
  // recurses per character on a long port.
  if (!consume(origin, "https://") && !consume(origin, "http://")) return false;
  if (!consume(origin, "localhost") && !consume(origin, "127.0.0.1")) return false;
  if (origin.empty()) return true;
  return consume(origin, ":") && all_digits(origin);
}

bool host_allowed(std::string_view host, unsigned short port) {
  std::string lower = core::to_lower_ascii(host);
  // A view into lower, so lower has to stay alive and unchanged until the last comparison.
  std::string_view rest = lower;
  if (!consume(rest, "127.0.0.1") && !consume(rest, "localhost") && !consume(rest, "[::1]")) return false;
  // The port is required and compared as text: with port 8000, "localhost:8000" passes, while
  // "localhost" and "localhost:08000" do not.
  return consume(rest, ":") && rest == std::to_string(port);
}

std::optional<Response> refuse_foreign_host(const Request& request, unsigned short port) {
  size_t fields = 0;
  // Counted before the lookup because the checks below judge a single Host value; names are
  // matched in lower case.
  for (const auto& [name, value] : request.headers) fields += name == "host" ? 1 : 0;
  if (fields > 1) return refused(refusals::HOST_REPEATED);
  // An absolute-form target names its host itself: that host, and a Host field beside it, must
  // both be this service.
  auto host = request.header("host");
  auto authority = target_authority(request.target);
  // A request naming no host at all is refused. When both are present both must pass, so a local
  // target beside "Host: other.test" is still refused.
  bool allowed = (host || authority) && (!host || host_allowed(core::trim(*host), port)) &&
                 (!authority || host_allowed(*authority, port));
  if (allowed) return std::nullopt;
  return refused(refusals::FOREIGN_HOST, {{"port", std::to_string(port)}});
}

std::optional<Response> preflight_response(const Request& request) {
  if (request.method != "OPTIONS") return std::nullopt;
  auto origin = request.header("origin");
  auto method = request.header("access-control-request-method");
  if (!origin || !method) return std::nullopt;
  if (!origin_allowed(*origin)) {
    Response refused = Response::text(400, "Disallowed CORS origin");
    refused.set_header("Vary", "Origin");
    return refused;
  }
  Response ok = Response::text(200, "OK");
  // The origin is echoed, not "*", because browsers reject the wildcard on requests with
  // credentials.
  ok.set_header("Access-Control-Allow-Origin", *origin);
  ok.set_header("Access-Control-Allow-Credentials", "true");
  ok.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  if (auto headers = request.header("access-control-request-headers"); headers && !headers->empty()) {
    ok.set_header("Access-Control-Allow-Headers", *headers);
  }
  ok.set_header("Access-Control-Max-Age", "600");
  ok.set_header("Vary", "Origin");
  return ok;
}

std::optional<Response> refuse_cross_site_change(const Request& request) {
  if (!changes_state(request.method)) return std::nullopt;
  auto origin = request.header("origin");
  // A request without an Origin passes here. The value "null", which browsers send for opaque
  // origins, is present but not allowed, so it is refused.
  if (!origin || origin_allowed(*origin)) return std::nullopt;
  return refused(refusals::FOREIGN_ORIGIN);
}

void apply_cors(const Request& request, Response& response) {
  auto origin = request.header("origin");
  if (!origin) return;
  // Set before the origin is judged: the absence of the allow headers also depends on Origin, and
  // caches must know that.
  response.set_header("Vary", "Origin");
  if (!origin_allowed(*origin)) return;
  response.set_header("Access-Control-Allow-Origin", *origin);
  response.set_header("Access-Control-Allow-Credentials", "true");
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Runs over the expected value's length whatever the offered one holds.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < b.size(); ++i) {
    // A missing byte reads as zero. For "abc" against "abcd" diff already starts at 1, and OR
    // never clears a bit, so the result stays unequal after all four rounds.
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

std::optional<Response> require_local_app_token(const Request& request) {
  std::string expected = expected_token();
  if (expected.empty() || request.path.rfind("/api/", 0) != 0) return std::nullopt;
  // A missing header becomes an empty string, which cannot match because expected is not empty at
  // this point. The offered value is compared untrimmed.
  std::string offered = request.header("x-local-app-token").value_or("");
  if (constant_time_equal(offered, expected)) return std::nullopt;
  return refused(refusals::TOKEN_INVALID);
}

bool token_guard_active() { return !expected_token().empty(); }

std::optional<Response> cross_origin_layers(const Request& request, unsigned short port) {
  // The Host check comes first so that a pre-flight sent to a foreign host name is refused instead
  // of answered.
  if (auto refused = refuse_foreign_host(request, port)) return refused;
  if (auto preflight = preflight_response(request)) return preflight;
  return refuse_cross_site_change(request);
}

}  // namespace trovik::http
