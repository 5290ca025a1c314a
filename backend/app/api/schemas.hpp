#pragma once
// The job service's documents as JSON Schemas for the API description: the status view with
// the result document, the render view, and the small answers of the routes.
#include <string>

#include "app/core/json_writer.hpp"
#include "app/http/router.hpp"

namespace trovik::api {

// {"$ref": "#/components/schemas/NAME"}
core::Json api_ref(const std::string& name);
// Adds AnalysisResult, SavedResult, EventCandidate, JobStatus, MontageRenderView, JobCreated,
// JobDeleted and MontageStarted to the router's description.
void add_api_schemas(http::Router& router);

}  // namespace trovik::api
