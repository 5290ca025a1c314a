#pragma once
// The HTTP application: the job service and the route table of the whole service.
#include "app/http/router.hpp"
#include "app/jobs/job_service.hpp"

namespace trovik::app {

inline constexpr const char* API_TITLE = "Trovik API";
inline constexpr const char* API_VERSION = "0.1.0";

// Builds the application once: resolves the settings, creates the work root, starts the job
// service (taking back the finished jobs of the work root) and builds the route table. Throws
// when the work root cannot be created. Later calls return the same table.
const http::Router& build_app();
// The job service of the application built by build_app().
jobs::JobService& job_service();
// Logs what the service runs with: the model (a warning when the file is missing), the work
// root, whether the token guard is on.
void log_configuration();
// Stops background work at shutdown.
void shutdown_app();

}  // namespace trovik::app
