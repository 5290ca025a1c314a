#pragma once
// The HTTP application: the route table of the whole service.
#include "app/http/router.hpp"

namespace trovik::app {

inline constexpr const char* API_TITLE = "Trovik API";
inline constexpr const char* API_VERSION = "0.1.0";

// Sets up the job service (settings, work root) and builds the route table. Throws when the
// work root cannot be created.
const http::Router& build_app();
// Logs what the service runs with: the model (a warning when the file is missing), the work
// root, whether the token guard is on.
void log_configuration();
// Stops background work at shutdown.
void shutdown_app();

}  // namespace trovik::app
