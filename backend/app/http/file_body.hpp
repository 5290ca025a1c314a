#pragma once
// File responses: a Beast body that streams a byte range of an open regular file with pread as
// it is sent (files are never held in memory), and the answer to a Range request.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/http/types.hpp"

namespace trovik::http {

// The server's name, the content type and the response's own headers onto a Beast message.
template <class Message>
void set_headers(const Response& res, Message& msg) {
  msg.set(boost::beast::http::field::server, "trovik");
  msg.set(boost::beast::http::field::content_type, res.content_type);
  for (const auto& [k, v] : res.headers) msg.set(k, v);
}

// A body that streams a byte range of an open regular file, read with pread as it is sent, so
// files are never held in memory.
struct FileRangeBody {
  struct value_type {
    std::shared_ptr<const void> owner;  // keeps fd open while the body is sent
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  static std::uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body), pos_(body.offset), remain_(body.length) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      size_t amount = static_cast<size_t>(std::min<std::uint64_t>(remain_, buffer_.size()));
      ssize_t n;
      do {
        n = ::pread(body_.fd, buffer_.data(), amount, static_cast<off_t>(pos_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {  // the file shrank while it was sent
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      pos_ += static_cast<std::uint64_t>(n);
      remain_ -= static_cast<std::uint64_t>(n);
      return std::make_pair(boost::asio::const_buffer(buffer_.data(), static_cast<size_t>(n)), remain_ > 0);
    }

   private:
    value_type& body_;
    std::uint64_t pos_;
    std::uint64_t remain_;
    std::array<char, 64 * 1024> buffer_{};
  };
};

using FileMessage = boost::beast::http::response<FileRangeBody>;
// A file response: its message, or the answer to send instead (304 when If-None-Match holds the
// file's tag, 416 for a range outside the file, 500 when the file cannot be opened as a regular
// file).
struct FileAnswer {
  std::unique_ptr<FileMessage> message;
  std::optional<Response> instead;
};
// What the request asks of a file response: its Range, If-Range and If-None-Match fields.
struct FileConditions {
  std::optional<std::string> range;
  std::optional<std::string> if_range;
  std::optional<std::string> if_none_match;
};
// The file is res.open_file, else res.file opened now; either is measured by its descriptor now.
// Every file answer carries ETag (inode, size and modification time) and Last-Modified. A
// single-range Range request is answered 206 (or 416) when the response allows ranges and
// If-Range, when sent, holds the file's tag or date.
FileAnswer make_file_message(Response res, unsigned version, bool keep_alive, const FileConditions& asked);

}  // namespace trovik::http
