/*
 * Builds the repeated parts of a route's description, so that routes which behave alike declare
 * the same parameters and answers. Each helper either returns a piece of JSON or changes the Route
 * it is given. Those that declare refusals or range answers append to r.responses, while the route
 * functions set their successful answer by assigning the whole list, so the assignment has to come
 * first.
 */
#include "app/api/descriptions/common.hpp"

#include <utility>

#include "app/http/refusals.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::api::descriptions {

namespace refusals = jobs::refusals;

void named(Route& r, std::string name, std::string summary) {
  r.name = std::move(name);
  r.summary = std::move(summary);
  r.tags = {"highlights"};
}

// The value is declared as a plain string; a format such as 32 hexadecimal digits is told in the
// description only and is not part of the schema.
Json path_parameter(const std::string& name, const std::string& description) {
  return Json{{"name", name}, {"in", "path"}, {"required", true}, {"description", description},
              {"schema", Json{{"type", "string"}}}};
}

// The names in required have to match keys of properties; nothing here compares the two.
Json object_schema(const std::string& title, const std::string& description, Json properties, Json required) {
  return Json{{"title", title}, {"description", description}, {"type", "object"}, {"properties", std::move(properties)},
              {"required", std::move(required)}};
}

// The specs come as pointers because an initializer_list cannot hold references. Each one is
// dereferenced, so none may be null, and the answers keep the order of the list.
void refusals_of(Route& r, std::initializer_list<const core::RefusalSpec*> specs) {
  for (const auto* spec : specs) r.responses.push_back(ResponseDoc::refusal(*spec));
}

void montage_request_refusals(Route& r) {
  refusals_of(r, {&refusals::JOB_NOT_FOUND, &refusals::MONTAGE_NOT_READY, &refusals::RENDER_RUNNING,
                  &refusals::CLIP_REPEATED, &refusals::CLIP_UNKNOWN, &refusals::CLIP_RANGE, &refusals::CLIP_PAST_END,
                  &refusals::CLIP_LENGTH, &refusals::CLIP_MISSES_EVENT, &refusals::MUSIC_NOT_ABSOLUTE,
                  &refusals::MUSIC_MISSING, &refusals::MUSIC_TYPE, &refusals::MUSIC_TOO_LARGE,
                  &refusals::MONTAGE_TOO_LONG});
}

// For routes whose body names a path; start_analysis receives the bytes themselves and declares
// upload refusals instead.
void local_source_refusals(Route& r) {
  refusals_of(r, {&refusals::SOURCE_MISSING, &refusals::SOURCE_TOO_LARGE, &refusals::SOURCE_TYPE,
                  &refusals::PATH_NOT_ABSOLUTE, &refusals::SOURCE_NOT_A_FILE, &refusals::SOURCE_EMPTY});
}

// The plain 200 answer is left to the caller, which should pass the same media type here.
void range_answers(Route& r, const std::string& media_type) {
  r.responses.push_back(
      ResponseDoc::file(206, media_type, "The requested byte range (Range: bytes=first-last, first- or -suffix).")
          .header("Content-Range", "bytes first-last/size")
          .header("Accept-Ranges", "bytes"));
  // Written with its full namespace because the short name refusals stands for jobs::refusals in
  // this file.
  r.responses.push_back(ResponseDoc::refusal(http::refusals::RANGE_OUTSIDE));
}

}  // namespace trovik::api::descriptions
