// A JSON request body: the parser refuses with JsonBodyError and nothing else, and whatever it
// accepts can be written back out.
#include <cstdint>
#include <string>

#include "app/core/json_writer.hpp"
#include "app/core/json_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  trovik::core::Json parsed;
  try {
    parsed = trovik::core::parse_json_body(text);
  } catch (const trovik::core::JsonBodyError&) {
    return 0;
  }
  std::string written = trovik::core::dump_compact(parsed);
  // What was written parses back to the same document.
  if (trovik::core::parse_json_body(written) != parsed) std::abort();
  return 0;
}
