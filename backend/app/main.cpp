#include "app/main.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "app/routes/highlights/analysis_jobs.hpp"
#include "app/routes/highlights/routes.hpp"
#include "app/routes/highlights/settings.hpp"

namespace trovik::app {

namespace {

http::Response healthcheck(http::Request&) { return http::Response::json(core::Json{{"status", "ok"}}); }

std::unique_ptr<http::Router> make_router() {
  highlights::setup_settings();
  auto router = std::make_unique<http::Router>();
  highlights::register_routes(*router);
  {
    http::Route r;
    r.method = "GET";
    r.path = "/health";
    r.name = "healthcheck";
    r.summary = "Health probe";
    r.handler = healthcheck;
    router->add(std::move(r));
  }
  {
    // The API description; it describes the routes above, not itself.
    auto description = std::make_shared<std::string>(core::dump_compact(router->openapi(API_TITLE, API_VERSION)));
    http::Route r;
    r.method = "GET";
    r.path = "/openapi.json";
    r.name = "openapi";
    r.handler = [description](http::Request&) {
      http::Response res;
      res.body = *description;
      return res;
    };
    router->add(std::move(r));
  }
  return router;
}

}  // namespace

const http::Router& build_app() {
  static std::unique_ptr<http::Router> router = make_router();
  return *router;
}

void shutdown_app() {
  // Workers end with the process; cancelling first lets them stop and reap their ffmpeg
  // children, so none outlives the service. Wait a little for that, not for ever.
  highlights::cancel_all_jobs();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (highlights::any_job_active() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace trovik::app
