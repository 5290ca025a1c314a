#pragma once
// A small command-line parser for the trovik subcommands, with usage and help texts in the
// style of the service's own (argparse-like: "usage: ...", "options:", "prog: error: ...").
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trovik::cli {

// A usage mistake: the caller prints the usage line and "prog: error: message", exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string name;     // "--ign"
  std::string metavar;  // "NAME"; empty for a flag that takes no value
  std::string help;
  bool many = false;    // takes every following argument up to the next option ("--clips A B C")
  bool repeat = false;  // may be given more than once
  bool required = false;
};

struct ParsedArgs {
  bool help = false;
  std::vector<std::string> positionals;
  std::map<std::string, std::vector<std::string>> values;  // flags hold one empty value

  bool has(const std::string& name) const { return values.count(name) != 0; }
  // The last value given for an option.
  std::optional<std::string> value(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
};

struct CommandSpec {
  std::string prog;         // "trovik analyze"
  std::string description;  // one paragraph
  std::string positional_usage;  // "FILE [FILE ...]"
  std::vector<std::pair<std::string, std::string>> positional_help;
  size_t min_positionals = 0;
  size_t max_positionals = 0;  // 0: no limit
  std::vector<OptionSpec> options;
  std::string epilog;  // printed after the options, as written

  // "usage: trovik analyze [-h] [--ign NAME] ... FILE [FILE ...]" and a newline.
  std::string usage() const;
  // The whole help text.
  std::string help() const;
  // Throws UsageError. "-h"/"--help" anywhere sets help and stops checking.
  ParsedArgs parse(const std::vector<std::string>& args) const;
};

// Wraps text to the width, indenting every line but the first by indent spaces.
std::string wrap(const std::string& text, size_t width, size_t indent);

}  // namespace trovik::cli
