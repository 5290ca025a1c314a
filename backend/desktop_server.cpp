// Process entry of the local highlight service.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>

#include "app/http/server.hpp"
#include "app/main.hpp"

namespace {

const char* const USAGE = "usage: desktop_server [-h] --port PORT\n";

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << USAGE << "desktop_server: error: " << message << "\n";
  std::exit(2);
}

bool parse_port(const std::string& text, int& port) {
  if (text.empty()) return false;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos || text.size() > 12) return false;
  port = std::stoi(text);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // The application (and the work root) comes first; a failure there ends the process.
  const trovik::http::Router* router = nullptr;
  try {
    router = &trovik::app::build_app();
  } catch (const std::exception& e) {
    std::cerr << "ERROR:    cannot set up the job service: " << e.what() << "\n";
    return 1;
  }

  std::string port_text;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << USAGE << "\nTrovik local detector\n\noptions:\n  -h, --help   show this help message and exit\n"
                << "  --port PORT\n";
      return 0;
    }
    if (arg == "--port") {
      if (i + 1 >= argc) usage_error("argument --port: expected one argument");
      port_text = argv[++i];
      have_port = true;
    } else if (arg.rfind("--port=", 0) == 0) {
      port_text = arg.substr(7);
      have_port = true;
    } else {
      usage_error("unrecognized arguments: " + arg);
    }
  }
  if (!have_port) usage_error("the following arguments are required: --port");
  int port = 0;
  if (!parse_port(port_text, port)) usage_error("argument --port: invalid int value: '" + port_text + "'");
  if (port < 0 || port > 65535) {
    std::cerr << "ERROR:    port " << port << " is out of range\n";
    return 1;
  }

  trovik::http::ServerOptions options;
  options.port = static_cast<unsigned short>(port);
  trovik::http::Server server(*router, options);
  try {
    server.bind();
  } catch (const std::system_error& e) {
    std::cerr << "ERROR:    error while attempting to bind on address ('127.0.0.1', " << port << "): " << e.what()
              << "\n";
    return 1;
  }
  server.run([] { trovik::app::shutdown_app(); });
  std::cout.flush();
  std::cerr.flush();
  // Detached workers may still run; leave without running static destructors under them.
  std::_Exit(0);
}
