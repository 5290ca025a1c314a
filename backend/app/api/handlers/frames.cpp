// Preview pictures, answered from a frame worker once they are made: the request holds no thread
// meanwhile. A failure is answered like any handler's.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/api/handlers/handlers.hpp"
#include "app/core/numbers.hpp"
#include "app/jobs/job_service.hpp"

namespace trovik::api::handlers {

// Returns before there is anything to answer. The callback runs later, so it captures the
// responder by copy and nothing of q or service; a reference to the request could dangle by then.
void candidate_frame(Jobs& service, Request& q, Responder respond) {
  service.frame(q.path_params["job_id"], q.path_params["candidate_id"], q.query["offset"].get<double>(),
             [respond](std::string jpeg, std::exception_ptr failure) {
               // The failure is looked at first, because the picture only counts when there is
               // none. The return keeps the responder from being called twice.
               if (failure) {
                 respond(http::error_response(failure, "candidate_frame"));
                 return;
               }
               Response response;
               response.content_type = "image/jpeg";
               response.body = std::move(jpeg);
               // The browser may reuse the picture for an hour (3600 s) without asking again;
               // private keeps shared caches from storing it.
               response.set_header("Cache-Control", "private, max-age=3600");
               respond(std::move(response));
             });
}

// Works like candidate_frame, but gets one JPEG together with the times of the frames in it.
void candidate_strip(Jobs& service, Request& q, Responder respond) {
  service.strip(q.path_params["job_id"], q.path_params["candidate_id"], q.query["from"].get<double>(),
             q.query["to"].get<double>(), q.query["count"].get<int>(),
             [respond](std::string jpeg, std::vector<double> times, std::exception_ptr failure) {
               if (failure) {
                 respond(http::error_response(failure, "candidate_strip"));
                 return;
               }
               std::string listed;
               // The comma comes before every time except the first: 1.5 and 2.25 give
               // "1.500,2.250".
               for (double t : times) listed += (listed.empty() ? "" : ",") + core::format_fixed(t, 3);
               Response response;
               response.content_type = "image/jpeg";
               response.body = std::move(jpeg);
               response.set_header("Cache-Control", "private, max-age=3600");
               // The body is nothing but JPEG bytes, so the times travel in a header.
               response.set_header("X-Strip-Times", listed);
               respond(std::move(response));
             });
}

}  // namespace trovik::api::handlers
