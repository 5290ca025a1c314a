// Raw bytes on one connection: the HTTP parser, the Host check, the cross-origin layer, the
// token guard, routing and validation of the service's routes, as the server runs them. The
// first byte chooses whether the token guard is on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/fixtures/in_process_http.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& router = trovik::fuzzing::echo_router();
  if (data[0] & 1) setenv("TROVIK_LOCAL_API_TOKEN", "fuzz-token", 1);
  else unsetenv("TROVIK_LOCAL_API_TOKEN");
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string out = trovik::testing::serve_bytes(router, input, 8765);
  // Every request that was read gets an answer: bytes in, at least a status line out.
  if (!input.empty() && input.find_first_not_of("\r\n") != std::string_view::npos && out.empty()) std::abort();
  return 0;
}
