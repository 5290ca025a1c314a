#pragma once
// Signed links: how media that the page loads without script (images, video, downloads) pass
// the token guard without the token in a URL and without a cookie.
//
// A route marked `signed_links` also accepts a GET or HEAD whose query carries
// media=EXPIRES.SIGNATURE: an HMAC-SHA256, with a secret made once per process, of the route's
// scope (its path up to and including its first parameter, e.g. "/api/highlights/<job id>") and
// the expiry in seconds since the epoch. The API hands such links out only with the token. The
// credential exists only inside this service's own URLs: unlike a cookie, which browsers send to
// every port of the host, no browser ever sends it to another server; it ends at its expiry and
// with the process, and it opens nothing outside its scope.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace trovik::http {

struct Route;

inline constexpr const char* SIGNED_LINK_PARAM = "media";
// How long a link stays good (seconds); the page renews its links well before.
inline constexpr std::int64_t SIGNED_LINK_LIFETIME = 4 * 3600;

// "EXPIRES.SIGNATURE" (decimal seconds, 64 lower-case hex digits) for a scope.
std::string sign_link(std::string_view scope, std::int64_t expires);
// Whether a value made by sign_link for this scope has not yet expired at `now`. Compares in
// constant time; any malformed value is simply not valid.
bool signed_link_valid(std::string_view scope, std::string_view value, std::int64_t now);
// The scope of a matched route: its path pattern up to and including the first parameter, with
// that parameter's value; the whole path when the pattern has none.
std::string link_scope(const Route& route, const std::map<std::string, std::string>& params);
// Seconds since the epoch.
std::int64_t unix_now();

}  // namespace trovik::http
