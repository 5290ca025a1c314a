#include "app/http/pipeline.hpp"

#include "app/core/text.hpp"
#include "app/http/layers.hpp"
#include "app/http/refusals.hpp"
#include "app/http/signed_links.hpp"
#include "app/http/url.hpp"

namespace trovik::http {

namespace {

// An absent or blank field and "identity" in any case mean an unencoded body; every other value
// counts as compressed, including a list such as "gzip, identity".
bool has_content_encoding(const Request& r) {
  auto enc = r.header("content-encoding");
  if (!enc) return false;
  std::string v = core::to_lower_ascii(core::trim(*enc));
  return !v.empty() && v != "identity";
}

// A GET or HEAD of a route with signed links that carries a good link for the route's scope.
bool carries_signed_link(const Match& m, const Request& request, const std::map<std::string, std::string>& params) {
  // An unmatched path has no route and cannot pass by link, so without the token it gets 401 and
  // not 404.
  if (!m.route || !m.route->signed_links || (request.method != "GET" && request.method != "HEAD")) return false;
  auto query = parse_query(request.raw_query);
  auto link = query.find(SIGNED_LINK_PARAM);
  return link != query.end() && signed_link_valid(link_scope(*m.route, params), link->second, unix_now());
}

}  // namespace

Admission admit(const Router& router, Request& request, unsigned short port, bool body_pending) {
  if (auto refused = cross_origin_layers(request, port)) return {std::move(refused), nullptr};
  std::map<std::string, std::string> params;
  Match m = router.match(request.method, request.path, params);
  // The guard before anything that tells what exists: without the token, only a signed link
  // for the very resource asked for passes.
  if (auto refused = require_local_app_token(request); refused && !carries_signed_link(m, request, params)) {
    return {std::move(refused), nullptr};
  }
  // Moved only now, because the signed-link check above still needs the parameters to build the
  // scope.
  request.path_params = std::move(params);
  if (!m.route) return {m.status == 405 ? method_not_allowed(m.allowed) : not_found(), nullptr};
  if (body_pending && has_content_encoding(request)) {
    return {refused(refusals::COMPRESSED_BODY), nullptr};
  }
  return {std::nullopt, m.route};
}

}  // namespace trovik::http
