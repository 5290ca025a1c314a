#include "app/http/file_body.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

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

enum class Number { Valid, Invalid, TooLarge };

// Decimal digits only; a value past 64 bits is told apart from bad syntax.
Number parse_uint(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return Number::Invalid;
  for (char c : text)
    if (c < '0' || c > '9') return Number::Invalid;
  value = 0;
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return Number::TooLarge;
    value = value * 10 + digit;
  }
  return Number::Valid;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n". Bad syntax, other units and several ranges are ignored
// and the whole file is sent, as the standard allows; a number no file can reach is outside
// every file, never a reason to send the whole.
RangeAnswer parse_range(std::string_view header, std::uint64_t size, ByteRange& range) {
  const std::string value = core::trim(header);
  const std::string unit = "bytes=";
  if (core::to_lower_ascii(std::string_view(value).substr(0, unit.size())) != unit) return RangeAnswer::Whole;
  const std::string spec = core::trim(std::string_view(value).substr(unit.size()));
  auto dash = spec.find('-');
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return RangeAnswer::Whole;
  const std::string a = core::trim(std::string_view(spec).substr(0, dash));
  const std::string b = core::trim(std::string_view(spec).substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  Number na = a.empty() ? Number::Valid : parse_uint(a, first);
  Number nb = b.empty() ? Number::Valid : parse_uint(b, last);
  if ((a.empty() && b.empty()) || na == Number::Invalid || nb == Number::Invalid) return RangeAnswer::Whole;
  if (na == Number::TooLarge || nb == Number::TooLarge) return RangeAnswer::Unsatisfiable;
  if (a.empty()) {  // the last n bytes
    if (last == 0 || size == 0) return RangeAnswer::Unsatisfiable;
    range.first = last >= size ? 0 : size - last;
    range.last = size - 1;
    return RangeAnswer::Partial;
  }
  if (b.empty()) last = UINT64_MAX;
  else if (last < first) return RangeAnswer::Whole;
  if (first >= size) return RangeAnswer::Unsatisfiable;
  range.first = first;
  range.last = std::min(last, size - 1);
  return RangeAnswer::Partial;
}

// A strong tag of the open file as it is now: a change of inode, size or modification time
// changes it.
std::string entity_tag(const struct stat& st) {
  char text[80];
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx.%lx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<unsigned long>(st.st_mtim.tv_nsec));
  return text;
}

// An HTTP date (IMF-fixdate), written without the locale.
std::string http_date(std::time_t when) {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm t {};
  if (!::gmtime_r(&when, &t)) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[t.tm_wday % 7], t.tm_mday,
                MONTHS[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// Whether a list of entity tags ("*", or tags separated by commas) holds the given one. Weak
// comparison ignores a "W/" on either side; strong comparison never matches a weak tag.
bool tag_listed(std::string_view list, const std::string& tag, bool weak) {
  if (core::trim(list) == "*") return true;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = core::trim(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (item.rfind("W/", 0) == 0) {
      if (!weak) item.clear();
      else item.erase(0, 2);
    }
    if (!item.empty() && item == tag) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// If-Range holds this file's tag or its Last-Modified date exactly: the range may be sent.
bool if_range_holds(const std::string& value, const std::string& tag, const std::string& modified) {
  std::string v = core::trim(value);
  if (!v.empty() && (v.front() == '"' || v.rfind("W/", 0) == 0)) return v == tag;  // strong comparison
  return !modified.empty() && v == modified;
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

FileAnswer make_file_message(Response res, unsigned version, bool keep_alive, const FileConditions& asked) {
  FileAnswer out;
  try {
    std::optional<OpenedFile> file = res.open_file ? already_open(res.open_file) : open_regular_file(*res.file);
    if (!file) {
      core::log::error("cannot send " + file_name_for_log(res) + ": not a readable regular file");
      out.instead = internal_error();
      return out;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(file->st.st_size);
    const std::string tag = entity_tag(file->st);
    const std::string modified = http_date(file->st.st_mtim.tv_sec);
    res.set_header("ETag", tag);
    if (!modified.empty()) res.set_header("Last-Modified", modified);
    if (res.ranges) res.set_header("Accept-Ranges", "bytes");
    if (res.status == 200 && asked.if_none_match && tag_listed(*asked.if_none_match, tag, true)) {
      Response unchanged;
      unchanged.status = 304;
      unchanged.content_type = res.content_type;
      unchanged.headers = res.headers;
      out.instead = std::move(unchanged);
      return out;
    }
    ByteRange range;
    RangeAnswer answer = RangeAnswer::Whole;
    // A range of another version of the file (If-Range does not hold) gets the whole file.
    if (res.ranges && res.status == 200 && asked.range &&
        (!asked.if_range || if_range_holds(*asked.if_range, tag, modified))) {
      answer = parse_range(*asked.range, size, range);
    }
    if (answer == RangeAnswer::Unsatisfiable) {
      Response outside = refused(refusals::RANGE_OUTSIDE);
      outside.headers = res.headers;
      outside.set_header("Content-Range", "bytes */" + std::to_string(size));
      out.instead = std::move(outside);
      return out;
    }
    auto msg = std::make_unique<FileMessage>(static_cast<bhttp::status>(res.status), version);
    msg->body().owner = std::move(file->owner);
    msg->body().fd = file->fd;
    msg->body().length = size;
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
