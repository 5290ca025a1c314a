#pragma once
// What the fuzz targets share: the service's route table with every handler replaced by one
// that only echoes what validation let through, so that no input starts work or touches files.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/http/router.hpp"
#include "app/main.hpp"

namespace trovik::fuzzing {

inline constexpr core::RefusalSpec FUZZ_UPLOAD_LIMIT{"fuzz_upload_limit", core::RefusalKind::TooLarge, "too large", ""};

// Counts an upload's bytes; refuses more than a megabyte like a full disk would.
class CountingSink : public http::UploadSink {
 public:
  void write(std::string_view chunk) override {
    bytes_ += chunk.size();
    if (bytes_ > 1024 * 1024) throw core::Refusal(FUZZ_UPLOAD_LIMIT);
  }
  http::Response finish() override { return http::Response::json(http::Json{{"bytes", bytes_}}); }
  void abort() noexcept override {}

 private:
  size_t bytes_ = 0;
};

// The service's routes (declarations, schemas, limits) with echoing handlers.
inline const http::Router& echo_router() {
  static const http::Router router = [] {
    // The application sets up its work root; give it a scratch one.
    std::filesystem::path root = std::filesystem::temp_directory_path() / "trovik-fuzz-work-root";
    setenv("TROVIK_WORK_ROOT", root.c_str(), 1);
    // Console lines are still made (their text comes from the input) but not written.
    core::log::set_sink([](const std::string&) {});
    http::Router echo;
    // Lives as long as the process: the routes' declarations come from it.
    static app::Application application;
    for (http::Route route : application.router().routes()) {
      if (route.body == http::BodyKind::Stream) {
        route.start_upload = [](http::Request&) {
          http::UploadStart start;
          start.sink = std::make_unique<CountingSink>();
          return start;
        };
      } else {
        route.deferred = nullptr;
        route.handler = [](http::Request& r) {
          return http::Response::json(http::Json{{"query", r.query}, {"body", r.body}, {"params", r.path_params}});
        };
      }
      echo.add(std::move(route));
    }
    return echo;
  }();
  return router;
}

// The declared route with this handler name; aborts when there is none (a renamed route).
inline const http::Route& route_named(const std::string& name) {
  for (const auto& r : echo_router().routes())
    if (r.name == name) return r;
  std::abort();
}

}  // namespace trovik::fuzzing
