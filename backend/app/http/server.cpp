#include "app/http/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <iostream>
#include <optional>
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

  awaitable<bool> write_response(beast::tcp_stream& stream, Response res, unsigned version, bool keep_alive) {
    stream.expires_after(std::chrono::seconds(300));
    if (res.file) {
      bhttp::response<bhttp::file_body> msg{static_cast<bhttp::status>(res.status), version};
      beast::error_code ec;
      msg.body().open(res.file->c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        copy_headers(res, msg);
        msg.keep_alive(keep_alive);
        msg.prepare_payload();
        auto [wec, n] = co_await bhttp::async_write(stream, msg, as_tuple_awaitable);
        (void)n;
        co_return !wec;
      }
      Response fallback = Response::text(500, "Internal Server Error");
      co_return co_await write_response(stream, fallback, version, keep_alive);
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
      bool written = co_await write_response(stream, std::move(*answer), version, keep);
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
