#pragma once
#include "app/http/router.hpp"

namespace trovik::highlights {

// Adds the job service's routes, in matching order, under /api/highlights.
void register_routes(http::Router& router);

}  // namespace trovik::highlights
