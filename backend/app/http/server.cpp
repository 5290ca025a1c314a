/*
 * Runs an HTTP server on a single event loop. bind() has to come before run(): it opens the
 * listening socket and records the port that each connection is given. run() then starts a signal
 * wait and the accept loop, and blocks while every accepted socket is served by its own coroutine
 * on that loop. A signal or a call of stop() posts one handler that stops the loop, after which
 * run() returns. The thread pool is joined only in the destructor.
 */
#include "app/http/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>

#include <cerrno>
#include <csignal>
#include <system_error>

#include "app/core/log.hpp"
#include "app/http/connection.hpp"

namespace trovik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// no_descriptors is EMFILE, the limit of this process; ENFILE, the system-wide limit, has no name
// of its own in Asio.
bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::error_code(ENFILE, boost::system::system_category());
}

// Completion of a detached coroutine: an exception that escapes is logged, never lost.
void log_escaped(const char* what, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    core::log::error(std::string(what) + " failed: " + e.what());
  } catch (...) {
    core::log::error(std::string(what) + " failed with an exception of unknown type");
  }
}

}  // namespace

struct Server::Impl {
  const Router& router;
  ServerOptions options;
  asio::io_context ioc{1};
  asio::thread_pool pool;
  tcp::acceptor acceptor{ioc};
  asio::signal_set signals{ioc, SIGINT, SIGTERM};
  unsigned short bound_port = 0;
  bool stopping = false;

  // The pool's size is read from the member options, so options must stay declared before pool. A
  // count of 0 or -3 gives one thread.
  Impl(const Router& r, ServerOptions o)
      : router(r), options(std::move(o)), pool(static_cast<size_t>(std::max(1, options.blocking_threads))) {}

  // The socket is taken by value so that the coroutine's frame owns it; a reference would dangle
  // once accept_loop goes on to the next connection.
  awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    Connection<beast::tcp_stream> connection(stream, ConnectionContext{router, options, pool, bound_port, &stopping});
    co_await connection.run();
  }

  awaitable<void> accept_loop() {
    asio::steady_timer pause(ioc);
    bool paused = false;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
      if (!ec) {
        if (paused) {
          core::log::info("Accepting connections again");
          paused = false;
        }
        asio::co_spawn(ioc, session(std::move(socket)),
                       [](std::exception_ptr failure) { log_escaped("a connection", failure); });
        continue;
      }
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors the listening socket stays readable and every accept fails at once:
      // pause accepting (pending connections wait in the backlog) while the open connections
      // are served and free theirs. Any other failure pauses briefly too, so none can spin.
      bool exhausted = out_of_descriptors(ec);
      // Only the first failure in a row is logged: with a retry every 100 ms, a ten-second
      // shortage gives one warning instead of about a hundred.
      if (!paused) {
        if (exhausted) core::log::warning("Out of file descriptors; new connections wait until some are freed");
        else core::log::warning("Cannot accept a connection: " + ec.message());
        paused = true;
      }
      pause.expires_after(exhausted ? std::chrono::milliseconds(100) : std::chrono::milliseconds(20));
      co_await pause.async_wait(as_tuple_awaitable);
    }
  }
};

Server::Server(const Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() {
  impl_->pool.stop();
  impl_->pool.join();
}

void Server::bind() {
  boost::system::error_code ec;
  auto fail_if = [&ec](const char* what) {
    if (ec) throw std::system_error(static_cast<std::error_code>(ec), what);
  };
  // Takes numeric addresses only; a name such as "localhost" is not resolved and throws.
  auto address = asio::ip::make_address(impl_->options.host, ec);
  fail_if("address");
  tcp::endpoint endpoint(address, impl_->options.port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  fail_if("socket");
  // Must precede bind() to have an effect; it lets a restarted server take its port while old
  // connections linger in TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  fail_if("setsockopt");
  impl_->acceptor.bind(endpoint, ec);
  fail_if("bind");
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  fail_if("listen");
  impl_->bound_port = impl_->acceptor.local_endpoint(ec).port();
  fail_if("getsockname");
}

unsigned short Server::port() const { return impl_->bound_port; }

void Server::run(std::function<void()> on_shutdown) {
  auto& impl = *impl_;
  impl.signals.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  asio::co_spawn(impl.ioc, impl.accept_loop(), [](std::exception_ptr failure) { log_escaped("accepting", failure); });
  impl.ioc.run();
  core::log::info("Shutting down");
  // The loop has stopped by now, but tasks on the pool may still be running.
  if (on_shutdown) on_shutdown();
}

void Server::stop() {
  // Posting lets any thread call stop(), as the flag, acceptor and signals are then touched on the
  // loop's thread. Open connections are not waited for.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    impl->stopping = true;
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->signals.cancel(ignored);
    impl->ioc.stop();
  });
}

}  // namespace trovik::http
