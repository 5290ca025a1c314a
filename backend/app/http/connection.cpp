#include "app/http/connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "app/core/log.hpp"

namespace trovik::http::connection_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t MAX_LOGGED_PATH = 300;

std::string milliseconds_since(Clock::time_point started) {
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", ms);
  return buf;
}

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

// Opens a regular file for reading; a FIFO or device is refused at the moment of use rather than
// blocking the event loop. -1 on failure.
int open_regular_file(const std::filesystem::path& path, std::uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

template <class Message>
void copy_headers(const Response& res, Message& msg) {
  msg.set(bhttp::field::server, "trovik");
  msg.set(bhttp::field::content_type, res.content_type);
  for (const auto& [k, v] : res.headers) msg.set(k, v);
}

}  // namespace

FileAnswer make_file_message(Response res, unsigned version, bool keep_alive,
                             const std::optional<std::string>& range_header) {
  FileAnswer out;
  try {
    std::uint64_t size = 0;
    int fd = open_regular_file(*res.file, size);
    if (fd < 0) {
      core::log::error("cannot send " + res.file->string() + ": not a readable regular file");
      out.instead = internal_error();
      return out;
    }
    auto msg = std::make_unique<FileMessage>(static_cast<bhttp::status>(res.status), version);
    msg->body().fd = fd;
    msg->body().length = size;
    ByteRange range;
    RangeAnswer answer = RangeAnswer::Whole;
    if (res.ranges) {
      res.set_header("Accept-Ranges", "bytes");
      if (range_header && res.status == 200) answer = parse_range(*range_header, size, range);
    }
    if (answer == RangeAnswer::Unsatisfiable) {
      Response refused = Response::detail(416, "The requested range lies outside the file.");
      refused.headers = res.headers;
      refused.set_header("Content-Range", "bytes */" + std::to_string(size));
      out.instead = std::move(refused);
      return out;
    }
    copy_headers(res, *msg);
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
    core::log::error("cannot send " + res.file->string() + ": " + e.what());
    out.instead = internal_error();
  }
  return out;
}

std::unique_ptr<TextMessage> make_message(Response res, unsigned version, bool keep_alive) {
  try {
    auto msg = std::make_unique<TextMessage>(static_cast<bhttp::status>(res.status), version);
    copy_headers(res, *msg);
    msg->body() = std::move(res.body);
    msg->keep_alive(keep_alive);
    msg->prepare_payload();
    return msg;
  } catch (const std::exception& e) {
    core::log::error(std::string("cannot send an answer: ") + e.what());
    return nullptr;
  }
}

std::string logged_path(const std::string& target) {
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (path.size() > MAX_LOGGED_PATH) path = core::first_chars(path, MAX_LOGGED_PATH) + "...";
  return path;
}

void log_request(const std::string& method, const std::string& target, int status, Clock::time_point started) {
  if (!core::log::enabled(core::log::Level::info)) return;
  core::log::info(method + " " + logged_path(target) + " " + std::to_string(status) + " " + milliseconds_since(started));
}

void log_unanswered(const std::string& method, const std::string& target, Clock::time_point started) {
  core::log::info(method + " " + logged_path(target) + " unanswered: the client went away after " +
                  milliseconds_since(started));
}

void log_failure(const std::string& method, const std::string& target, std::exception_ptr failure) {
  std::string reason = "an exception of unknown type";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  core::log::error(method + " " + logged_path(target) + " failed: " + reason);
}

void log_malformed(const std::string& reason, int status) {
  core::log::info("malformed request (" + reason + ") answered " + std::to_string(status));
}

bool connection_lost(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

Response parse_error_response(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return Response::detail(413, "The request body is too large.");
  if (ec == bhttp::error::header_limit) return Response::text(431, "Request Header Fields Too Large");
  if (ec == bhttp::error::bad_content_length) return Response::detail(400, "The upload has an invalid content length.");
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) {
    return Response::detail(400, "The request body's chunked encoding is invalid.");
  }
  return Response::text(400, "Bad Request");
}

bool has_content_encoding(const Request& r) {
  auto enc = r.header("content-encoding");
  if (!enc) return false;
  std::string v = core::to_lower_ascii(core::trim(*enc));
  return !v.empty() && v != "identity";
}

}  // namespace trovik::http::connection_detail
