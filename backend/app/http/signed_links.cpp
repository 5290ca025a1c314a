/*
 * Makes and checks expiring links by an HMAC over a scope and an expiry. link_scope() derives the
 * scope from a matched route, sign_link() writes the expiry in clear beside its MAC, and
 * signed_link_valid() computes the MAC again from the scope it is given and the expiry it reads.
 * Both sides use one random key that lives as long as the process, so links from before a restart
 * no longer match.
 */
#include "app/http/signed_links.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include "app/http/router.hpp"
#include "app/http/url.hpp"

namespace trovik::http {
namespace {

using Digest = std::array<unsigned char, 32>;

// The static is initialised once even when first calls coincide; if that throws, the next call
// tries again.
const std::array<unsigned char, 32>& process_secret() {
  static const std::array<unsigned char, 32> secret = [] {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      throw std::runtime_error("No random bytes for the link secret");
    }
    return bytes;
  }();
  return secret;
}

// The expiry's decimal form holds no newline, so the last newline splits the message in one way
// only, whatever the scope contains.
Digest mac(std::string_view scope, std::int64_t expires) {
  std::string message(scope);
  message += '\n';
  message += std::to_string(expires);
  Digest out{};
  unsigned int length = 0;
  const auto& key = process_secret();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &length);
  return out;
}

std::string hex(const Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 15];
  }
  return text;
}

}  // namespace

std::string sign_link(std::string_view scope, std::int64_t expires) {
  return std::to_string(expires) + "." + hex(mac(scope, expires));
}

bool signed_link_valid(std::string_view scope, std::string_view value, std::int64_t now) {
  const size_t dot = value.find('.');
  // Eighteen digits always fit an int64_t, whose maximum has nineteen. Further down, an expiry
  // equal to now still counts as valid.
  if (dot == std::string_view::npos || dot == 0 || dot > 18) return false;
  std::int64_t expires = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + dot, expires);
  if (ec != std::errc() || end != value.data() + dot || expires < now) return false;
  const std::string_view offered = value.substr(dot + 1);
  const std::string expected = hex(mac(scope, expires));
  return offered.size() == expected.size() && CRYPTO_memcmp(offered.data(), expected.data(), expected.size()) == 0;
}

// For "/api/highlights/{id}/video" with id 7 the result is "/api/highlights/7". Whatever follows
// the first parameter is left out, so routes that differ only there share a scope.
std::string link_scope(const Route& route, const std::map<std::string, std::string>& params) {
  std::string scope;
  for (const std::string& segment : path_segments(route.path)) {
    scope += '/';
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
      auto it = params.find(segment.substr(1, segment.size() - 2));
      scope += it == params.end() ? std::string() : it->second;
      return scope;
    }
    scope += segment;
  }
  return scope;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace trovik::http
