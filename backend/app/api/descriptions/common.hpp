#pragma once
// The pieces the route descriptions share.
#include <initializer_list>
#include <string>

#include "app/api/schemas.hpp"
#include "app/core/errors.hpp"
#include "app/http/router.hpp"

namespace trovik::api::descriptions {

using core::Json;
using http::Field;
using http::ResponseDoc;
using http::Route;
using http::Schema;

inline constexpr const char* JOB_ID_TEXT = "The job's id (32 lowercase hexadecimal digits).";

// The operation id and summary, under the tag of the highlight routes.
void named(Route& r, std::string name, std::string summary);
Json path_parameter(const std::string& name, const std::string& description);
Json object_schema(const std::string& title, const std::string& description, Json properties, Json required);
void refusals_of(Route& r, std::initializer_list<const core::RefusalSpec*> specs);
// The refusals of a video named by a local path.
void local_source_refusals(Route& r);
// The refusals of a montage request's body against a job: the job's state, each clip, the music
// and the preset's length.
void montage_request_refusals(Route& r);
// A byte range of a file: 206 for a satisfiable single range, 416 outside the file.
void range_answers(Route& r, const std::string& media_type);

}  // namespace trovik::api::descriptions
