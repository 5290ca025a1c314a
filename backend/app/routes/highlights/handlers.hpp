#pragma once
// The job service's route handlers.
#include "app/http/router.hpp"

namespace trovik::highlights {

http::Response restore_analysis(http::Request& request);
http::Response analysis_status(http::Request& request);
// Answers once the job's directory is gone (deferred: preview frames being made finish first).
void cancel_or_delete(http::Request& request, http::Responder respond);
http::Response start_local_analysis(http::Request& request);
http::UploadStart start_analysis(http::Request& request);
// Answers from a frame worker once the picture is made (deferred).
void candidate_frame(http::Request& request, http::Responder respond);
http::Response start_montage(http::Request& request);
http::Response montage_status(http::Request& request);
http::Response download_montage(http::Request& request);

}  // namespace trovik::highlights
