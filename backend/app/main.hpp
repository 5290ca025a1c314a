#pragma once
// The HTTP application: the route table of the whole service.
#include "app/http/router.hpp"

namespace trovik::app {

inline constexpr const char* API_TITLE = "Trovik API";
inline constexpr const char* API_VERSION = "0.1.0";

// Sets up the job service (settings, work root) and builds the route table. Throws when the
// work root cannot be created.
const http::Router& build_app();
// Stops background work at shutdown.
void shutdown_app();

}  // namespace trovik::app
