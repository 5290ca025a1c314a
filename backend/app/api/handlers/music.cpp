// Music files uploaded for a finished job's montages.
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "app/api/handlers/handlers.hpp"
#include "app/jobs/job_service.hpp"

namespace trovik::api::handlers {

using core::Json;

namespace {

// A music file written into its job as it arrives; the answer names the file to put in a
// montage's music path.
class MusicSink : public http::UploadSink {
 public:
  explicit MusicSink(std::unique_ptr<jobs::Upload> upload) : upload_(std::move(upload)) {}
  void write(std::string_view chunk) override { upload_->write(chunk); }
  Response finish() override {
    const std::filesystem::path path = upload_->finish();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return Response::json(
        Json{{"path", path.string()}, {"filename", path.filename().string()}, {"size", ec ? 0 : size}});
  }
  void abort() noexcept override { upload_->abort(); }

 private:
  std::unique_ptr<jobs::Upload> upload_;
};

}  // namespace

UploadStart upload_music(Jobs& service, Request& q) {
  UploadStart start;
  start.sink = std::make_unique<MusicSink>(service.begin_music_upload(
      q.path_params["job_id"], q.query["filename"].get<std::string>(), q.header("content-length")));
  return start;
}

}  // namespace trovik::api::handlers
