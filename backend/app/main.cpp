/*
 * Assembles the running service: a job service built from the resolved settings, and one route
 * table whose handlers reach it. The constructor does this in a fixed order, with the work root
 * first, then the job service and its recovered jobs, then the routes, and last the API
 * description drawn from the finished table. Startup logging reads the settings back from the job
 * service, and shutdown goes through it too.
 */
#include "app/main.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

#include "app/api/routes.hpp"
#include "app/core/log.hpp"
#include "app/http/layers.hpp"
#include "app/http/static.hpp"

namespace trovik::app {

namespace {

// Reads neither the request nor any job state, so "ok" means only that requests are being
// answered. The route's schema below allows this one field and no other, so change both together.
http::Response healthcheck(http::Request&) { return http::Response::json(core::Json{{"status", "ok"}}); }

}  // namespace

Application::Application() {
  jobs::Settings settings = jobs::resolve_settings();
  // An empty value names the working directory itself, which exists.
  if (!settings.WORK_ROOT.empty()) std::filesystem::create_directories(settings.WORK_ROOT);
  jobs_ = std::make_unique<jobs::JobService>(settings);
  // Runs before any route is registered, so no handler can see the job list before recovery has
  // finished.
  jobs_->recover();
  router_ = std::make_unique<http::Router>();
  http::Router& router = *router_;
  api::register_routes(router, *jobs_);
  // The review page: from <prefix>/share/trovik/web when installed, the checkout's web/ otherwise.
  http::register_page_routes(router, settings.BUNDLE_ROOT / "web");
  {
    http::Route r;
    r.method = "GET";
    r.path = "/health";
    r.name = "healthcheck";
    r.summary = "Health probe";
    r.description = "Answers while the service runs; never guarded by the token.";
    r.handler = healthcheck;
    r.responses = {http::ResponseDoc::json(200, "The service is up.",
                                           core::Json{{"type", "object"},
                                                      {"properties", {{"status", {{"const", "ok"}}}}},
                                                      {"required", {"status"}},
                                                      {"additionalProperties", false}})};
    router.add(std::move(r));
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
    // The handler shares ownership of the string, which is still empty here and is filled after
    // the route is added. Each request gets a copy of the finished text.
    r.handler = [description](http::Request&) {
      http::Response res;
      res.body = *description;
      return res;
    };
    r.responses = {http::ResponseDoc::json(200, "The API description.", core::Json{{"type", "object"}})};
    // The route must be in the table before the text is made; one added after the next statement
    // would be missing from the description.
    router.add(std::move(r));
    *description = core::dump_compact(router.openapi(API_TITLE, API_VERSION));
  }
}

void Application::log_configuration() const {
  const auto& s = jobs_->settings();
  // With an error code the check doesn't throw: a model path that can't be examined gives false
  // and ends in the warning.
  std::error_code ec;
  if (std::filesystem::is_regular_file(s.MODEL_PATH, ec)) {
    core::log::info("Model: " + s.MODEL_PATH.string());
  } else {
    core::log::warning("Model: " + s.MODEL_PATH.string() +
                       " does not exist; analyses will fail until it does (set TROVIK_MODEL_PATH)");
  }
  core::log::info("Work root: " + s.WORK_ROOT.string());
  // A problem here is only logged, so the service still starts with a work root it can't write to.
  if (auto problem = jobs::work_root_problem(s.WORK_ROOT)) {
    core::log::warning("Work root: " + s.WORK_ROOT.string() + " is not writable (" + *problem +
                       "); uploads, analyses and restores will fail until it is");
  }
  core::log::info(http::token_guard_active() ? "Token guard: on (requests under /api/ need x-local-app-token)"
                                             : "Token guard: off (TROVIK_LOCAL_API_TOKEN is unset or blank)");
}

void Application::shutdown() {
  // The job service removes unfinished uploads and stops its workers and their children itself,
  // waiting a little, not for ever.
  jobs_->shutdown(std::chrono::seconds(3));
}

}  // namespace trovik::app
