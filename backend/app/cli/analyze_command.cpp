// trovik analyze: the analysis engine over a list of files, one result document each.
#include <cstdio>
#include <map>
#include <optional>

#include "app/cli/commands.hpp"
#include "app/cli/interrupt.hpp"
#include "app/cli/output_checks.hpp"
#include "app/cli/progress_display.hpp"
#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/memory.hpp"
#include "app/core/numbers.hpp"
#include "app/core/text.hpp"
#include "app/jobs/clip_rules.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/settings.hpp"
#include "app/jobs/sources.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"

namespace trovik::cli {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Runs the analysis engine over the recordings named on the command line, one after the other, and
// writes one JSON document for each. analyze_command first settles what can be refused early
// (arguments, player name, model file, clashing targets, an unwritable directory) and only then
// sets up the display and the signal watch and enters its loop. In the loop a failing file is put
// on a list and the next one goes on, while an interrupt ends the loop; the exit status is worked
// out from both afterwards. The parsing and error helpers serve the montage command too: they
// return the exit status that the caller passes on.
struct Failure {
  std::string file;
  std::string message;
};

// Adds a bare "s" for every count but one, so 0 gives "0 files" and 1 gives "1 file"; it fits only
// words with a regular plural.
std::string plural(size_t n, const std::string& word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

}  // namespace

// Keeps the extension but drops the directory, so a/match.mp4 and b/match.mp4 map to one target;
// analyze_command refuses such a pair before it starts.
fs::path document_path(const fs::path& out_dir, const fs::path& source) {
  return out_dir / (source.filename().string() + ".json");
}

// An empty optional means "go on". A value is a finished exit status, and after --help that value
// is 0, so callers must test whether the optional holds something, not the number in it.
std::optional<int> parse_command(const CommandSpec& spec, const std::vector<std::string>& args, ParsedArgs& parsed) {
  try {
    parsed = spec.parse(args);
  } catch (const UsageError& e) {
    return usage_failure(spec, e.what());
  }
  // The parser stops checking once it meets the help flag, so parsed may lack required arguments
  // here; returning now keeps the command from reading them.
  if (parsed.help) {
    std::fputs(spec.help().c_str(), stdout);
    return 0;
  }
  return std::nullopt;
}

// threshold is left untouched when the option is absent or refused, so the caller's initial value
// acts as the default.
std::optional<int> read_threshold(const CommandSpec& spec, const ParsedArgs& parsed, double& threshold) {
  auto text = parsed.value("--threshold");
  if (!text) return std::nullopt;
  auto value = core::parse_decimal(*text);
  // Both ends belong to the range: 0 and 1 pass, 1.01 is refused.
  if (!value || *value < 0.0 || *value > 1.0) {
    return usage_failure(spec, "argument --threshold: expected a number from 0 to 1, got '" + *text + "'");
  }
  threshold = *value;
  return std::nullopt;
}

// Messages name files, and a file name may hold any byte but "/" and NUL: shown escaped, as
// the log shows them.
int usage_failure(const CommandSpec& spec, const std::string& message) {
  // usage() ends with its own newline, so the format puts nothing between it and the error line.
  std::fprintf(stderr, "%s%s: error: %s\n", spec.usage().c_str(), spec.prog.c_str(),
               core::visible_text(message).c_str());
  return EXIT_USAGE;
}

int failure(const CommandSpec& spec, const std::string& message, const std::vector<std::string>& details) {
  // Each detail is escaped before its newline is added, so a line break inside a file name cannot
  // start a line of its own.
  std::string text = spec.prog + ": error: " + core::visible_text(message) + "\n";
  for (const auto& line : details) text += "  " + core::visible_text(line) + "\n";
  std::fputs(text.c_str(), stderr);
  return EXIT_FAILED;
}

CommandSpec analyze_spec() {
  CommandSpec spec;
  spec.prog = "trovik analyze";
  spec.description =
      "Analyse BGMI gameplay recordings with the service's analysis engine, one after the other, and write one "
      "result document per file: the same JSON, byte for byte, as the result of a finished job in the service's "
      "status answer. A file that fails does not stop the others; Ctrl-C cancels cleanly (no document is written "
      "for the file being analysed, and no child process is left).";
  spec.positional_usage = "FILE [FILE ...]";
  spec.positional_help = {{"FILE", "a recording: .mp4, .mov, .mkv, .webm, .avi or .m4v"}};
  // max_positionals stays at 0, which means no upper limit on the number of files.
  spec.min_positionals = 1;
  spec.options = {
      {"--ign", "NAME",
       "the player's in-game name, at least 3 characters after trimming: kills whose kill-feed line names another "
       "killer are kept apart in the document's \"others\" (the service's restore wants the name too)"},
      {"--model", "PATH", "the detector model (default: TROVIK_MODEL_PATH, else the model shipped with trovik)"},
      {"--out", "DIR|-",
       "where the documents go (default: the current directory, created when missing). In DIR the document of "
       "FILE is FILE's name plus .json (match.mp4 -> DIR/match.mp4.json), replacing an older one; two FILEs with "
       "the same name are refused. '-' writes the document of a single FILE to standard output, followed by a "
       "newline."},
  };
  spec.epilog =
      "Progress goes to standard error: a bar with the phase and the time left on a terminal, plain lines "
      "otherwise. Exit status: 0 when every file was analysed, 1 when any failed, 2 for a usage mistake, 130 after "
      "Ctrl-C.";
  return spec;
}

int analyze_command(const std::vector<std::string>& args) {
  const CommandSpec spec = analyze_spec();
  ParsedArgs parsed;
  if (auto status = parse_command(spec, args, parsed)) return *status;

  // No value means that no name was given: the engine then receives an empty string, and the
  // messages below choose their wording by it.
  std::optional<std::string> player;
  if (auto ign = parsed.value("--ign")) {
    // The length is checked on the trimmed name, so spaces cannot make up the minimum, and the
    // trimmed name is also what reaches the engine.
    player = core::trim(*ign);
    if (!jobs::name_long_enough(*player)) {
      return usage_failure(spec, "argument --ign: " + std::string(jobs::refusals::PLAYER_NAME_MISSING.message));
    }
  }
  fs::path model = parsed.value("--model").value_or(jobs::resolve_settings().MODEL_PATH.string());
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as missing; the throwing form would
  // leave this function, as no try block is open yet.
  if (!fs::is_regular_file(model, ec)) return usage_failure(spec, "BGMI model is missing: " + model.string());

  const std::string out = parsed.value("--out").value_or(".");
  const bool to_stdout = out == "-";
  fs::path out_dir;
  if (to_stdout) {
    if (parsed.positionals.size() != 1) return usage_failure(spec, "argument --out: '-' takes exactly one FILE");
  } else {
    out_dir = out;
    // Keyed by target, so the second file with the same name fails to insert: with the default
    // directory, a/match.mp4 and b/match.mp4 would both write ./match.mp4.json. Naming one file
    // twice is refused the same way.
    std::map<fs::path, std::string> targets;
    std::vector<KeptFile> recordings;
    for (const auto& file : parsed.positionals) {
      fs::path target = document_path(out_dir, file);
      auto [it, fresh] = targets.emplace(target, file);
      if (!fresh) return usage_failure(spec, it->second + " and " + file + " would both write " + target.string());
      recordings.push_back({file, "the recording"});
    }
    // A document is written through ".{name}." temporaries beside it (core::write_file_atomic).
    for (const auto& [target, file] : targets) {
      // Runs after the loop above has collected every recording, so each target is compared with
      // all the inputs and not just with its own.
      if (auto refusal = replaced_by_writing(target, "." + target.filename().string() + ".", recordings)) {
        return usage_failure(spec, "argument --out: " + *refusal);
      }
    }
    // Found now, not after the first analysis.
    if (auto refusal = unwritable_directory(out_dir)) return failure(spec, *refusal);
  }

  ProgressDisplay display = ProgressDisplay::for_stderr();
  // Has to come before the analysis starts any thread, because threads inherit the blocked signals
  // from the one that makes them. The callback refers to display, which is declared first and so
  // outlives the watch.
  InterruptWatch watch([&display](const std::string&) {
    display.message("Cancelling: stopping the analysis (no document is written for this file) ...");
  });
  LogThroughDisplay log_route(display);

  const size_t total = parsed.positionals.size();
  if (player) display.message("Analysing " + plural(total, "file") + " for " + *player + ".");
  auto batch_start = std::chrono::steady_clock::now();
  std::vector<Failure> failures;
  size_t written = 0;
  // Stays empty when the signal arrives between two files; the closing message then names no
  // unfinished file.
  std::string interrupted_file;
  services::EngineEnvironment environment;  // what one file's analysis learns serves the next
  environment.set_ocr_model_dir(jobs::resolve_ocr_model_dir().string());
  for (size_t i = 0; i < total; ++i) {
    const std::string& file = parsed.positionals[i];
    if (watch.interrupted()) break;
    // What the last file's analysis freed goes back to the system before the next one starts.
    if (i > 0) core::release_free_memory();
    fs::path shown = fs::path(file).filename();
    // With several files the label carries the position, e.g. "[2/3] match.mp4"; a single file
    // shows its name alone.
    std::string label = total > 1 ? "[" + std::to_string(i + 1) + "/" + std::to_string(total) + "] " + shown.string()
                                  : shown.string();
    display.start(label, jobs::analysis_share);
    auto file_start = std::chrono::steady_clock::now();
    try {
      // Checked inside the try block, so a recording that is refused fails alone and the others
      // still get their turn.
      const fs::path source = jobs::check_local_source(fs::absolute(file).string()).path;
      Json result = bgmi::analyze_bgmi_video(source.string(), model.string(), display.callback(), *watch.cancel(),
                                             environment, player.value_or(""));
      // The engine can return normally after a cancel, so the event is looked at before the result
      // is written anywhere.
      if (watch.interrupted()) {
        interrupted_file = file;
        break;
      }
      std::string text = core::dump_compact(result);
      std::string where;
      if (to_stdout) {
        text += "\n";
        // The flush is part of the check: fwrite may only fill the buffer, and a full disk or a
        // closed pipe can show up first when it is emptied. The throw lands in the handler below
        // and marks this file as failed.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
          throw std::runtime_error("cannot write to standard output");
        }
        where = "standard output";
      } else {
        fs::path target = document_path(out_dir, file);
        core::write_file_atomic(target, text);
        where = target.string();
      }
      // Counted only once the write has succeeded; a failed write leaves by an exception before
      // this point.
      ++written;
      size_t candidates = 0, strong = 0, others = 0;
      // The counts serve the message alone, so a document without these arrays reports zeros.
      if (result.contains("candidates") && result["candidates"].is_array()) {
        candidates = result["candidates"].size();
        for (const auto& c : result["candidates"])
          if (c.value("score", 0.0) >= jobs::STRONG_SCORE) ++strong;
      }
      if (result.contains("others") && result["others"].is_array()) others = result["others"].size();
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - file_start).count();
      display.finish();
      // Without a name, nothing can be told apart: every kill is a candidate.
      const std::string kills = player ? std::to_string(candidates) + " of your kills (" + std::to_string(strong) +
                                             " strong), " + std::to_string(others) + " other players' kills kept apart"
                                       : plural(candidates, "candidate") + " (" + std::to_string(strong) + " strong)";
      display.message(label + ": " + kills + " -> " + where + " in " + ProgressDisplay::clock_text(seconds));
    } catch (const std::exception& e) {
      if (watch.interrupted()) {
        // A child stopped by the same Ctrl-C fails its stage; the file was cancelled, not broken.
        interrupted_file = file;
        break;
      }
      // The text is cleaned to valid UTF-8 once and then used twice, for the message now and for
      // the list at the end.
      std::string message = core::utf8_sanitize(e.what());
      failures.push_back({file, message});
      display.finish();
      display.message(label + ": failed: " + message);
    }
  }
  // The breaks above leave the loop without ending the bar, so it is done here.
  display.finish();

  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - batch_start).count();
  // An interrupt outranks failures: the failed files are not listed again, and the status comes
  // from the signal, e.g. 130 for SIGINT (128 + 2). This holds even if the signal arrived after
  // the last document was written.
  if (watch.interrupted()) {
    std::string what = interrupted_file.empty() ? "" : interrupted_file + " was not finished; ";
    display.message("Interrupted: " + what + std::to_string(written) + " of " + plural(total, "document") +
                    " written.");
    return 128 + watch.signal_number();
  }
  std::string summary = "Analysed " + plural(total, "file") + " in " + ProgressDisplay::clock_text(seconds) + ": " +
                        std::to_string(written) + " written, " + std::to_string(failures.size()) + " failed.";
  display.message(summary);
  for (const auto& f : failures) display.message("  " + f.file + ": " + f.message);
  // One failed file is enough for status 1, however many documents were written.
  return failures.empty() ? 0 : EXIT_FAILED;
}

}  // namespace trovik::cli
