#pragma once
// The routes the review page needs beyond the front-end's: the list of jobs, a job's source
// video (with byte ranges, for seeking), a moment added by hand, and cancelling a render alone.
#include "app/http/router.hpp"

namespace trovik::highlights {

void register_library_routes(http::Router& router);

}  // namespace trovik::highlights
