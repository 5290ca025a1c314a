/*
 * Turns argument lists into ParsedArgs and writes the usage and help texts, all driven by the
 * option table of a CommandSpec. Both texts build on option_label, so a new table row shows up in
 * them and in parsing without further code. Parsing makes two passes, a search for help and then
 * the real one, and each mistake leaves as a UsageError. Nothing is shared between calls.
 */
#include "app/cli/arguments.hpp"

#include <cctype>
#include <sstream>

namespace trovik::cli {

namespace {

constexpr size_t HELP_WIDTH = 79;
constexpr size_t HELP_COLUMN = 24;

std::string option_label(const OptionSpec& o) {
  std::string label = o.name;
  // An option with many set reads "--clips ID:START:END [ID:START:END ...]"; a flag has no metavar
  // and shows its bare name.
  if (!o.metavar.empty()) label += " " + o.metavar + (o.many ? " [" + o.metavar + " ...]" : "");
  return label;
}

// "  label      help", the help wrapped at a fixed column (on the next line when the label is long).
std::string help_entry(const std::string& label, const std::string& help) {
  std::string head = "  " + label;
  if (help.empty()) return head + "\n";
  std::string text = wrap(help, HELP_WIDTH, HELP_COLUMN);
  // Two spaces must remain between label and help, so labels of up to 20 characters share the
  // line: 2 + 20 + 2 = 24.
  if (head.size() + 2 <= HELP_COLUMN) return head + std::string(HELP_COLUMN - head.size(), ' ') + text + "\n";
  return head + "\n" + std::string(HELP_COLUMN, ' ') + text + "\n";
}

}  // namespace

std::optional<std::string> ParsedArgs::value(const std::string& name) const {
  auto it = values.find(name);
  // The check for an empty list guards back(). A flag that was given yields an empty string, not
  // nullopt.
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> ParsedArgs::all(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

std::string wrap(const std::string& text, size_t width, size_t indent) {
  std::istringstream words(text);
  std::string word, out, line;
  // Help entries get 79 - 24 = 55 columns. The fallback of 20 keeps the unsigned subtraction from
  // wrapping around when the indent reaches the width.
  size_t room = width > indent ? width - indent : 20;
  while (words >> word) {
    // A word longer than the room is not split; it gets a line of its own.
    if (!line.empty() && line.size() + 1 + word.size() > room) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

std::string CommandSpec::usage() const {
  // Wrapped between whole groups, as "[--clips C [C ...]]" reads only as one.
  std::string head = "usage: " + prog + " ";
  std::vector<std::string> groups = {"[-h]"};
  for (const auto& o : options) groups.push_back(o.required ? option_label(o) : "[" + option_label(o) + "]");
  if (!positional_usage.empty()) groups.push_back(positional_usage);
  std::string out = head, line;
  for (const auto& g : groups) {
    // For "trovik montage" the head takes 22 columns, which leaves 57 for the groups on each line.
    if (!line.empty() && head.size() + line.size() + 1 + g.size() > HELP_WIDTH) {
      out += line + "\n" + std::string(head.size(), ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + g;
  }
  return out + line + "\n";
}

std::string CommandSpec::help() const {
  std::string out = usage() + "\n" + wrap(description, HELP_WIDTH, 0) + "\n";
  if (!positional_help.empty()) {
    out += "\npositional arguments:\n";
    for (const auto& [name, text] : positional_help) out += help_entry(name, text);
  }
  out += "\noptions:\n" + help_entry("-h, --help", "show this help message and exit");
  for (const auto& o : options) out += help_entry(option_label(o), o.help);
  if (!epilog.empty()) out += "\n" + wrap(epilog, HELP_WIDTH, 0) + "\n";
  return out;
}

ParsedArgs CommandSpec::parse(const std::vector<std::string>& args) const {
  ParsedArgs parsed;
  // Help wins over every mistake, even an unknown option before it; only a preceding "--" hides
  // it.
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") {
      parsed.help = true;
      return parsed;
    }
  }
  bool only_positionals = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_positionals || arg == "-" || arg.empty() || arg[0] != '-') {
      parsed.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Only the first "=" splits, so "--out=a=b.mp4" gives the value "a=b.mp4".
    if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    const OptionSpec* spec = nullptr;
    for (const auto& o : options)
      if (o.name == name) spec = &o;
    if (!spec) throw UsageError("unrecognized arguments: " + arg);
    // An option with many set may also come again; its values are appended to the earlier ones.
    if (!spec->repeat && !spec->many && parsed.has(name)) {
      throw UsageError("argument " + name + ": given more than once");
    }
    auto& slot = parsed.values[name];
    if (spec->metavar.empty()) {
      if (inline_value) throw UsageError("argument " + name + ": ignored explicit argument '" + *inline_value + "'");
      slot.push_back("");
      continue;
    }
    if (inline_value) {
      slot.push_back(*inline_value);
      continue;
    }
    size_t taken = 0;
    // "-5" and "-.5" count as values, while "--" or another option ends the run. With many set the
    // run is greedy, so a positional placed right after it is taken as a value.
    while (i + 1 < args.size() && (args[i + 1] == "-" || args[i + 1].empty() || args[i + 1][0] != '-' ||
                                   (args[i + 1].size() > 1 && (std::isdigit(static_cast<unsigned char>(args[i + 1][1])) ||
                                                               args[i + 1][1] == '.')))) {
      slot.push_back(args[++i]);
      ++taken;
      if (!spec->many) break;
    }
    if (taken == 0) {
      throw UsageError("argument " + name + ": expected " + (spec->many ? "at least one argument" : "one argument"));
    }
  }
  std::string missing;
  for (const auto& o : options)
    if (o.required && !parsed.has(o.name)) missing += (missing.empty() ? "" : ", ") + o.name;
  if (parsed.positionals.size() < min_positionals) missing += (missing.empty() ? "" : ", ") + positional_usage;
  if (!missing.empty()) throw UsageError("the following arguments are required: " + missing);
  if (parsed.positionals.size() < min_positionals) {
    throw UsageError("the following arguments are required: " + positional_usage);
  }
  // The message names the first surplus positional, which sits at index max_positionals.
  if (max_positionals != 0 && parsed.positionals.size() > max_positionals) {
    throw UsageError("unrecognized arguments: " + parsed.positionals[max_positionals]);
  }
  return parsed;
}

}  // namespace trovik::cli
