#pragma once
// The HTTP application: the job service and the route table of the whole service.
#include <memory>

#include "app/http/router.hpp"
#include "app/jobs/job_service.hpp"

namespace trovik::app {

inline constexpr const char* API_TITLE = "Trovik API";
inline constexpr const char* API_VERSION = "0.1.0";

class Application {
 public:
  // Resolves the settings, creates the work root, starts the job service (taking back the
  // finished jobs of the work root) and builds the route table. Throws when the work root cannot
  // be created.
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Stops the job service (see JobService::~JobService).
  ~Application() = default;

  const http::Router& router() const { return *router_; }
  jobs::JobService& job_service() { return *jobs_; }
  // Logs what the service runs with: the model (a warning when the file is missing), the work
  // root, whether the token guard is on.
  void log_configuration() const;
  // Stops background work at shutdown.
  void shutdown();

 private:
  std::unique_ptr<jobs::JobService> jobs_;
  // The routes' handlers hold the job service: made after it, gone before it.
  std::unique_ptr<http::Router> router_;
};

}  // namespace trovik::app
