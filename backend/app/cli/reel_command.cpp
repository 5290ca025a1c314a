// trovik reel: from recordings to postable reels in one run: each recording is analysed (its
// document written as analyze writes it) and its reel rendered beside it, as the service's reel
// route renders one.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>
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
#include "app/jobs/montage_request.hpp"
#include "app/jobs/preset_length.hpp"
#include "app/jobs/reel.hpp"
#include "app/jobs/refusals.hpp"
#include "app/jobs/settings.hpp"
#include "app/jobs/sources.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"
#include "app/services/montage/presets.hpp"
#include "app/services/montage/renderer.hpp"

namespace trovik::cli {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Only 1 takes the bare word: 0 gives "0 reels", 1 gives "1 reel".
std::string plural(size_t n, const std::string& word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// The match's date for the title card: when the recording was last written.
std::string recording_date(const fs::path& file) {
  // The error_code overload keeps an unreadable timestamp from throwing and failing the recording;
  // the current time is used instead. The file clock may count from another epoch than the system
  // clock, hence the conversion through to_sys.
  std::error_code ec;
  auto written = fs::last_write_time(file, ec);
  std::time_t t = ec ? std::time(nullptr)
                     : std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
  return jobs::title_date(t);
}

// "{shorts,reels,status,youtube}".
std::string preset_choices() {
  std::string out;
  for (const auto& preset : montage::PRESETS) out += (out.empty() ? "{" : ",") + std::string(preset.id);
  return out + "}";
}

}  // namespace

// The source's extension is kept in the name, so match.mp4 and match.mov in one run give
// match.mp4.reel.mp4 and match.mov.reel.mp4 instead of colliding.
fs::path reel_path(const fs::path& out_dir, const fs::path& source) {
  return out_dir / (source.filename().string() + ".reel.mp4");
}

CommandSpec reel_spec() {
  CommandSpec spec;
  spec.prog = "trovik reel";
  spec.description =
      "From recordings to reels in one run: each recording is analysed (its result document written as trovik "
      "analyze writes it) and its reel rendered beside it, as the service's reel route renders one: of the "
      "moments scoring at least --threshold (4 s before each to 2 s after, merged where they overlap), the "
      "fights and streaks worth most (kills, knocks with their finish, headshots, loudness, score) that fill "
      "--length, each whole, played in time order, each taken one listed with why; "
      "vertical 9:16 fitted to the recording (a portrait one fills it, a landscape one gets the kill-message band "
      "stacked over the action), crossfades, loudness normalised, a 2 s "
      "title card (the player's name and the recording's date, or --title), music with --music. A file that fails "
      "does not stop the others; Ctrl-C cancels cleanly (no partial reel, no child process left).";
  spec.positional_usage = "FILE [FILE ...]";
  spec.positional_help = {{"FILE", "a recording: .mp4, .mov, .mkv, .webm, .avi or .m4v"}};
  spec.min_positionals = 1;
  // reel_command looks these options up by the same literal names, so a renamed option must change
  // in both places.
  spec.options = {
      {"--out", "DIR",
       "where the documents and reels go (default: the current directory, created when missing): match.mp4 gives "
       "DIR/match.mp4.json and DIR/match.mp4.reel.mp4, replacing older ones"},
      {"--ign", "NAME", "the player's in-game name, at least 3 characters after trimming, shown on the title card"},
      {"--threshold", "X", "the lowest score of a moment in the reel (0 to 1, default 0.5)"},
      {"--title", "TEXT", "the title card's text, 1 to 80 characters (default: the player's name and the date)"},
      {"--music", "FILE", "a music file under the reel (mp3, m4a, aac, wav, ogg, opus or flac)"},
      {"--model", "PATH", "the detector model (default: TROVIK_MODEL_PATH, else the model shipped with trovik)"},
      {"--preset", preset_choices(),
       "a platform's preset: its frame size, frame-rate and bit-rate caps and loudness; a --length beyond its "
       "longest length is refused"},
      {"--length", "SECONDS", "the reel's target length (default 30; 3 to 900)"},
  };
  spec.epilog =
      "A recording with no moment at or above the threshold gets its document and no reel, and counts as failed. "
      "Progress goes to standard error. Exit status: 0 when every reel was written, 1 when any file failed, 2 for "
      "a usage mistake, 128 + the signal's number after Ctrl-C (130).";
  return spec;
}

// Runs in two stages. First every argument and every output path is checked, and the first mistake
// ends the run before any recording is analysed. Then the files are processed one after another,
// each inside its own try block, so that an exception costs only that file. An interrupt leaves
// the loop and is reported separately from failures.
int reel_command(const std::vector<std::string>& args) {
  const CommandSpec spec = reel_spec();
  ParsedArgs parsed;
  if (auto status = parse_command(spec, args, parsed)) return *status;

  // Stays empty without --ign, and that emptiness is tested further down to pick the notice and
  // the title's fallback name. A blank --ign cannot pass for a missing one, because the length
  // check refuses it.
  std::string player;
  if (auto ign = parsed.value("--ign")) {
    player = core::trim(*ign);
    if (!jobs::name_long_enough(player)) {
      return usage_failure(spec, "argument --ign: " + std::string(jobs::refusals::PLAYER_NAME_MISSING.message));
    }
  }
  jobs::ReelRequest options;
  if (auto status = read_threshold(spec, parsed, options.threshold)) return *status;
  if (auto title = parsed.value("--title")) {
    options.title = core::trim(*title);
    // Counts characters and not bytes, so a title in a non-Latin script gets the same 80 as an
    // ASCII one.
    if (options.title->empty() || core::char_count(*options.title) > 80) {
      return usage_failure(spec, "argument --title: 1 to 80 characters, please");
    }
  }
  std::vector<KeptFile> kept;
  if (auto music = parsed.value("--music")) {
    // fs::absolute would turn ~/song.mp3 into something like /work/~/song.mp3, so a path starting
    // with "~" goes to check_music_path as typed, and so does an empty one.
    try {
      // A relative path is read against the working directory, as the recordings are.
      const std::string typed = music->empty() || music->front() == '~' ? *music : fs::absolute(*music).string();
      options.music_path = jobs::check_music_path(typed).string();
    } catch (const core::Refusal& e) {
      return usage_failure(spec, std::string("argument --music: ") + e.what());
    }
    // Registered as a kept file so that the output checks below also protect the music from being
    // overwritten.
    kept.push_back({*options.music_path, "the music file"});
  }
  std::optional<std::string> preset = parsed.value("--preset");
  if (preset && !montage::find_preset(*preset)) {
    return usage_failure(spec, "argument --preset: choose one of " + preset_choices() + ", not '" + *preset + "'");
  }
  options.preset = preset;
  if (auto length = parsed.value("--length")) {
    char* end = nullptr;
    const double seconds = std::strtod(length->c_str(), &end);
    // The end pointer must reach the end of the text, so "30s" is refused while "1e2" counts as
    // 100. strtod also accepts "nan", which would slip past both range comparisons because each is
    // false for it; isfinite stops it.
    if (length->empty() || *end != '\0' || !std::isfinite(seconds) || seconds < jobs::MIN_CLIP_SECONDS || seconds > 900.0) {
      return usage_failure(spec, "argument --length: seconds from " + core::format_g(jobs::MIN_CLIP_SECONDS) +
                                     " to 900, not '" + *length + "'");
    }
    options.length_seconds = seconds;
    // Called only for the refusal it may throw; the returned length is not used. It receives the
    // whole request, so options.preset has to be set before this point.
    try {
      jobs::reel_length(options);
    } catch (const core::Refusal& e) {
      return usage_failure(spec, std::string("argument --length: ") + e.what());
    }
  }
  // The argument of value_or is evaluated in any case, so resolve_settings() runs even when
  // --model is given.
  fs::path model = parsed.value("--model").value_or(jobs::resolve_settings().MODEL_PATH.string());
  std::error_code ec;
  if (!fs::is_regular_file(model, ec)) return usage_failure(spec, "BGMI model is missing: " + model.string());

  // Every file this run writes, checked before any work: none is a recording or the music.
  const fs::path out_dir = parsed.value("--out").value_or(".");
  // All recordings are added before the first target is checked, because the output of one file
  // could replace a recording named later on the command line.
  for (const auto& file : parsed.positionals) kept.push_back({file, "the recording"});
  std::map<fs::path, std::string> targets;
  for (const auto& file : parsed.positionals) {
    for (const fs::path& target : {document_path(out_dir, file), reel_path(out_dir, file)}) {
      // The map remembers which input claimed each target. a/match.mp4 and b/match.mp4 both lead
      // to match.mp4.json in the output directory, so the second is refused; the same file given
      // twice is refused too.
      auto [it, fresh] = targets.emplace(target, file);
      if (!fresh) return usage_failure(spec, it->second + " and " + file + " would both write " + target.string());
      // Documents are written through ".{name}." temporaries, reels through ".{stem}." ones.
      std::string prefix = target.extension() == ".mp4" ? "." + target.stem().string() + "." : "." + target.filename().string() + ".";
      // For match.mp4 the prefixes are ".match.mp4.json." for the document and ".match.mp4.reel."
      // for the reel. They must follow the names the two writers really use, or the check looks at
      // the wrong temporary files.
      if (auto refusal = replaced_by_writing(target, prefix, kept)) return usage_failure(spec, "argument --out: " + *refusal);
    }
  }
  // Comes after the path checks because it creates the directory: a command refused above leaves
  // no new directory behind.
  if (auto refusal = unwritable_directory(out_dir)) return failure(spec, *refusal);

  // Declared before the watch and the log route, which both hold references to it. Destruction
  // runs in reverse, so the log sink is removed and the watch ends while the display still exists.
  ProgressDisplay display = ProgressDisplay::for_stderr();
  InterruptWatch watch([&display](const std::string&) {
    display.message("Cancelling: stopping the work (no partial reel is left) ...");
  });
  LogThroughDisplay log_route(display);

  // Without a name every kill the feed shows is taken, a teammate's too.
  if (player.empty()) {
    display.message("No --ign given: other players' kills cannot be told apart from yours, so every kill in "
                    "the feed goes into the reel.");
  }

  const size_t total = parsed.positionals.size();
  auto batch_start = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::string>> failures;
  size_t written = 0;
  services::EngineEnvironment environment;  // shared by the analyses and renders of every file
  environment.set_ocr_model_dir(jobs::resolve_ocr_model_dir().string());
  for (size_t i = 0; i < total && !watch.interrupted(); ++i) {
    const std::string& file = parsed.positionals[i];
    if (i > 0) core::release_free_memory();
    std::string label = fs::path(file).filename().string();
    if (total > 1) label = "[" + std::to_string(i + 1) + "/" + std::to_string(total) + "] " + label;
    try {
      // Inside the try block, so a recording refused here counts as one failed file and the rest
      // still run.
      const fs::path source = jobs::check_local_source(fs::absolute(file).string()).path;
      display.start(label + " (analysis)", jobs::analysis_share);
      Json result =
          bgmi::analyze_bgmi_video(source.string(), model.string(), display.callback(), *watch.cancel(),
                                   environment, player);
      display.finish();
      // The analysis may return after a cancel, so this check comes before the write: no document
      // is written from an interrupted analysis.
      if (watch.interrupted()) break;
      // Written before the reel is planned, so the document remains even when planning or
      // rendering throws.
      core::write_file_atomic(document_path(out_dir, file), core::dump_compact(result));

      const bgmi::AnalysisResult typed = bgmi::AnalysisResult::read(result);
      jobs::ReelPlan plan;
      // Fills plan with the chosen moments besides returning the request. "BGMI" takes the place
      // of the player's name when none was given.
      jobs::MontageRequest request = jobs::reel_request(typed, Json::object(), player.empty() ? "BGMI" : player,
                                                        recording_date(source), options, &plan);
      // Listed before rendering starts, so the choices can be read even if the render then fails.
      for (const jobs::ReelPick& pick : plan.picks) {
        display.message(label + ": " + core::format_fixed(pick.start, 1) + "-" + core::format_fixed(pick.end, 1) +
                        " s: " + pick.reason);
      }
      const auto windows = jobs::montage_plan(typed, request.clips);
      const auto settings = jobs::checked_settings(request);
      // Planning, settings and length are all checked before the render, so a refusal costs no
      // encoding time.
      jobs::check_preset_length(typed, windows, settings);
      const fs::path output = reel_path(out_dir, file);
      display.start(label + " (reel)");
      const montage::RenderedMontage rendered = montage::render_montage(
          source, output, windows, display.callback(), *watch.cancel(), environment, settings);
      display.finish();
      if (watch.interrupted()) break;
      ++written;
      display.message(label + ": " + plural(windows.size(), "clip") + " -> " + rendered.path.string());
    } catch (const std::exception& e) {
      display.finish();
      // A cancel can surface as an exception from the analysis or the render; leaving here keeps
      // it out of the failures list.
      if (watch.interrupted()) break;
      std::string message = core::utf8_sanitize(e.what());
      failures.emplace_back(file, message);
      display.message(label + ": failed: " + message);
    }
  }
  display.finish();
  // Tested before the summary, so an interrupted run returns the signal's status even if some
  // files had already failed. SIGINT is 2, which gives 130.
  if (watch.interrupted()) {
    display.message("Interrupted: " + std::to_string(written) + " of " + plural(total, "reel") + " written.");
    return 128 + watch.signal_number();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - batch_start).count();
  display.message("Made " + std::to_string(written) + " of " + plural(total, "reel") + " in " +
                  ProgressDisplay::clock_text(seconds) + ".");
  // Repeats the failures at the end, in command-line order, since in a long batch the first
  // reports may have scrolled away.
  for (const auto& [file, message] : failures) display.message("  " + file + ": " + message);
  return failures.empty() ? 0 : EXIT_FAILED;
}

}  // namespace trovik::cli
