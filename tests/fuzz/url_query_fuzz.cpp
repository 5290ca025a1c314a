// A request target and header values: path and query decoding, route matching, query
// validation of every route, and the Origin and Host checks.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "app/core/text.hpp"
#include "app/http/layers.hpp"
#include "app/http/url.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace trovik;

// The same raw input is used as a request target, as an Origin value and as a Host value. The
// target is split into path and query, which then run through route matching and query validation.
// A broken rule aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string path, raw_query;
  http::split_target(input, path, raw_query);
  // Decoded text is always valid UTF-8.
  if (core::utf8_sanitize(path) != path) std::abort();
  auto params = http::parse_query(raw_query);
  for (const auto& [k, v] : params)
    if (core::utf8_sanitize(k) != k || core::utf8_sanitize(v) != v) std::abort();

  const auto& router = fuzzing::echo_router();
  for (std::string method : {"GET", "POST", "DELETE"}) {
    std::map<std::string, std::string> path_params;
    http::Match m = router.match(method, path, path_params);
    if (m.route) {
      // A path parameter stands for one non-empty segment.
      for (const auto& [name, value] : path_params)
        if (value.empty() || value.find('/') != std::string::npos) std::abort();
    }
  }
  for (const auto& route : router.routes()) {
    http::Json errors = http::Json::array();
    // The errors are not inspected: refusing is fine, crashing is not. Every route's schema sees
    // the query, whether or not the path matched.
    core::validate_query(params, route.query_schema, errors);
  }

  bool origin = http::origin_allowed(input);
  // Checked one way only: an accepted origin must start with a web scheme, while a refusal proves
  // nothing.
  if (origin && input.rfind("http://", 0) != 0 && input.rfind("https://", 0) != 0) std::abort();
  bool host = http::host_allowed(input, 8765);
  if (host && input.find("8765") == std::string_view::npos) std::abort();
  return 0;
}
