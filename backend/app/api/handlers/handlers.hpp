#pragma once
// The handlers of the routes under /api/highlights, one function each: read the validated input,
// call the job service, answer. What the service refuses is thrown on as core::Refusal and
// answered by the HTTP layer (http::error_response), data it carries included.
#include "app/http/router.hpp"
#include "app/http/types.hpp"

namespace trovik::jobs {
class JobService;
}

namespace trovik::api::handlers {

using http::Request;
using http::Responder;
using http::Response;
using http::UploadStart;
using Jobs = jobs::JobService;

// Jobs.
Response start_local_analysis(Jobs& service, Request& q);
Response restore_analysis(Jobs& service, Request& q);
UploadStart start_analysis(Jobs& service, Request& q);
Response list_jobs(Jobs& service, Request& q);
Response analysis_status(Jobs& service, Request& q);
void cancel_or_delete(Jobs& service, Request& q, Responder respond);
Response job_source(Jobs& service, Request& q);
Response media_link(Jobs& service, Request& q);

// Frames.
void candidate_frame(Jobs& service, Request& q, Responder respond);
void candidate_strip(Jobs& service, Request& q, Responder respond);

// Reviews.
Response get_review(Jobs& service, Request& q);
Response save_review(Jobs& service, Request& q);
Response add_moment(Jobs& service, Request& q);
Response keep_other(Jobs& service, Request& q);

// Montages.
Response start_montage(Jobs& service, Request& q);
Response montage_status(Jobs& service, Request& q);
Response download_montage(Jobs& service, Request& q);
Response start_reel(Jobs& service, Request& q);
Response list_montages(Jobs& service, Request& q);
Response download_montage_by_id(Jobs& service, Request& q);
Response start_clip_export(Jobs& service, Request& q);
Response download_clips(Jobs& service, Request& q);
Response delete_montage(Jobs& service, Request& q);
Response cancel_montage(Jobs& service, Request& q);
UploadStart upload_music(Jobs& service, Request& q);

}  // namespace trovik::api::handlers
