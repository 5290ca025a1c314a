#include "app/jobs/uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/ids.hpp"
#include "app/core/text.hpp"
#include "app/jobs/clip_rules.hpp"
#include "app/jobs/job_directory.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/sources.hpp"
#include "app/jobs/writing.hpp"

namespace trovik::jobs {

namespace fs = std::filesystem;
using core::Refusal;

namespace {

// The final component of a file name as the user gave it ("a/b/clip.mp4" → "clip.mp4").
std::string final_component(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  auto slash = name.find_last_of('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  return last == "." ? std::string() : last;
}

}  // namespace

// Writes an upload into the job directory as it arrives; removes the directory on failure.
class UploadJob : public Upload {
 public:
  UploadJob(std::shared_ptr<Uploads> uploads, std::string job_id, std::shared_ptr<JobDirectory> directory,
            fs::path file, int fd, std::string player, std::string filename)
      : uploads_(std::move(uploads)), job_id_(std::move(job_id)), directory_(std::move(directory)),
        work_dir_(directory_->path()), file_(std::move(file)), fd_(fd), player_(std::move(player)),
        filename_(std::move(filename)) {
    uploads_->enter(this);
  }

  ~UploadJob() override {
    uploads_->leave(this);
    if (!done_) abort();
  }

  void write(std::string_view chunk) override {
    if (chunk.empty()) return;
    count_ += chunk.size();
    if (count_ > MAX_SOURCE_BYTES) throw Refusal(refusals::UPLOAD_TOO_LARGE);
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        cannot_write("the upload", std::error_code(errno, std::generic_category()));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  std::string finish() override {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      int e = errno;
      abort();
      cannot_write("the upload", std::error_code(e, std::generic_category()));
    }
    if (count_ == 0) {
      abort();
      throw Refusal(refusals::UPLOAD_EMPTY);
    }
    done_ = true;
    try {
      return uploads_->submit_(new_job(job_id_, directory_, file_.string(), SourceKind::Upload, player_, filename_,
                                       "Uploaded " + megabytes(count_) + " MB. Preparing BGMI scan."));
    } catch (...) {
      done_ = false;
      abort();
      throw;
    }
  }

  void abort() noexcept override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    core::remove_quietly(work_dir_);
    done_ = true;
  }

 private:
  std::shared_ptr<Uploads> uploads_;
  std::string job_id_;
  std::shared_ptr<JobDirectory> directory_;
  fs::path work_dir_;
  fs::path file_;
  int fd_;
  std::string player_;
  std::string filename_;
  std::uint64_t count_ = 0;
  bool done_ = false;
};

Uploads::Uploads(fs::path work_root, std::size_t limit, Submit submit)
    : work_root_(std::move(work_root)), limit_(limit), submit_(std::move(submit)) {}

void Uploads::enter(Upload* upload) {
  std::lock_guard<std::mutex> lock(mutex_);
  arriving_.insert(upload);
}

void Uploads::leave(Upload* upload) {
  std::lock_guard<std::mutex> lock(mutex_);
  arriving_.erase(upload);
}

void Uploads::abort_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Upload* upload : arriving_) upload->abort();
}

std::unique_ptr<Upload> Uploads::begin(const std::string& ign, const std::string& raw_filename,
                                       const std::optional<std::string>& declared_length) {
  std::string player = core::trim(ign);
  if (!name_long_enough(player)) throw Refusal(refusals::PLAYER_NAME_MISSING);
  std::string filename = core::first_chars(final_component(raw_filename.empty() ? "gameplay.mp4" : raw_filename), 255);
  std::string extension = core::video_extension(filename);
  if (!allowed_video_extension(extension)) throw Refusal(refusals::UPLOAD_TYPE);
  // A declared length beyond the limit is refused before a byte is written; the transport has
  // refused one that is not a number.
  if (declared_length) {
    std::string text = core::trim(*declared_length);
    bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits && (text.size() > 19 || std::stoull(text) > MAX_SOURCE_BYTES)) throw Refusal(refusals::UPLOAD_TOO_LARGE);
  }
  {
    // Each upload holds a job directory and a buffer while it arrives: a bounded number at once.
    std::lock_guard<std::mutex> lock(mutex_);
    if (arriving_.size() >= limit_) throw Refusal(refusals::UPLOADS_BUSY);
  }
  std::string job_id = core::new_job_id();
  auto directory = writing("a job directory in " + work_root_.string(),
                           [&] { return JobDirectory::create(work_root_ / job_id); });
  const fs::path& work_dir = directory->path();
  fs::path file = work_dir / ("source" + extension);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    core::remove_quietly(work_dir);
    cannot_write("the upload", std::error_code(e, std::generic_category()));
  }
  return std::make_unique<UploadJob>(shared_from_this(), job_id, directory, file, fd, player, filename);
}

}  // namespace trovik::jobs
