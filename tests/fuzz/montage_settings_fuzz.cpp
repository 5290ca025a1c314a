// A montage request body: the route's validation, then the render settings read from what it
// let through; and the settings reader on its own, on any document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/core/json_body.hpp"
#include "app/http/router.hpp"
#include "app/services/montage/settings.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace trovik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const http::Route& route = fuzzing::route_named("start_montage");
  http::Request request;
  request.method = "POST";
  request.path = "/api/highlights/job/montage";
  if (!fuzzing::echo_router().validate(route, request, &text)) {
    // Validated settings are always readable.
    const auto& body = request.body;
    auto settings = body.find("settings");
    montage::MontageSettings::from_payload(settings == body.end() || settings->is_null() ? nullptr : &*settings);
  }
  http::Json any;
  try {
    any = core::parse_json_body(text);
  } catch (const core::JsonBodyError&) {
    return 0;
  }
  try {
    montage::MontageSettings::from_payload(&any);
  } catch (const montage::InvalidSetting& e) {
    if (e.key().empty()) std::abort();
  }
  return 0;
}
