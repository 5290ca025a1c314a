#pragma once
// One HTTP/1.1 connection: reads requests, passes each through the request layers, the router
// and its handler, and writes the answers. A template over the byte stream, so that the same
// code serves a TCP socket and, in tests and fuzzing, bytes held in memory.
//
// No exception from a request ends a connection without a response: whatever escapes the
// layers, the validation or a handler is logged and answered 500 when nothing has been sent yet.
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/http/file_body.hpp"
#include "app/http/layers.hpp"
#include "app/http/pipeline.hpp"
#include "app/http/router.hpp"
#include "app/http/server.hpp"
#include "app/http/url.hpp"

namespace trovik::http {

// What a connection needs from its server.
struct ConnectionContext {
  const Router& router;
  const ServerOptions& options;
  boost::asio::thread_pool& pool;  // where blocking handlers run
  unsigned short port;             // the listening port, for the Host check
  const bool* stopping = nullptr;  // once true, answers close their connection
};

namespace connection_detail {

using Clock = std::chrono::steady_clock;

// The path of a target as sent, without its query and fragment, cut to a sane length: what
// the request log shows.
std::string logged_path(const std::string& target);
// "GET /health 200 0.3 ms"
void log_request(const std::string& method, const std::string& target, int status, Clock::time_point started);
// A request that ended without an answer (the client went away).
void log_unanswered(const std::string& method, const std::string& target, Clock::time_point started);
// A request whose processing threw; the answer is a 500.
void log_failure(const std::string& method, const std::string& target, std::exception_ptr failure);
// A request that could not be parsed at all.
void log_malformed(const std::string& reason, int status);
// True for the errors that mean the peer is gone or silent, which get no answer.
bool connection_lost(const boost::system::error_code& ec);
// The answer to an error of the HTTP parser: 400, 413 or 431.
Response parse_error_response(const boost::system::error_code& ec);

inline Request to_request(const boost::beast::http::request_parser<boost::beast::http::empty_body>::value_type& h) {
  Request r;
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  split_target(r.target, r.path, r.raw_query);
  for (const auto& field : h) {
    r.headers.emplace_back(core::to_lower_ascii(field.name_string()), std::string(field.value()));
  }
  return r;
}

using TextMessage = boost::beast::http::response<boost::beast::http::string_body>;
// The message of any other response; none (and a logged reason) when it cannot be built.
std::unique_ptr<TextMessage> make_message(Response res, unsigned version, bool keep_alive);

}  // namespace connection_detail

template <class Stream>
class Connection {
 public:
  Connection(Stream& stream, ConnectionContext context) : stream_(stream), ctx_(context) {}

  // Serves requests until the peer closes, a request asks to close, or an error ends the
  // connection.
  boost::asio::awaitable<void> run() {
    namespace bhttp = boost::beast::http;
    using namespace connection_detail;
    bool linger = false;  // an answer went out before the request's body was read
    for (;;) {
      bhttp::request_parser<bhttp::empty_body> parser;
      parser.header_limit(ctx_.options.header_limit);
      parser.body_limit(boost::none);
      set_deadline(ctx_.options.idle_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, tuple_awaitable());
      (void)n;
      if (ec) {
        if (!connection_lost(ec)) {
          Response answer = parse_error_response(ec);
          log_malformed(ec.message(), answer.status);
          linger = co_await write_response(std::move(answer), 11, false);
        }
        break;
      }
      auto started = Clock::now();
      const auto& head = parser.get();
      unsigned version = head.version();
      bool keep_alive = head.keep_alive();
      Request request = to_request(head);

      Outcome outcome;
      std::exception_ptr failure;
      try {
        outcome = co_await answer(request, parser);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        log_failure(request.method, request.target, failure);
        outcome = Outcome{internal_error(), true, false};
      }
      if (outcome.client_gone) {
        log_unanswered(request.method, request.target, started);
        break;
      }
      bool keep = keep_alive && !outcome.close_after && !(ctx_.stopping && *ctx_.stopping);
      int status = outcome.answer.status;
      bool written = co_await write_response(std::move(outcome.answer), version, keep, &request);
      log_request(request.method, request.target, status, started);
      if (!written || !keep) {
        linger = written && outcome.close_after;
        break;
      }
    }
    shutdown_send();
    if (linger) co_await drain_unread();
  }

 private:
  struct Outcome {
    Response answer;
    bool close_after = false;  // the request's body was not read (or not whole)
    bool client_gone = false;  // no answer can be delivered
  };

  static auto tuple_awaitable() { return boost::asio::as_tuple(boost::asio::use_awaitable); }

  void set_deadline(std::chrono::steady_clock::duration d) {
    if constexpr (requires { stream_.expires_after(d); }) stream_.expires_after(d);
  }

  void shutdown_send() {
    boost::system::error_code ignored;
    if constexpr (requires { stream_.socket(); }) {
      stream_.socket().shutdown(Stream::protocol_type::socket::shutdown_send, ignored);
    } else {
      stream_.close();
    }
  }

  // After an answer given before the request's body was read, the client may still be sending
  // it. Closing with unread bytes makes the kernel reset the connection, and a client that
  // writes its whole body before it reads (most libraries) then sees a broken pipe instead of
  // the answer. So the sending side is shut first (the answer is complete), and what still
  // arrives is read and discarded, for a bounded time and amount, before the socket is closed.
  // Everything the request held (an upload's slot among them) was released with its frame.
  boost::asio::awaitable<void> drain_unread() {
    if constexpr (requires { stream_.socket(); }) {
      buffer_.clear();
      std::vector<char> discard(64 * 1024);
      std::uint64_t drained = 0;
      set_deadline(ctx_.options.linger_time);  // one deadline for the whole drain
      while (drained < ctx_.options.linger_bytes) {
        auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(discard), tuple_awaitable());
        if (ec) break;
        drained += n;
      }
    }
  }

  // Everything between the header and the answer; may throw (the caller answers 500).
  boost::asio::awaitable<Outcome> answer(Request& request,
                                         boost::beast::http::request_parser<boost::beast::http::empty_body>& parser) {
    using namespace connection_detail;
    bool body_pending = !parser.is_done();
    Outcome out = co_await route(request, parser, body_pending);
    if (!out.client_gone) apply_cors(request, out.answer);
    co_return out;
  }

  boost::asio::awaitable<Outcome> route(Request& request,
                                        boost::beast::http::request_parser<boost::beast::http::empty_body>& parser,
                                        bool body_pending) {
    using namespace connection_detail;
    Admission admitted = admit(ctx_.router, request, ctx_.port, body_pending);
    if (admitted.answer) co_return Outcome{std::move(*admitted.answer), body_pending, false};
    const Route* route = admitted.route;
    const unsigned version = parser.get().version();
    if (route->body == BodyKind::Stream) {
      if (auto invalid = ctx_.router.validate(*route, request, nullptr)) {
        co_return Outcome{std::move(*invalid), body_pending, false};
      }
      UploadStart start;
      try {
        start = route->start_upload(request);
      } catch (...) {
        start.refusal = error_response(std::current_exception(), route->name);
      }
      if (start.refusal) co_return Outcome{std::move(*start.refusal), body_pending, false};
      if (body_pending) {
        bool continued = co_await continue_if_expected(request, version);
        if (!continued) {
          start.sink->abort();
          co_return Outcome{Response{}, true, true};
        }
      }
      Outcome uploaded = co_await stream_upload(parser, *start.sink);
      co_return uploaded;
    }
    std::string body;
    if (body_pending) {
      auto limit = route->body_limit ? *route->body_limit
                   : route->body == BodyKind::Json ? ctx_.options.json_body_limit
                                                   : ctx_.options.other_body_limit;
      if (auto declared = parser.content_length(); declared && *declared > limit) {
        co_return Outcome{parse_error_response(boost::beast::http::error::body_limit), true, false};
      }
      bool continued = co_await continue_if_expected(request, version);
      if (!continued) co_return Outcome{Response{}, true, true};
      // (A co_await stays out of initialisers and bindings: GCC 12 mis-compiles some of them.)
      std::pair<std::optional<std::string>, std::optional<Response>> read = co_await read_body(parser, limit);
      if (read.second) co_return Outcome{std::move(*read.second), true, false};
      if (!read.first) co_return Outcome{Response{}, true, true};
      body = std::move(*read.first);
    }
    Outcome handled;
    handled.answer = co_await run_handler(*route, request, body);
    co_return handled;
  }

  // Waits for a deferred route's answer, which may come from any thread, without holding the
  // event loop or a pool thread.
  boost::asio::awaitable<Response> deferred_answer(const Route& route, Request& request) {
    auto executor = co_await boost::asio::this_coro::executor;
    using Token = decltype(boost::asio::use_awaitable);  // const: async_initiate takes it by reference
    Response answer = co_await boost::asio::async_initiate<Token, void(Response)>(
        [&route, &request, executor](auto handler) {
          using Handler = decltype(handler);
          auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
          auto answered = std::make_shared<std::atomic<bool>>(false);
          Router::invoke_deferred(route, request, [slot, answered, executor](Response given) {
            if (answered->exchange(true)) return;
            boost::asio::post(executor, [slot, given = std::move(given)]() mutable {
              Handler resume = std::move(**slot);
              slot->reset();
              std::move(resume)(std::move(given));
            });
          });
        },
        boost::asio::use_awaitable);
    co_return answer;
  }

  // Validates the request and runs the route's handler: a blocking route (one that parses or
  // writes large documents) does both on the pool, so the event loop keeps answering; deferred
  // routes answer when they are ready; the rest run on the event loop.
  boost::asio::awaitable<Response> run_handler(const Route& route, Request& request, const std::string& body) {
    const Router& router = ctx_.router;
    if (route.blocking) {
      Response answer = co_await boost::asio::co_spawn(
          ctx_.pool,
          [&router, &route, &request, &body]() -> boost::asio::awaitable<Response> {
            if (auto invalid = router.validate(route, request, &body)) co_return std::move(*invalid);
            co_return Router::invoke(route, request);
          },
          boost::asio::use_awaitable);
      co_return answer;
    }
    if (auto invalid = router.validate(route, request, &body)) co_return std::move(*invalid);
    if (route.deferred) {
      Response answer = co_await deferred_answer(route, request);
      co_return answer;
    }
    co_return Router::invoke(route, request);
  }


  // A client that sent "Expect: 100-continue" waits for this before it sends the body, so it is
  // sent only once the request passed every check that can refuse it before its body. False
  // when the connection failed.
  boost::asio::awaitable<bool> continue_if_expected(const Request& request, unsigned version) {
    namespace bhttp = boost::beast::http;
    auto expect = request.header("expect");
    if (version < 11 || !expect || core::to_lower_ascii(core::trim(*expect)) != "100-continue") co_return true;
    bhttp::response<bhttp::empty_body> interim{bhttp::status::continue_, version};
    set_deadline(ctx_.options.idle_timeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, interim, tuple_awaitable());
    (void)n;
    co_return !ec;
  }

  // Reads a whole (bounded) body into text. No text and no refusal: the connection failed.
  boost::asio::awaitable<std::pair<std::optional<std::string>, std::optional<Response>>> read_body(
      boost::beast::http::request_parser<boost::beast::http::empty_body>& header_parser, std::uint64_t limit) {
    namespace bhttp = boost::beast::http;
    using namespace connection_detail;
    bhttp::request_parser<bhttp::string_body> parser{std::move(header_parser)};
    parser.body_limit(limit);
    set_deadline(ctx_.options.idle_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, tuple_awaitable());
    (void)n;
    if (ec) {
      if (connection_lost(ec)) co_return std::make_pair(std::nullopt, std::nullopt);
      co_return std::make_pair(std::nullopt, parse_error_response(ec));
    }
    co_return std::make_pair(std::move(parser.get().body()), std::nullopt);
  }

  // Streams an upload into its sink. The sink is aborted on every path but a finished body.
  boost::asio::awaitable<Outcome> stream_upload(
      boost::beast::http::request_parser<boost::beast::http::empty_body>& header_parser, UploadSink& sink) {
    namespace bhttp = boost::beast::http;
    using namespace connection_detail;
    struct AbortUnlessFinished {
      UploadSink& sink;
      bool finished = false;
      ~AbortUnlessFinished() {
        if (!finished) sink.abort();
      }
    } guard{sink};
    bhttp::request_parser<bhttp::buffer_body> parser{std::move(header_parser)};
    parser.body_limit(boost::none);  // the sink enforces the limit on the running count
    std::vector<char> chunk(256 * 1024);
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      set_deadline(ctx_.options.idle_timeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, tuple_awaitable());
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (connection_lost(ec)) co_return Outcome{Response{}, true, true};
        co_return Outcome{parse_error_response(ec), true, false};
      }
      size_t got = chunk.size() - parser.get().body().size;
      if (got == 0) continue;
      std::optional<Response> refused;
      try {
        sink.write(std::string_view(chunk.data(), got));
      } catch (...) {
        refused = error_response(std::current_exception(), "upload");
      }
      if (refused) co_return Outcome{std::move(*refused), true, false};
    }
    Outcome done;
    try {
      done.answer = sink.finish();
      guard.finished = true;
    } catch (const core::Refusal&) {
      done.answer = error_response(std::current_exception(), "upload");
    } catch (...) {
      // An upload that failed for another reason ends its connection.
      done.answer = error_response(std::current_exception(), "upload");
      done.close_after = true;
    }
    co_return done;
  }

  // Writes an answer; false when the connection failed. A file response answers the request's
  // Range and validators; a response that cannot be put into a message (say, a file that cannot
  // be opened) becomes a 500 in its place. The answer to a HEAD is its header alone.
  boost::asio::awaitable<bool> write_response(Response res, unsigned version, bool keep_alive,
                                              const Request* request = nullptr) {
    using namespace connection_detail;
    set_deadline(std::chrono::seconds(300));
    const bool head = request && request->method == "HEAD";
    if (res.is_file()) {
      FileConditions asked;
      if (request) {
        asked.range = request->header("range");
        asked.if_range = request->header("if-range");
        asked.if_none_match = request->header("if-none-match");
      }
      FileAnswer file = make_file_message(std::move(res), version, keep_alive, asked);
      if (file.message) {
        bool sent = co_await send(*file.message, head);
        co_return sent;
      }
      res = std::move(*file.instead);
    }
    auto message = make_message(std::move(res), version, keep_alive);
    if (!message) message = make_message(internal_error(), version, false);
    if (!message) co_return false;
    bool sent = co_await send(*message, head);
    co_return sent;
  }

  template <class Message>
  boost::asio::awaitable<bool> send(Message& message, bool header_only) {
    namespace bhttp = boost::beast::http;
    if (header_only) {
      // Content-Length and the rest as for GET, and not one byte of body.
      bhttp::serializer<false, typename Message::body_type, typename Message::fields_type> serializer{message};
      auto [ec, n] = co_await bhttp::async_write_header(stream_, serializer, tuple_awaitable());
      (void)n;
      co_return !ec;
    }
    auto [ec, n] = co_await bhttp::async_write(stream_, message, tuple_awaitable());
    (void)n;
    co_return !ec;
  }

  Stream& stream_;
  ConnectionContext ctx_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace trovik::http
