#include "app/http/file_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "app/core/log.hpp"
#include "app/core/source_file.hpp"
#include "app/core/text.hpp"
#include "app/http/refusals.hpp"
#include "app/http/router.hpp"

namespace trovik::http {

namespace bhttp = boost::beast::http;

namespace {

// A single byte range of a file of the given size: first and last byte, both included.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
enum class RangeAnswer { Whole, Partial, Unsatisfiable };

bool parse_uint(std::string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n". Anything else (several ranges, other units, bad syntax)
// is ignored and the whole file is sent, as the standard allows.
RangeAnswer parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  const std::string value = core::trim(header);
  const std::string unit = "bytes=";
  if (value.compare(0, unit.size(), unit) != 0) return RangeAnswer::Whole;
  const std::string spec = core::trim(std::string_view(value).substr(unit.size()));
  auto dash = spec.find('-');
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return RangeAnswer::Whole;
  const std::string a = core::trim(std::string_view(spec).substr(0, dash));
  const std::string b = core::trim(std::string_view(spec).substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    if (!parse_uint(b, last)) return RangeAnswer::Whole;
    if (last == 0 || size == 0) return RangeAnswer::Unsatisfiable;
    range.first = last >= size ? 0 : size - last;
    range.last = size - 1;
    return RangeAnswer::Partial;
  }
  if (!parse_uint(a, first)) return RangeAnswer::Whole;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!parse_uint(b, last) || last < first) {
    return RangeAnswer::Whole;
  }
  if (first >= size) return RangeAnswer::Unsatisfiable;
  range.first = first;
  range.last = std::min(last, size - 1);
  return RangeAnswer::Partial;
}

// A descriptor this answer opened itself, closed when the body is done with it.
struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { ::close(fd); }
};

// The file to send, open, with what fstat says of it now.
struct OpenedFile {
  std::shared_ptr<const void> owner;
  int fd = -1;
  struct stat st {};
};

// Opens a regular file for reading; a FIFO or device is refused at the moment of use rather than
// blocking the event loop.
std::optional<OpenedFile> open_regular_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  OpenedFile out;
  out.owner = std::make_shared<const OwnedFd>(fd);
  out.fd = fd;
  if (::fstat(fd, &out.st) != 0 || !S_ISREG(out.st.st_mode)) return std::nullopt;
  return out;
}

// The handler's own open file: checked again (regular file) and measured now, by its descriptor.
std::optional<OpenedFile> already_open(std::shared_ptr<const core::SourceFile> file) {
  OpenedFile out;
  out.fd = file->fd();
  if (out.fd < 0 || ::fstat(out.fd, &out.st) != 0 || !S_ISREG(out.st.st_mode)) return std::nullopt;
  out.owner = std::move(file);
  return out;
}

std::string file_name_for_log(const Response& res) {
  if (res.file) return res.file->string();
  return "an open file (descriptor " + std::to_string(res.open_file->fd()) + ")";
}

}  // namespace

FileAnswer make_file_message(Response res, unsigned version, bool keep_alive,
                             const std::optional<std::string>& range_header) {
  FileAnswer out;
  try {
    std::optional<OpenedFile> file = res.open_file ? already_open(res.open_file) : open_regular_file(*res.file);
    if (!file) {
      core::log::error("cannot send " + file_name_for_log(res) + ": not a readable regular file");
      out.instead = internal_error();
      return out;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(file->st.st_size);
    auto msg = std::make_unique<FileMessage>(static_cast<bhttp::status>(res.status), version);
    msg->body().owner = std::move(file->owner);
    msg->body().fd = file->fd;
    msg->body().length = size;
    ByteRange range;
    RangeAnswer answer = RangeAnswer::Whole;
    if (res.ranges) {
      res.set_header("Accept-Ranges", "bytes");
      if (range_header && res.status == 200) answer = parse_range(*range_header, size, range);
    }
    if (answer == RangeAnswer::Unsatisfiable) {
      Response outside = refused(refusals::RANGE_OUTSIDE);
      outside.headers = res.headers;
      outside.set_header("Content-Range", "bytes */" + std::to_string(size));
      out.instead = std::move(outside);
      return out;
    }
    set_headers(res, *msg);
    if (answer == RangeAnswer::Partial) {
      msg->result(bhttp::status::partial_content);
      msg->body().offset = range.first;
      msg->body().length = range.last - range.first + 1;
      msg->set(bhttp::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" + std::to_string(size));
    }
    msg->keep_alive(keep_alive);
    msg->prepare_payload();
    out.message = std::move(msg);
  } catch (const std::exception& e) {
    core::log::error("cannot send " + file_name_for_log(res) + ": " + e.what());
    out.instead = internal_error();
  }
  return out;
}

}  // namespace trovik::http
