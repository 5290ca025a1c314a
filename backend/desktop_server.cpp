// Process entry of the local highlight service.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "app/core/log.hpp"
#include "app/http/server.hpp"
#include "app/main.hpp"

namespace {

namespace log = trovik::core::log;

const char* const USAGE = "usage: desktop_server [-h] --port PORT [--log-level LEVEL]\n";

const char* const HELP =
    "\nTrovik local detector\n"
    "\noptions:\n"
    "  -h, --help         show this help message and exit\n"
    "  --port PORT        TCP port to listen on at 127.0.0.1, 0 to 65535 (0: any free port)\n"
    "  --log-level LEVEL  lowest level of console lines: error, warning, info or debug\n"
    "                     (default: info)\n"
    "\nenvironment:\n"
    "  TROVIK_LOCAL_API_TOKEN  when set (not blank), requests under /api/ must carry it in\n"
    "                          the x-local-app-token header\n"
    "  TROVIK_MODEL_PATH       the detector model file (default: the bundled\n"
    "                          bgmi-killfeed.onnx)\n"
    "  TROVIK_OCR_MODEL_DIR    the kill-feed reader's PP-OCR model files (default: beside\n"
    "                          the bundled detector model)\n"
    "  TROVIK_WORK_ROOT        directory for the jobs' files (default: tmp/highlights under\n"
    "                          the service's base directory)\n"
    "  TROVIK_MAX_UPLOADS      how many uploads may arrive at once, 1 to 1024 (default: 4);\n"
    "                          more are answered 503 with Retry-After\n"
    "  TROVIK_MAX_ANALYSES     how many analyses run at once, 1 to 1024 (default: one per two\n"
    "                          cores, at least one); later ones wait queued\n"
    "  TROVIK_MAX_RENDERS      how many montage renders run at once, 1 to 1024 (default: one\n"
    "                          per two cores and per 1.5 GB of memory, at least one); later\n"
    "                          ones wait queued\n"
    "  TROVIK_PREVIEW_DECODER  \"ffmpeg\": preview frames from an ffmpeg child per picture\n"
    "                          instead of the service's own decoder\n";

// Never returns, so callers carry on as if the check had passed. Status 2 marks a command line
// mistake, while main returns 1 when setting up the application or listening fails.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << USAGE << "desktop_server: error: " << message << "\n";
  std::exit(2);
}

// A port is an integer from 0 to 65535, written in decimal digits.
bool parse_port(const std::string& text, unsigned short& port) {
  // These checks run before the conversion, so std::stoul sees one to five digits and cannot
  // throw. Signs and spaces are refused, leading zeros are accepted: "00080" gives 80. Five digits
  // can still be too large: "70000" passes here and fails the range check below.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long value = std::stoul(text);
  if (value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

// Many clients at once must not run the service out of descriptors at a low soft limit.
void raise_descriptor_limit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges, so the hard limit is
  // the target. When the two are already equal there is nothing to gain.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t wanted = limit.rlim_max;
  limit.rlim_cur = wanted;
  // A refusal is not fatal: the service starts with the limit it had.
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::debug("cannot raise the descriptor limit to " + std::to_string(wanted));
  }
}

// The values stay raw text here and main validates them. The flags tell an absent option from an
// empty one: "--port=" sets have_port with empty text, so main reports an invalid port, not a
// missing argument.
struct CommandLine {
  std::string port_text;
  bool have_port = false;
  std::string level_text;
  bool have_level = false;
};

CommandLine read_command_line(int argc, char** argv) {
  CommandLine cl;
  // Takes i by reference so that a value given as a separate argument is consumed and the loop
  // does not read it again as an option. A repeated option overwrites the earlier value, so the
  // last one wins.
  auto value_of = [&](int& i, const std::string& arg, const std::string& name, std::string& out, bool& seen) {
    if (arg == name) {
      if (i + 1 >= argc) usage_error("argument " + name + ": expected one argument");
      out = argv[++i];
    } else {
      // The extra 1 skips the equals sign: for "--port=8000" the name has 6 characters, and the
      // text from index 7 is "8000".
      out = arg.substr(name.size() + 1);
    }
    seen = true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Arguments are handled in order, so help wins only over mistakes that come after it.
    if (arg == "-h" || arg == "--help") {
      std::cout << USAGE << HELP;
      std::exit(0);
    }
    // rfind with position 0 is a prefix test. The equals sign is part of the prefix, so
    // "--portable" is rejected as unrecognized.
    if (arg == "--port" || arg.rfind("--port=", 0) == 0) {
      value_of(i, arg, "--port", cl.port_text, cl.have_port);
    } else if (arg == "--log-level" || arg.rfind("--log-level=", 0) == 0) {
      value_of(i, arg, "--log-level", cl.level_text, cl.have_level);
    } else {
      usage_error("unrecognized arguments: " + arg);
    }
  }
  return cl;
}

}  // namespace

int main(int argc, char** argv) {
  // By default, writing to a connection or pipe whose reader has gone would kill the process.
  // Ignored, the signal gives way to a failed write with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // The command line first: --help and usage mistakes end the process before anything is set up,
  // so they never touch the work root.
  CommandLine cl = read_command_line(argc, argv);
  if (!cl.have_port) usage_error("the following arguments are required: --port");
  unsigned short port = 0;
  if (!parse_port(cl.port_text, port)) {
    usage_error("argument --port: invalid port: '" + cl.port_text + "' (an integer from 0 to 65535)");
  }
  if (cl.have_level) {
    log::Level level;
    if (!log::parse_level(cl.level_text, level)) {
      usage_error("argument --log-level: invalid choice: '" + cl.level_text +
                  "' (choose from 'error', 'warning', 'info', 'debug')");
    }
    log::set_level(level);
  }
  // Runs after the log level is set, so its debug line obeys --log-level.
  raise_descriptor_limit();

  // Then the application (and the work root); a failure there ends the process.
  std::optional<trovik::app::Application> app;
  try {
    app.emplace();
  } catch (const std::exception& e) {
    log::error(std::string("cannot set up the job service: ") + e.what());
    return 1;
  }

  trovik::http::ServerOptions options;
  options.port = port;
  trovik::http::Server server(app->router(), options);
  try {
    // Binding comes before the messages below because with port 0 the real number is known only
    // afterwards; they therefore print server.port(), not the requested port.
    server.bind();
  } catch (const std::system_error& e) {
    std::cerr << "desktop_server: error: cannot listen on " << options.host << ":" << port << ": "
              << e.code().message() << "\n";
    return 1;
  }
  log::info("Trovik local detector running on http://" + options.host + ":" + std::to_string(server.port()) +
            " (Press CTRL+C to quit)");
  // The token is never written here: with one set, the page is opened with #token=... added.
  log::info("Review page: http://" + options.host + ":" + std::to_string(server.port()) + "/");
  app->log_configuration();
  server.run([&app] { app->shutdown(); });
  // std::_Exit does not flush stream buffers, so pending output would be lost without these two
  // calls.
  std::cout.flush();
  std::cerr.flush();
  // Detached workers may still run: leave without running destructors under them (the
  // application's included; its shutdown already stopped what it could).
  std::_Exit(0);
}
