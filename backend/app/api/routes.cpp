// The routes under /api/highlights: one table, one line a route. The handler (handlers/) reads
// the validated input, calls the job service and answers; the description (descriptions/)
// declares the input, how the route runs and every answer it gives. What the service refuses
// comes back as core::Refusal, which the HTTP layer answers with the status of its kind.
#include "app/api/routes.hpp"

#include <string>
#include <utility>
#include <variant>

#include "app/api/descriptions/descriptions.hpp"
#include "app/api/handlers/handlers.hpp"
#include "app/api/schemas.hpp"

namespace trovik::api {

namespace {

namespace d = descriptions;
namespace h = handlers;
using http::Request;
using http::Route;

using Answers = http::Response (*)(jobs::JobService&, Request&);
using TakesUpload = http::UploadStart (*)(jobs::JobService&, Request&);
using AnswersLater = void (*)(jobs::JobService&, Request&, http::Responder);
using Handler = std::variant<Answers, TakesUpload, AnswersLater>;

struct RouteLine {
  const char* method;
  const char* path;  // under BASE_PATH
  Handler handler;
  void (*describe)(Route&);
};

// In this order: matching and the API description follow it.
const RouteLine ROUTES[] = {
    {"POST", "/analyze-path", h::start_local_analysis, d::start_local_analysis},
    {"POST", "/restore", h::restore_analysis, d::restore_analysis},
    {"POST", "/analyze", h::start_analysis, d::start_analysis},
    {"GET", "", h::list_jobs, d::list_jobs},
    {"GET", "/{job_id}", h::analysis_status, d::analysis_status},
    {"GET", "/{job_id}/review", h::get_review, d::get_review},
    {"PUT", "/{job_id}/review", h::save_review, d::save_review},
    {"GET", "/{job_id}/media", h::media_link, d::media_link},
    {"GET", "/{job_id}/frame/{candidate_id}", h::candidate_frame, d::candidate_frame},
    {"GET", "/{job_id}/strip/{candidate_id}", h::candidate_strip, d::candidate_strip},
    {"DELETE", "/{job_id}", h::cancel_or_delete, d::cancel_or_delete},
    {"POST", "/{job_id}/montage", h::start_montage, d::start_montage},
    {"GET", "/{job_id}/montage", h::montage_status, d::montage_status},
    {"GET", "/{job_id}/montage/download", h::download_montage, d::download_montage},
    {"POST", "/{job_id}/reel", h::start_reel, d::start_reel},
    {"GET", "/{job_id}/montages", h::list_montages, d::list_montages},
    {"GET", "/{job_id}/montages/{montage_id}/download", h::download_montage_by_id, d::download_montage_by_id},
    {"DELETE", "/{job_id}/montages/{montage_id}", h::delete_montage, d::delete_montage},
    {"GET", "/{job_id}/source", h::job_source, d::job_source},
    {"POST", "/{job_id}/moments", h::add_moment, d::add_moment},
    {"POST", "/{job_id}/others/{candidate_id}/keep", h::keep_other, d::keep_other},
    {"DELETE", "/{job_id}/montage", h::cancel_montage, d::cancel_montage},
    {"POST", "/{job_id}/music", h::upload_music, d::upload_music},
    {"POST", "/{job_id}/clips", h::start_clip_export, d::start_clip_export},
    {"GET", "/{job_id}/clips/{montage_id}/download", h::download_clips, d::download_clips},
};

// Binds a handler to the service, in the slot of the route that its kind calls.
struct Bind {
  Route& r;
  jobs::JobService& service;
  void operator()(Answers f) const {
    r.handler = [f, &service = service](Request& q) { return f(service, q); };
  }
  void operator()(TakesUpload f) const {
    r.start_upload = [f, &service = service](Request& q) { return f(service, q); };
  }
  void operator()(AnswersLater f) const {
    r.deferred = [f, &service = service](Request& q, http::Responder respond) { f(service, q, std::move(respond)); };
  }
};

}  // namespace

void register_routes(http::Router& router, jobs::JobService& service) {
  add_api_schemas(router);
  for (const RouteLine& line : ROUTES) {
    Route r;
    r.method = line.method;
    r.path = BASE_PATH + line.path;
    line.describe(r);
    std::visit(Bind{r, service}, line.handler);
    router.add(std::move(r));
  }
}

}  // namespace trovik::api
