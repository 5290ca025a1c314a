#pragma once
// What each route declares apart from its handler: its name and summary, the input it takes
// (validated before the handler runs), how it runs, and every answer it can give, for the API
// description. One function per route, grouped like the handlers.
#include "app/http/router.hpp"

namespace trovik::api::descriptions {

// Jobs.
void start_local_analysis(http::Route& r);
void restore_analysis(http::Route& r);
void start_analysis(http::Route& r);
void list_jobs(http::Route& r);
void analysis_status(http::Route& r);
void cancel_or_delete(http::Route& r);
void job_source(http::Route& r);
void media_link(http::Route& r);

// Frames.
void candidate_frame(http::Route& r);
void candidate_strip(http::Route& r);

// Reviews.
void get_review(http::Route& r);
void save_review(http::Route& r);
void add_moment(http::Route& r);
void keep_other(http::Route& r);

// Montages.
void start_montage(http::Route& r);
void montage_status(http::Route& r);
void download_montage(http::Route& r);
void start_reel(http::Route& r);
void list_montages(http::Route& r);
void download_montage_by_id(http::Route& r);
void start_clip_export(http::Route& r);
void download_clips(http::Route& r);
void delete_montage(http::Route& r);
void cancel_montage(http::Route& r);
void upload_music(http::Route& r);

}  // namespace trovik::api::descriptions
