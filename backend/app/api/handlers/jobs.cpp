// Making, listing, following and removing jobs, and serving their media.
#include <filesystem>
#include <memory>
#include <utility>

#include "app/api/handlers/handlers.hpp"
#include "app/api/routes.hpp"
#include "app/core/files.hpp"
#include "app/core/paths.hpp"
#include "app/http/signed_links.hpp"
#include "app/jobs/job_service.hpp"

namespace trovik::api::handlers {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The comparisons are exact, so this counts on core::video_extension giving a lowercase extension
// with its dot. An extension that matches none of the branches is served as MP4.
std::string video_content_type(const fs::path& path) {
  std::string ext = core::video_extension(path.filename().string());
  if (ext == ".webm") return "video/webm";
  if (ext == ".mkv") return "video/x-matroska";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".avi") return "video/x-msvideo";
  return "video/mp4";  // .mp4, .m4v
}

// Shared by the local, restored and uploaded ways of making a job, so all three answer with the
// same body.
Response job_created(const std::string& id) { return Response::json(Json{{"job_id", id}}); }

// An upload written into its job as it arrives.
class UploadSink : public http::UploadSink {
 public:
  // Takes over the upload: the sink is its only owner, and destroying the sink destroys the upload
  // too.
  explicit UploadSink(std::unique_ptr<jobs::Upload> upload) : upload_(std::move(upload)) {}
  void write(std::string_view chunk) override { upload_->write(chunk); }
  Response finish() override {
    // The job's id is known to this sink only once the upload is finished, so the answer cannot be
    // built earlier.
    std::string id = upload_->finish();
    Response r = job_created(id);
    // Repeats the id from the body, so a client can take it from the headers without parsing the
    // JSON.
    r.set_header("X-Highlight-Job-Id", id);
    return r;
  }
  void abort() noexcept override { upload_->abort(); }

 private:
  std::unique_ptr<jobs::Upload> upload_;
};

}  // namespace

// "~/Videos/match.mp4" as a shell reads it: the service's user's home.
Response start_local_analysis(Jobs& service, Request& q) {
  // "~" is expanded before the service sees the path, because the file system itself gives "~" no
  // meaning.
  return job_created(service.analyze_local(core::expand_home(q.body["source_path"].get<std::string>()),
                                           q.body["ign"].get<std::string>()));
}

// Takes the same path and name as a local analysis plus a result saved earlier, which is handed to
// the service as the request carried it.
Response restore_analysis(Jobs& service, Request& q) {
  return job_created(service.restore(core::expand_home(q.body["source_path"].get<std::string>()),
                                     q.body["ign"].get<std::string>(), q.body["result"]));
}

UploadStart start_analysis(Jobs& service, Request& q) {
  UploadStart start;
  // begin_upload runs before any of the body is written, so a refusal thrown there leaves no sink
  // behind. UploadSink is the class above, not the http one it derives from.
  start.sink = std::make_unique<UploadSink>(service.begin_upload(
      q.query["ign"].get<std::string>(), q.query["filename"].get<std::string>(), q.header("content-length")));
  return start;
}

Response list_jobs(Jobs& service, Request&) { return Response::json(Json{{"jobs", service.list()}}); }

Response analysis_status(Jobs& service, Request& q) {
  Response response;
  // The service gives the status as finished text, so it becomes the body directly instead of
  // passing through Response::json.
  response.body = service.status_text(q.path_params["job_id"]);
  return response;
}

// Answers once the job's directory is gone (preview frames being made finish first).
void cancel_or_delete(Jobs& service, Request& q, Responder respond) {
  // The callback may run after this function has returned, hence the copy of respond. Any outcome
  // other than Deleted is reported as "cancelling", which tells the client to delete again later.
  service.remove(q.path_params["job_id"], [respond](jobs::Removal removal) {
    respond(Response::json(Json{{"status", removal == jobs::Removal::Deleted ? "deleted" : "cancelling"}}));
  });
}

Response job_source(Jobs& service, Request& q) {
  jobs::FileToSend file = service.source_file(q.path_params["job_id"]);
  // The very file the job's check opened: a path swapped since is never read.
  Response response = Response::open_file_response(file.open, video_content_type(file.path));
  // Lets a player seek in the video by asking for byte ranges instead of reading from the start.
  response.ranges = true;
  // no-cache still lets the browser store the video, but it must check with the service before
  // using the stored copy.
  response.set_header("Cache-Control", "private, no-cache");
  return response;
}

Response media_link(Jobs& service, Request& q) {
  const std::string& id = q.path_params["job_id"];
  // Called for its check alone, before anything is signed, so an id the service refuses never gets
  // a link.
  service.require(id);
  // Computed once and used twice below: the signed expiry and the one in the answer have to be the
  // same number.
  const std::int64_t expires = http::unix_now() + http::SIGNED_LINK_LIFETIME;
  // The signature covers the job's own path, "/api/highlights/" plus the id, and the expiry.
  // "query" is a bare name=value pair without "?", for the client to append to a media address.
  Response response = Response::json(Json{
      {"query", std::string(http::SIGNED_LINK_PARAM) + "=" + http::sign_link(BASE_PATH + "/" + id, expires)},
      {"expires_at", expires}});
  // A stored answer could hand out a link that has expired in the meantime.
  response.set_header("Cache-Control", "no-store");
  return response;
}

}  // namespace trovik::api::handlers
