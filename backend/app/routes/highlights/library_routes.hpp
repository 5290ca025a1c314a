#pragma once
// The routes the review page needs beyond the front-end's: the list of jobs, a job's source
// video (with byte ranges, for seeking), a moment added by hand, and cancelling a render alone.
#include <string>

#include "app/http/router.hpp"

namespace trovik::highlights {

void register_library_routes(http::Router& router);
// Adds the 206 and 416 answers of a file route that answers byte ranges to its description.
void add_range_docs(http::Route& route, const std::string& media_type);

}  // namespace trovik::highlights
