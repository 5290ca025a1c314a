// The command line: the service's analysis engine and montage renderer without HTTP.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/commands.hpp"

namespace {

const char* const USAGE = "usage: trovik [-h] {analyze,montage,reel} ...\n";

const char* const HELP =
    "\nTrovik highlight analysis from the command line: the service's analysis engine and\n"
    "montage renderer, without HTTP.\n"
    "\n"
    "commands:\n"
    "  {analyze,montage,reel}\n"
    "    analyze             analyse recordings and write one result document per file\n"
    "    montage             render a montage MP4 from a saved result document\n"
    "    reel                analyse recordings and render each one's vertical reel\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "\n"
    "Run 'trovik COMMAND --help' for the options of a command.\n";

}  // namespace

// The first argument alone picks the command; the rest go to it untouched, and what it returns is
// the exit status. "trovik reel --help" therefore prints no help here but calls reel_command with
// just --help.
int main(int argc, char** argv) {
  // A closed pipe on standard output is a write error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The program name is left out, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Must come before args[0] and begin() + 1 below, which need at least one argument.
  if (args.empty()) {
    std::fprintf(stderr, "%strovik: error: the following arguments are required: command\n", USAGE);
    return trovik::cli::EXIT_USAGE;
  }
  std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "-h" || command == "--help") {
    // Help that was asked for goes to standard output with status 0; usage errors go to standard
    // error with EXIT_USAGE.
    std::printf("%s%s", USAGE, HELP);
    return 0;
  }
  if (command == "analyze") return trovik::cli::analyze_command(rest);
  if (command == "montage") return trovik::cli::montage_command(rest);
  if (command == "reel") return trovik::cli::reel_command(rest);
  std::fprintf(stderr,
               "%strovik: error: argument command: invalid choice: '%s' (choose from 'analyze', 'montage', 'reel')\n",
               USAGE, command.c_str());
  return trovik::cli::EXIT_USAGE;
}
