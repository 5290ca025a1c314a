/*
 * Holds the parts of a connection that do not depend on its stream type: building a text response,
 * writing the request log and sorting errors. An error is first put to connection_lost(), and one
 * that is not a lost peer goes to parse_error_response() for its answer. No state is shared
 * between the functions.
 */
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
#include "app/http/refusals.hpp"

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


}  // namespace

// Returns null instead of throwing. The connection then tries a 500 through this same function and
// gives up if that fails too.
std::unique_ptr<TextMessage> make_message(Response res, unsigned version, bool keep_alive) {
  try {
    auto msg = std::make_unique<TextMessage>(static_cast<bhttp::status>(res.status), version);
    set_headers(res, *msg);
    msg->body() = std::move(res.body);
    msg->keep_alive(keep_alive);
    // A 304 has no body and says nothing of its length (a Content-Length would have to be the
    // full file's).
    if (res.status != 304 && res.status != 204) msg->prepare_payload();
    else msg->body().clear();
    return msg;
  } catch (const std::exception& e) {
    core::log::error(std::string("cannot send an answer: ") + e.what());
    return nullptr;
  }
}

std::string logged_path(const std::string& target) {
  // With no "?" or "#" the search gives npos, which keeps the whole target; "/a?b=1" is logged as
  // "/a".
  std::string path = target.substr(0, target.find_first_of("?#"));
  // A path of 400 ASCII characters is logged as its first 300 and three dots.
  if (path.size() > MAX_LOGGED_PATH) path = core::first_chars(path, MAX_LOGGED_PATH) + "...";
  return path;
}

void log_request(const std::string& method, const std::string& target, int status, Clock::time_point started) {
  // Tested first, so that a disabled level costs no string building.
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
    // Rethrowing is how an exception_ptr is read, and it must not be null. An exception not
    // derived from std::exception keeps the default reason.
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
  // Besides a close by the peer this covers the stream's own timeout and a socket closed or
  // cancelled on this side, where an answer could not be delivered either.
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

Response parse_error_response(const boost::system::error_code& ec) {
  // Also reached without a parser error: a declared Content-Length over the route's limit is
  // passed in as body_limit, so both cases get the same answer.
  if (ec == bhttp::error::body_limit) return refused(refusals::BODY_TOO_LARGE);
  if (ec == bhttp::error::header_limit) return Response::text(431, "Request Header Fields Too Large");
  if (ec == bhttp::error::bad_content_length) return refused(refusals::CONTENT_LENGTH_INVALID);
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) {
    return refused(refusals::CHUNKS_INVALID);
  }
  // Any other parser error, such as a malformed request line, ends here.
  return Response::text(400, "Bad Request");
}


}  // namespace trovik::http::connection_detail
