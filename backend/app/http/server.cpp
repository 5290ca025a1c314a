#include "app/http/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/http/layers.hpp"
#include "app/http/url.hpp"

namespace trovik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

void log_info(const std::string& message) { std::cerr << "INFO:     " << message << std::endl; }
void log_error(const std::string& message) { std::cerr << "ERROR:    " << message << std::endl; }

Request to_request(const bhttp::request_parser<bhttp::empty_body>::value_type& h) {
  Request r;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  split_target(r.target, r.path, r.raw_query);
  for (const auto& field : h) {
    r.headers.emplace_back(core::to_lower_ascii(field.name_string()), std::string(field.value()));
  }
  return r;
}

bool has_content_encoding(const Request& r) {
  auto enc = r.header("content-encoding");
  if (!enc) return false;
  std::string v = core::to_lower_ascii(core::trim(*enc));
  return !v.empty() && v != "identity";
}

template <class Message>
void copy_headers(const Response& res, Message& msg) {
  msg.set(bhttp::field::server, "trovik");
  msg.set(bhttp::field::content_type, res.content_type);
  for (const auto& [k, v] : res.headers) msg.set(k, v);
}

// A body that streams a byte range of an open regular file, read with pread as it is sent, so
// files are never held in memory.
struct FileRangeBody {
  struct value_type {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    value_type() = default;
    value_type(value_type&& o) noexcept : fd(std::exchange(o.fd, -1)), offset(o.offset), length(o.length) {}
    value_type& operator=(value_type&& o) noexcept {
      if (this != &o) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(o.fd, -1);
        offset = o.offset;
        length = o.length;
      }
      return *this;
    }
    ~value_type() {
      if (fd >= 0) ::close(fd);
    }
  };
  static std::uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body), pos_(body.offset), remain_(body.length) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      size_t amount = static_cast<size_t>(std::min<std::uint64_t>(remain_, buffer_.size()));
      ssize_t n;
      do {
        n = ::pread(body_.fd, buffer_.data(), amount, static_cast<off_t>(pos_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {  // the file shrank while it was sent
        ec = bhttp::error::short_read;
        return boost::none;
      }
      pos_ += static_cast<std::uint64_t>(n);
      remain_ -= static_cast<std::uint64_t>(n);
      return std::make_pair(asio::const_buffer(buffer_.data(), static_cast<size_t>(n)), remain_ > 0);
    }

   private:
    value_type& body_;
    std::uint64_t pos_;
    std::uint64_t remain_;
    std::array<char, 64 * 1024> buffer_{};
  };
};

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

}  // namespace

struct Server::Impl {
  const Router& router;
  ServerOptions options;
  asio::io_context ioc{1};
  asio::thread_pool pool;
  tcp::acceptor acceptor{ioc};
  asio::signal_set signals{ioc, SIGINT, SIGTERM};
  bool stopping = false;

  Impl(const Router& r, ServerOptions o)
      : router(r), options(std::move(o)), pool(static_cast<size_t>(std::max(1, options.blocking_threads))) {}

  awaitable<bool> write_response(beast::tcp_stream& stream, Response res, unsigned version, bool keep_alive,
                                 std::optional<std::string> range_header = std::nullopt) {
    stream.expires_after(std::chrono::seconds(300));
    if (res.file) {
      std::uint64_t size = 0;
      int fd = open_regular_file(*res.file, size);
      if (fd < 0) {
        Response fallback = Response::text(500, "Internal Server Error");
        co_return co_await write_response(stream, fallback, version, keep_alive);
      }
      bhttp::response<FileRangeBody> msg{static_cast<bhttp::status>(res.status), version};
      msg.body().fd = fd;
      msg.body().length = size;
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
        co_return co_await write_response(stream, refused, version, keep_alive);
      }
      copy_headers(res, msg);
      if (answer == RangeAnswer::Partial) {
        msg.result(bhttp::status::partial_content);
        msg.body().offset = range.first;
        msg.body().length = range.last - range.first + 1;
        msg.set(bhttp::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                 std::to_string(range.last) + "/" + std::to_string(size));
      }
      msg.keep_alive(keep_alive);
      msg.prepare_payload();
      auto [wec, n] = co_await bhttp::async_write(stream, msg, as_tuple_awaitable);
      (void)n;
      co_return !wec;
    }
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), version};
    copy_headers(res, msg);
    msg.body() = std::move(res.body);
    msg.keep_alive(keep_alive);
    msg.prepare_payload();
    auto [wec, n] = co_await bhttp::async_write(stream, msg, as_tuple_awaitable);
    (void)n;
    co_return !wec;
  }

  // Runs the route's handler on the pool when it blocks, on the event loop otherwise.
  awaitable<Response> run_handler(const Route& route, Request& request) {
    if (!route.blocking) co_return Router::invoke(route, request);
    co_return co_await asio::co_spawn(
        pool, [&route, &request]() -> awaitable<Response> { co_return Router::invoke(route, request); },
        use_awaitable);
  }

  // Reads a whole (bounded) body into text; no value when the connection failed; sets
  // too_large when the limit was passed.
  awaitable<std::optional<std::string>> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                  bhttp::request_parser<bhttp::empty_body>& header_parser,
                                                  std::uint64_t limit, bool& too_large) {
    if (auto declared = header_parser.content_length(); declared && *declared > limit) {
      too_large = true;
      co_return std::nullopt;
    }
    bhttp::request_parser<bhttp::string_body> parser{std::move(header_parser)};
    parser.body_limit(limit);
    stream.expires_after(options.idle_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, as_tuple_awaitable);
    (void)n;
    if (ec == bhttp::error::body_limit) {
      too_large = true;
      co_return std::nullopt;
    }
    if (ec) co_return std::nullopt;
    co_return std::move(parser.get().body());
  }

  // Streams an upload into its sink. Returns the answer, or no value when the client went away.
  awaitable<std::optional<Response>> stream_upload(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                   bhttp::request_parser<bhttp::empty_body>& header_parser,
                                                   UploadSink& sink, bool& close_after) {
    bhttp::request_parser<bhttp::buffer_body> parser{std::move(header_parser)};
    parser.body_limit(boost::none);  // the sink enforces the limit on the running count
    std::vector<char> chunk(256 * 1024);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      stream.expires_after(options.idle_timeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, as_tuple_awaitable);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        sink.abort();
        co_return std::nullopt;
      }
      size_t got = chunk.size() - parser.get().body().size;
      if (got == 0) continue;
      try {
        sink.write(std::string_view(chunk.data(), got));
      } catch (const core::InvalidInput& e) {
        sink.abort();
        close_after = true;
        co_return Response::detail(e.status(), e.what());
      } catch (const std::exception& e) {
        sink.abort();
        close_after = true;
        log_error(std::string("upload failed: ") + e.what());
        co_return Response::text(500, "Internal Server Error");
      }
    }
    try {
      co_return sink.finish();
    } catch (const core::InvalidInput& e) {
      co_return Response::detail(e.status(), e.what());
    } catch (const std::exception& e) {
      log_error(std::string("upload failed: ") + e.what());
      co_return Response::text(500, "Internal Server Error");
    }
  }

  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::empty_body> parser;
      parser.header_limit(options.header_limit);
      parser.body_limit(boost::none);
      stream.expires_after(options.idle_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, as_tuple_awaitable);
      (void)n;
      if (ec) {
        if (ec == bhttp::error::bad_content_length) {
          co_await write_response(stream, Response::detail(400, "The upload has an invalid content length."), 11, false);
        } else if (ec == bhttp::error::header_limit) {
          co_await write_response(stream, Response::text(431, "Request Header Fields Too Large"), 11, false);
        } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                   ec != beast::error::timeout && ec != asio::error::connection_reset &&
                   ec != asio::error::operation_aborted) {
          co_await write_response(stream, Response::text(400, "Bad Request"), 11, false);
        }
        break;
      }
      const auto& head = parser.get();
      unsigned version = head.version();
      bool keep_alive = head.keep_alive();
      Request request = to_request(head);
      bool body_pending = !parser.is_done();
      bool close_after = false;
      std::optional<Response> answer;

      if (auto pre = preflight_response(request)) {
        answer = std::move(*pre);
        close_after = body_pending;
      } else if (auto denied = require_local_app_token(request)) {
        answer = std::move(*denied);
        close_after = body_pending;
      } else {
        std::map<std::string, std::string> params;
        Match m = router.match(request.method, request.path, params);
        request.path_params = std::move(params);
        if (!m.route) {
          answer = m.status == 405 ? method_not_allowed() : not_found();
          close_after = body_pending;
        } else if (body_pending && has_content_encoding(request)) {
          answer = Response::detail(415, "Compressed request bodies are not supported.");
          close_after = true;
        } else if (m.route->body == BodyKind::Stream) {
          if (auto invalid = router.validate(*m.route, request, nullptr)) {
            answer = std::move(*invalid);
            close_after = body_pending;
          } else {
            UploadStart start;
            try {
              start = m.route->start_upload(request);
            } catch (const core::InvalidInput& e) {
              start.refusal = Response::detail(e.status(), e.what());
            } catch (const std::exception& e) {
              log_error(m.route->name + " failed: " + e.what());
              start.refusal = Response::text(500, "Internal Server Error");
            }
            if (start.refusal) {
              answer = std::move(*start.refusal);
              close_after = body_pending;
            } else {
              answer = co_await stream_upload(stream, buffer, parser, *start.sink, close_after);
              if (!answer) break;  // the client went away
            }
          }
        } else {
          std::string body;
          if (body_pending) {
            bool too_large = false;
            auto limit = m.route->body == BodyKind::Json ? options.json_body_limit : options.other_body_limit;
            auto text = co_await read_body(stream, buffer, parser, limit, too_large);
            if (!text) {
              if (!too_large) break;
              answer = Response::detail(413, "The request body is too large.");
              close_after = true;
            } else {
              body = std::move(*text);
            }
          }
          if (!answer) {
            if (auto invalid = router.validate(*m.route, request, &body)) {
              answer = std::move(*invalid);
            } else {
              answer = co_await run_handler(*m.route, request);
            }
          }
        }
      }
      apply_cors(request, *answer);
      bool keep = keep_alive && !close_after && !stopping;
      bool written = co_await write_response(stream, std::move(*answer), version, keep, request.header("range"));
      if (!written || !keep) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }
};

Server::Server(const Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  impl_->pool.stop();
  impl_->pool.join();
}

void Server::bind() {
  auto address = asio::ip::make_address(impl_->options.host);
  tcp::endpoint endpoint(address, impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
}

unsigned short Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::run(std::function<void()> on_shutdown) {
  auto& impl = *impl_;
  impl.signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  asio::co_spawn(impl.ioc, impl.accept_loop(), asio::detached);
  log_info("Trovik local detector running on http://" + impl.options.host + ":" + std::to_string(port()) +
           " (Press CTRL+C to quit)");
  // The token is never written here: with one set, the page is opened with #token=... added.
  log_info("Review page: http://" + impl.options.host + ":" + std::to_string(port()) + "/");
  impl.ioc.run();
  log_info("Shutting down");
  if (on_shutdown) on_shutdown();
}

void Server::stop() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    impl->stopping = true;
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->signals.cancel(ignored);
    impl->ioc.stop();
  });
}

}  // namespace trovik::http
