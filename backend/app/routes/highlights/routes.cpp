#include "app/routes/highlights/routes.hpp"

#include <memory>

#include "app/routes/highlights/handlers.hpp"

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

Schema montage_request() {
  auto clip = std::make_shared<Schema>(Schema{
      "MontageClip",
      {Field::string("id").require(), Field::number("start").require().at_least(0.0),
       Field::number("end").require().above(0.0)}});
  auto music = std::make_shared<Schema>(Schema{
      "MontageMusic",
      {Field::string("path").require().length(3, 32767),
       Field::number("gain_db").optional_value(-12.0).range(-40.0, 6.0),
       Field::boolean("duck").optional_value(true)}});
  auto title = std::make_shared<Schema>(Schema{
      "MontageTitle",
      {Field::string("text").require().length(1, 80), Field::number("seconds").optional_value(2.0).range(0.5, 6.0)}});
  auto options = std::make_shared<Schema>(Schema{
      "MontageOptions",
      {Field::string("aspect").optional_value("source").one_of({"source", "9:16", "9:16-feed", "1:1"}),
       Field::string("transition").optional_value("cut").one_of({"cut", "crossfade", "dip-black"}),
       Field::integer("transition_ms").optional_value(250).range(0, 1000),
       Field::string("fps").optional_value("source").one_of({"source", "30", "60"}),
       Field::string("quality").optional_value("high").one_of({"high", "balanced", "small"}),
       Field::object_of("music", music).allow_null().optional_value(nullptr),
       Field::object_of("title", title).allow_null().optional_value(nullptr)}});
  Field clips = Field::array_of("clips", Field::object_of("clip", clip));
  clips.require().length(1, 100);
  Json ignored = Json::array();
  Json default_settings = http::validate_object(Json::object(), *options, Json::array(), ignored);
  return Schema{"MontageRequest",
                {Field::string("title").optional_value("bgmi-kill-montage"), clips,
                 Field::object_of("settings", options).optional_value(default_settings)}};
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
    r.body_schema = montage_request();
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
