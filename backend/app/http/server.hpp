#pragma once
// The HTTP/1.1 server: one event-loop thread for the request layers and handlers, a small pool
// for blocking handlers, keep-alive with idle time-outs, bounded headers and bodies.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/http/router.hpp"

namespace trovik::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::uint32_t header_limit = 16 * 1024;
  std::uint64_t json_body_limit = 1024 * 1024;
  std::uint64_t other_body_limit = 1024 * 1024;
  std::chrono::seconds idle_timeout{75};
  // After an answer given before its request's body was read, what the client still sends is
  // read and discarded for at most this long and this much before the connection is closed.
  std::chrono::seconds linger_time{5};
  std::uint64_t linger_bytes = 64 * 1024 * 1024;
  int blocking_threads = 4;
};

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  // Binds the listening socket; throws std::system_error when it cannot.
  void bind();
  unsigned short port() const;  // the bound port (the chosen one when 0 was asked for)
  // Serves until SIGINT or SIGTERM (or stop()); calls on_shutdown once before returning.
  void run(std::function<void()> on_shutdown = {});
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trovik::http
