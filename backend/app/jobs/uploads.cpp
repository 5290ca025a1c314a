#include "app/jobs/uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>

#include <atomic>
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
#include "app/jobs/montage_request.hpp"
#include "app/jobs/sources.hpp"
#include "app/jobs/sweep.hpp"
#include "app/jobs/writing.hpp"
#include "app/services/montage/settings.hpp"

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

// Whether a declared body length (the Content-Length header's text) is beyond `limit`; the
// transport has refused one that is not a number.
bool declared_beyond(const std::optional<std::string>& declared_length, std::uint64_t limit) {
  if (!declared_length) return false;
  std::string text = core::trim(*declared_length);
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  return digits && (text.size() > 19 || std::stoull(text) > limit);
}

// The last suffix of a file name, lower-cased: "Song.MP3" -> ".mp3"; empty for ".mp3" or "song.".
std::string music_suffix(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size()) return {};
  return core::to_lower_ascii(name.substr(dot));
}

// A partial music file: "." + its name + "." + the writer's pid + "-" + a count + ".part".
std::atomic<unsigned> music_parts{0};

fs::path partial_name(const std::string& name) {
  return "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(music_parts++) + ".part";
}

}  // namespace

// An upload written into one open file as it arrives: counted against its limit, and closed and
// checked for a body once whole. Each kind says what becomes of the file.
class FileUpload : public Upload {
 protected:
  // what: the file as the user reads it ("the upload"); too_large and empty: its refusals.
  FileUpload(std::shared_ptr<Uploads> uploads, int fd, std::uint64_t limit, std::string what,
             const core::RefusalSpec& too_large, const core::RefusalSpec& empty)
      : uploads_(std::move(uploads)), fd_(fd), limit_(limit), what_(std::move(what)), too_large_(too_large),
        empty_(empty) {
    uploads_->enter(this);
  }

  void append(std::string_view chunk) {
    count_ += chunk.size();
    if (count_ > limit_) throw Refusal(too_large_);
    writing(what_, [&] { core::write_all(fd_, chunk, "Cannot write " + what_); });
  }

  // Closes the file written whole; a close that fails or a body of nothing ends the upload
  // (abort()) with its refusal.
  void close_whole() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      int e = errno;
      abort();
      cannot_write(what_, std::error_code(e, std::generic_category()));
    }
    if (count_ == 0) {
      abort();
      throw Refusal(empty_);
    }
  }

  // Out of the arriving uploads, first thing in a destructor: abort_all() must never reach an
  // upload that is half destroyed.
  void leave() noexcept { uploads_->leave(this); }

  void close_file() noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  std::uint64_t count() const { return count_; }
  bool done_ = false;

 private:
  std::shared_ptr<Uploads> uploads_;
  int fd_;
  const std::uint64_t limit_;
  const std::string what_;
  const core::RefusalSpec& too_large_;
  const core::RefusalSpec& empty_;
  std::uint64_t count_ = 0;
};

// Writes a music file into a finished job's directory as it arrives, under a partial name that
// becomes the file's own once the body is whole.
class MusicUpload : public FileUpload {
 public:
  MusicUpload(std::shared_ptr<Uploads> uploads, std::unique_ptr<DirectoryHold> hold, core::CancelEventPtr cancel,
              fs::path partial, fs::path target, int fd)
      : FileUpload(std::move(uploads), fd, montage::MAX_MUSIC_BYTES, "the music file", refusals::MUSIC_TOO_LARGE,
                   refusals::MUSIC_EMPTY),
        hold_(std::move(hold)), cancel_(std::move(cancel)), partial_(std::move(partial)), target_(std::move(target)) {}

  ~MusicUpload() override {
    leave();
    if (!done_) abort();
  }

  void write(std::string_view chunk) override {
    if (chunk.empty()) return;
    // The job was deleted: its directory goes once this upload has left it.
    if (cancel_->is_set()) throw Refusal(refusals::JOB_NOT_FOUND);
    append(chunk);
  }

  std::string finish() override {
    close_whole();
    if (cancel_->is_set()) {
      abort();
      throw Refusal(refusals::JOB_NOT_FOUND);
    }
    try {
      writing("the music file", [&] { fs::rename(partial_, target_); });
      done_ = true;
      return check_music_path(target_.string()).string();
    } catch (...) {
      abort();
      throw;
    }
  }

  void abort() noexcept override {
    close_file();
    core::remove_quietly(partial_);
    done_ = true;
  }

 private:
  std::unique_ptr<DirectoryHold> hold_;
  core::CancelEventPtr cancel_;
  fs::path partial_;
  fs::path target_;
};

// Writes an upload into the job directory as it arrives; removes the directory on failure.
class UploadJob : public FileUpload {
 public:
  UploadJob(std::shared_ptr<Uploads> uploads, std::string job_id, std::shared_ptr<JobDirectory> directory,
            fs::path file, int fd, std::string player, std::string filename)
      : FileUpload(uploads, fd, MAX_SOURCE_BYTES, "the upload", refusals::UPLOAD_TOO_LARGE, refusals::UPLOAD_EMPTY),
        uploads_(std::move(uploads)), job_id_(std::move(job_id)), directory_(std::move(directory)),
        work_dir_(directory_->path()), file_(std::move(file)), player_(std::move(player)),
        filename_(std::move(filename)) {}

  ~UploadJob() override {
    leave();
    if (!done_) abort();
  }

  void write(std::string_view chunk) override {
    if (chunk.empty()) return;
    append(chunk);
  }

  std::string finish() override {
    close_whole();
    done_ = true;
    try {
      return uploads_->submit_(new_job(job_id_, directory_, file_.string(), SourceKind::Upload, player_, filename_,
                                       "Uploaded " + megabytes(count()) + " MB. Preparing BGMI scan."));
    } catch (...) {
      done_ = false;
      abort();
      throw;
    }
  }

  void abort() noexcept override {
    close_file();
    core::remove_quietly(work_dir_);
    done_ = true;
  }

 private:
  std::shared_ptr<Uploads> uploads_;
  std::string job_id_;
  std::shared_ptr<JobDirectory> directory_;
  fs::path work_dir_;
  fs::path file_;
  std::string player_;
  std::string filename_;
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

void Uploads::check_room() {
  // Each upload holds a directory and a buffer while it arrives: a bounded number at once.
  std::lock_guard<std::mutex> lock(mutex_);
  if (arriving_.size() >= limit_) throw Refusal(refusals::UPLOADS_BUSY);
}

std::unique_ptr<Upload> Uploads::begin_music(const fs::path& work_dir, std::unique_ptr<DirectoryHold> hold,
                                             core::CancelEventPtr cancel, const std::string& raw_filename,
                                             const std::optional<std::string>& declared_length) {
  // The name as the player knows it, without leading dots (no hidden file) and short enough for
  // the partial name beside it.
  std::string name = core::utf8_sanitize(final_component(raw_filename));
  name.erase(0, name.find_first_not_of('.') == std::string::npos ? name.size() : name.find_first_not_of('.'));
  const std::string suffix = music_suffix(name);
  if (suffix.empty() || montage::MUSIC_EXTENSIONS.count(suffix) == 0) throw Refusal(refusals::MUSIC_TYPE);
  if (name.size() > 200) name = "music" + suffix;
  if (declared_beyond(declared_length, montage::MAX_MUSIC_BYTES)) throw Refusal(refusals::MUSIC_TOO_LARGE);
  if (cancel->is_set()) throw Refusal(refusals::JOB_NOT_FOUND);
  check_room();
  const fs::path dir = work_dir / MUSIC_DIR;
  writing("the music folder", [&] { fs::create_directories(dir); });
  sweep_partial_music(dir);
  const fs::path partial = dir / partial_name(name);
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) cannot_write("the music file", std::error_code(errno, std::generic_category()));
  return std::make_unique<MusicUpload>(shared_from_this(), std::move(hold), std::move(cancel), partial, dir / name, fd);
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
  // A declared length beyond the limit is refused before a byte is written.
  if (declared_beyond(declared_length, MAX_SOURCE_BYTES)) throw Refusal(refusals::UPLOAD_TOO_LARGE);
  check_room();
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
