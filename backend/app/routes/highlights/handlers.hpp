#pragma once
// The job service's route handlers.
#include "app/http/types.hpp"

namespace trovik::highlights {

http::Response restore_analysis(http::Request& request);
http::Response analysis_status(http::Request& request);
http::Response cancel_or_delete(http::Request& request);
http::Response start_local_analysis(http::Request& request);
http::UploadStart start_analysis(http::Request& request);
http::Response candidate_frame(http::Request& request);
http::Response start_montage(http::Request& request);
http::Response montage_status(http::Request& request);
http::Response download_montage(http::Request& request);

}  // namespace trovik::highlights
