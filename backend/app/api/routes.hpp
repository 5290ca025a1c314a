#pragma once
// The job service's HTTP routes.
#include "app/http/router.hpp"

namespace trovik::jobs {
class JobService;
}

namespace trovik::api {

// Adds the routes under /api/highlights and the documents they answer with.
void register_routes(http::Router& router, jobs::JobService& service);

}  // namespace trovik::api
