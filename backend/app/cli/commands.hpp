#pragma once
// The trovik subcommands. Each takes its arguments (without the program and command names)
// and returns the process exit status: 0 success, 1 a file or the render failed, 2 a usage
// mistake, 128 + the signal's number when Ctrl-C (or SIGTERM/SIGHUP) cancelled the work.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/arguments.hpp"

namespace trovik::cli {

inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

CommandSpec analyze_spec();
int analyze_command(const std::vector<std::string>& args);

CommandSpec montage_spec();
int montage_command(const std::vector<std::string>& args);

CommandSpec reel_spec();
int reel_command(const std::vector<std::string>& args);
// Where `trovik reel --out DIR` writes the reel of a source: DIR/<file name>.reel.mp4.
std::filesystem::path reel_path(const std::filesystem::path& out_dir, const std::filesystem::path& source);

// Where `trovik analyze --out DIR` writes the document of a source: DIR/<file name>.json
// ("match.mp4" gives "match.mp4.json"), so recordings that differ only in their extension
// never share a document.
std::filesystem::path document_path(const std::filesystem::path& out_dir, const std::filesystem::path& source);

// Parses a command's arguments. On --help (printed) or a usage mistake (reported) returns the
// exit status to end with; no value when the command should run.
std::optional<int> parse_command(const CommandSpec& spec, const std::vector<std::string>& args, ParsedArgs& parsed);

// Reads --threshold (a number from 0 to 1) into threshold when it is given; the usage failure's
// status when it is not such a number.
std::optional<int> read_threshold(const CommandSpec& spec, const ParsedArgs& parsed, double& threshold);

// Prints the usage line and "prog: error: message" on standard error; returns EXIT_USAGE.
// Control characters in the message are shown escaped.
int usage_failure(const CommandSpec& spec, const std::string& message);
// Prints "prog: error: message" on standard error, then each detail on a line of its own
// ("  detail"); returns EXIT_FAILED. Control characters in the texts are shown escaped.
int failure(const CommandSpec& spec, const std::string& message, const std::vector<std::string>& details = {});

}  // namespace trovik::cli
