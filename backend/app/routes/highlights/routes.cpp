#include "app/routes/highlights/routes.hpp"

#include <memory>

#include "app/routes/highlights/handlers.hpp"
#include "app/routes/highlights/montage_request.hpp"

namespace trovik::highlights {

using http::Field;
using http::Route;
using http::Schema;
using core::Json;

namespace {

Schema local_analysis_request() {
  return Schema{"LocalAnalysisRequest",
                {Field::string("source_path").require().length(3, 32767).describe("Path of a video on the local disk"),
                 Field::string("ign").require().length(3, 64).describe("The player's in-game name")}};
}

Schema restore_request() {
  Schema s = local_analysis_request();
  s.name = "RestoreAnalysisRequest";
  s.fields.push_back(Field::any_object("result").require().describe("A saved analysis result"));
  return s;
}

Route route(std::string method, std::string path, std::string name, std::string summary) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.name = std::move(name);
  r.summary = std::move(summary);
  r.tags = {"highlights"};
  return r;
}

}  // namespace

void register_routes(http::Router& router) {
  const std::string base = "/api/highlights";
  {
    Route r = route("POST", base + "/analyze-path", "start_local_analysis", "Analyse a local video in place");
    r.body = http::BodyKind::Json;
    r.body_schema = local_analysis_request();
    r.handler = start_local_analysis;
    router.add(std::move(r));
  }
  {
    Route r = route("POST", base + "/restore", "restore_analysis", "Restore a saved review");
    r.body = http::BodyKind::Json;
    r.body_schema = restore_request();
    r.handler = restore_analysis;
    router.add(std::move(r));
  }
  {
    Route r = route("POST", base + "/analyze", "start_analysis", "Upload a video and analyse it");
    r.body = http::BodyKind::Stream;
    r.query_schema = Schema{"", {Field::string("ign").optional_value(""), Field::string("filename").optional_value("gameplay.mp4")}};
    r.start_upload = start_analysis;
    router.add(std::move(r));
  }
  {
    Route r = route("GET", base + "/{job_id}", "analysis_status", "Job status");
    r.handler = analysis_status;
    router.add(std::move(r));
  }
  {
    Route r = route("GET", base + "/{job_id}/frame/{candidate_id}", "candidate_frame", "Candidate preview frame");
    r.query_schema = Schema{"", {Field::number("offset").optional_value(0.0).range(-10.0, 4.0)}};
    r.blocking = true;
    r.handler = candidate_frame;
    router.add(std::move(r));
  }
  {
    Route r = route("DELETE", base + "/{job_id}", "cancel_or_delete", "Cancel or delete a job");
    r.handler = cancel_or_delete;
    router.add(std::move(r));
  }
  {
    Route r = route("POST", base + "/{job_id}/montage", "start_montage", "Render a montage");
    r.body = http::BodyKind::Json;
    r.body_schema = montage_request_schema();
    r.handler = start_montage;
    router.add(std::move(r));
  }
  {
    Route r = route("GET", base + "/{job_id}/montage", "montage_status", "Montage render status");
    r.handler = montage_status;
    router.add(std::move(r));
  }
  {
    Route r = route("GET", base + "/{job_id}/montage/download", "download_montage", "Download the montage");
    r.handler = download_montage;
    router.add(std::move(r));
  }
}

}  // namespace trovik::highlights
