// Each clip as its own file: the export that renders them and its zip.
#include <string>

#include "app/api/handlers/handlers.hpp"
#include "app/core/errors.hpp"
#include "app/jobs/job_service.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/refusals.hpp"

namespace trovik::api::handlers {

using core::Json;

Response start_clip_export(Jobs& service, Request& q) {
  std::string montage_id = service.start_clip_export(q.path_params["job_id"], jobs::parse_montage_request(q.body));
  return Response::json(Json{{"status", "processing"}, {"montage_id", montage_id}});
}

Response download_clips(Jobs& service, Request& q) {
  const jobs::FileToSend file = service.montage_file(q.path_params["job_id"], q.path_params["montage_id"]);
  // A montage's MP4 is no export of clips: only a zip goes out under this route's type.
  const std::string& name = file.name;
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) {
    throw core::Refusal(jobs::refusals::CLIPS_NOT_FOUND);
  }
  Response response = Response::open_file_response(file.open, "application/zip");
  // The export's name is made from the title made safe (ASCII).
  response.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return response;
}

}  // namespace trovik::api::handlers
