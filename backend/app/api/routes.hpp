#pragma once
// The job service's HTTP routes.
#include <string>

#include "app/http/router.hpp"

namespace trovik::jobs {
class JobService;
}

namespace trovik::api {

// Where the routes of the job service live.
inline const std::string BASE_PATH = "/api/highlights";

// Adds the routes under /api/highlights and the documents they answer with.
void register_routes(http::Router& router, jobs::JobService& service);

}  // namespace trovik::api
