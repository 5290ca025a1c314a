#include "app/main.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/core/log.hpp"
#include "app/http/layers.hpp"
#include "app/http/static.hpp"
#include "app/routes/highlights/analysis_jobs.hpp"
#include "app/routes/highlights/job_recovery.hpp"
#include "app/routes/highlights/library_routes.hpp"
#include "app/routes/highlights/routes.hpp"
#include "app/routes/highlights/settings.hpp"

namespace trovik::app {

namespace {

http::Response healthcheck(http::Request&) { return http::Response::json(core::Json{{"status", "ok"}}); }

std::unique_ptr<http::Router> make_router() {
  highlights::setup_settings();
  highlights::take_back_jobs();
  auto router = std::make_unique<http::Router>();
  highlights::register_routes(*router);
  highlights::register_library_routes(*router);
  // The review page: from <prefix>/share/trovik/web when installed, the checkout's web/ otherwise.
  http::register_page_routes(*router, highlights::settings().BUNDLE_ROOT / "web");
  {
    http::Route r;
    r.method = "GET";
    r.path = "/health";
    r.name = "healthcheck";
    r.summary = "Health probe";
    r.description = "Answers while the service runs; never guarded by the token.";
    r.handler = healthcheck;
    r.responses = {http::ResponseDoc::json(
        200, "The service is up.",
        core::Json{{"type", "object"},
                   {"properties", {{"status", {{"const", "ok"}}}}},
                   {"required", {"status"}},
                   {"additionalProperties", false}})};
    router->add(std::move(r));
  }
  {
    // The API description, made once the table is complete (it describes itself too).
    auto description = std::make_shared<std::string>();
    http::Route r;
    r.method = "GET";
    r.path = "/openapi.json";
    r.name = "openapi";
    r.summary = "API description";
    r.description = "This document: an OpenAPI 3.1 description of every route.";
    r.handler = [description](http::Request&) {
      http::Response res;
      res.body = *description;
      return res;
    };
    r.responses = {http::ResponseDoc::json(200, "The API description.", core::Json{{"type", "object"}})};
    router->add(std::move(r));
    *description = core::dump_compact(router->openapi(API_TITLE, API_VERSION));
  }
  return router;
}

}  // namespace

const http::Router& build_app() {
  static std::unique_ptr<http::Router> router = make_router();
  return *router;
}

void log_configuration() {
  const auto& s = highlights::settings();
  std::error_code ec;
  if (std::filesystem::is_regular_file(s.MODEL_PATH, ec)) {
    core::log::info("Model: " + s.MODEL_PATH.string());
  } else {
    core::log::warning("Model: " + s.MODEL_PATH.string() +
                       " does not exist; analyses will fail until it does (set TROVIK_MODEL_PATH)");
  }
  core::log::info("Work root: " + s.WORK_ROOT.string());
  core::log::info(http::token_guard_active() ? "Token guard: on (requests under /api/ need x-local-app-token)"
                                             : "Token guard: off (TROVIK_LOCAL_API_TOKEN is unset or blank)");
}

void shutdown_app() {
  // The process then ends without running destructors: the job service removes unfinished
  // uploads and stops its workers and their children itself, waiting a little, not for ever.
  highlights::shutdown_jobs(std::chrono::seconds(3));
}

}  // namespace trovik::app
