// What the player decided: the review, moments added by hand, other players' kills taken back.
#include <cstdint>

#include "app/api/handlers/handlers.hpp"
#include "app/jobs/job_service.hpp"

namespace trovik::api::handlers {

Response get_review(Jobs& service, Request& q) {
  Response response = Response::json(service.review(q.path_params["job_id"]));
  response.set_header("Cache-Control", "no-store");
  return response;
}

// A stale save (jobs::ReviewConflict) is answered 409 with the current review it carries.
Response save_review(Jobs& service, Request& q) {
  return Response::json(
      service.save_review(q.path_params["job_id"], q.body["revision"].get<std::uint64_t>(), q.body["review"]));
}

Response add_moment(Jobs& service, Request& q) {
  return Response::json(service.add_moment(q.path_params["job_id"], q.body["time"].get<double>()));
}

Response keep_other(Jobs& service, Request& q) {
  return Response::json(service.keep_other(q.path_params["job_id"], q.path_params["candidate_id"]));
}

}  // namespace trovik::api::handlers
