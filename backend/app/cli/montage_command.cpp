// trovik montage: the montage renderer over a saved result document, with the montage route's
// request shape, clip rules and settings checks.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/cli/commands.hpp"
#include "app/cli/documents.hpp"
#include "app/cli/interrupt.hpp"
#include "app/cli/output_checks.hpp"
#include "app/cli/progress_display.hpp"
#include "app/core/errors.hpp"
#include "app/core/json_writer.hpp"
#include "app/core/numbers.hpp"
#include "app/core/text.hpp"
#include "app/core/schema.hpp"
#include "app/core/source_file.hpp"
#include "app/core/subprocess.hpp"
#include "app/jobs/clip_export.hpp"
#include "app/jobs/montage_request.hpp"
#include "app/jobs/preset_length.hpp"
#include "app/jobs/reel.hpp"
#include "app/jobs/sources.hpp"
#include "app/services/bgmi_highlights/analysis_result.hpp"
#include "app/services/montage/output_names.hpp"
#include "app/services/montage/renderer.hpp"

namespace trovik::cli {

namespace fs = std::filesystem;
using core::Json;
using core::Field;
using core::Kind;

namespace {

// A settings option made from the request's declared settings: "--transition-ms" for
// settings.transition_ms, "--music-gain-db" for settings.music.gain_db.
struct SettingOption {
  // Holds the leading dashes too, so it serves as it stands as the key in ParsedArgs and for the
  // comparison in place().
  std::string option;
  std::string block;  // "" for a member of settings itself, else "music" or "title"
  // Points into the declared schema, not to a copy, so the schema must outlive the list of
  // options.
  const Field* field;
};

// Works in one direction only; place() therefore dashes the names of an error location and
// compares the results, and never turns an option back into a field name.
std::string dashed(const std::string& name) {
  std::string out = name;
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

// Puts the range and the default in brackets after the description, whose final full stop is
// dropped first: "Fade length." with limits 0 and 500 and default 200 becomes "Fade length (0 to
// 500, default 200)". The range appears only when both limits are declared, and a null default is
// left out.
std::string field_help(const Field& f) {
  std::string help = f.description;
  if (!help.empty() && help.back() == '.') help.pop_back();
  std::string extra;
  auto add = [&extra](const std::string& more) { extra += (extra.empty() ? "" : ", ") + more; };
  if (f.ge && f.le) add(core::format_g(*f.ge) + " to " + core::format_g(*f.le));
  if (f.has_default && !f.default_value.is_null()) {
    // Texts are taken out as they are, because dump() would put quotation marks around them.
    add("default " + (f.default_value.is_string() ? f.default_value.get<std::string>() : f.default_value.dump()));
  }
  if (extra.empty()) return help;
  return help.empty() ? extra : help + " (" + extra + ")";
}

const core::Schema& request_schema() { return jobs::montage_request_schema(); }

// The result points into schema.fields and is valid only as long as the schema is; null means that
// no field has that name.
const Field* member(const core::Schema& schema, const std::string& name) {
  for (const auto& f : schema.fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Every settings option, in the order of the declared settings.
std::vector<SettingOption> setting_options() {
  std::vector<SettingOption> out;
  const Field* settings = member(request_schema(), "settings");
  // Without a declared settings object there is nothing to derive, and the command simply has no
  // settings options.
  if (!settings || !settings->object) return out;
  for (const auto& f : settings->object->fields) {
    if (f.kind == Kind::Object && f.object) {
      // One level of nesting is flattened into the name: the member gain_db of music gives
      // "--music-gain-db" with block "music", which tells montage_command where to put the value.
      for (const auto& inner : f.object->fields) out.push_back({"--" + dashed(f.name + "_" + inner.name), f.name, &inner});
    } else if (f.kind != Kind::Array && f.kind != Kind::Any) {
      // Array and Any members get no option and can be set through --request alone.
      out.push_back({"--" + dashed(f.name), "", &f});
    }
  }
  return out;
}

// "--transition-ms" for ["body", "settings", "transition_ms"], "clips[1].end" for clips 0 end.
std::string place(const Json& loc, const std::vector<SettingOption>& options) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < loc.size(); ++i) {
    if (i == 0 && loc[i] == "body") continue;
    // Numbers in a location are positions counted from zero; one is added for the reader, so body,
    // clips, 0, end is shown as "clip 1 end".
    parts.push_back(loc[i].is_string() ? loc[i].get<std::string>() : std::to_string(loc[i].get<long long>() + 1));
  }
  if (parts.size() >= 2 && parts[0] == "settings") {
    // For settings, music, gain_db the joined name is music_gain_db, which dashes to
    // "--music-gain-db". A name that matches no option falls through to the dotted form at the
    // end.
    std::string name = parts.size() >= 3 ? parts[1] + "_" + parts[2] : parts[1];
    for (const auto& o : options)
      if (o.option == "--" + dashed(name)) return o.option;
  }
  if (parts.size() >= 2 && parts[0] == "clips") {
    std::string out = "clip " + parts[1];
    for (size_t i = 2; i < parts.size(); ++i) out += " " + parts[i];
    return out;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  // An error about the body itself leaves no parts, and is then reported under "request".
  return out.empty() ? "request" : out;
}

// A recording's length and frame size, read as the renderer reads its source: ffprobe on the
// opened file. A quarter-turn display rotation swaps the size, as the analysis sees the frames.
struct SourceFacts {
  // No value when ffprobe gave no usable duration; mismatch() then leaves the length out of the
  // comparison.
  std::optional<double> seconds;
  // 0 stands for an unknown size, which mismatch() does not compare.
  int width = 0;
  int height = 0;
};

// A probe that fails gives empty facts instead of an error, and mismatch() finds no difference in
// those. Opening the file is another matter: that can throw, and montage_command turns it into a
// failure.
SourceFacts probe_source(const fs::path& source) {
  core::SourceFile file = core::SourceFile::open(source.string());
  core::Subprocess::Options options;
  // Only a pointer is passed, so file has to stay alive until the run below has returned.
  options.source = &file;
  // Bounds the wait for a file that ffprobe cannot get through.
  options.timeout = std::chrono::seconds(60);
  auto result = core::Subprocess::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=width,height,duration:stream_side_data=rotation:format=duration",
                                       "-of", "json", core::CHILD_SOURCE_PATH},
                                      options);
  SourceFacts facts;
  // Parsing without exceptions turns bad output into a discarded value, which is not an object, so
  // the next line covers it together with a failed exit.
  Json doc = Json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  if (result.exit_code != 0 || !doc.is_object()) return facts;
  // ffprobe writes durations as texts ("N/A" when unknown).
  auto seconds = [](const Json& object) -> std::optional<double> {
    auto it = object.find("duration");
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return core::parse_decimal(it->get<std::string>());
  };
  auto streams = doc.find("streams");
  if (streams != doc.end() && streams->is_array() && !streams->empty() && (*streams)[0].is_object()) {
    const Json& video = (*streams)[0];
    facts.width = video.value("width", 0);
    facts.height = video.value("height", 0);
    facts.seconds = seconds(video);
    if (auto side = video.find("side_data_list"); side != video.end() && side->is_array()) {
      for (const Json& data : *side) {
        // The remainder is 90 for 90, -90 and 270 degrees, and 0 for 0 and 180. A stream stored as
        // 1080x1920 with a rotation of -90 is therefore compared as 1920x1080.
        if (data.is_object() && data.contains("rotation") && data["rotation"].is_number() &&
            std::lround(std::abs(data["rotation"].get<double>())) % 180 == 90) {
          std::swap(facts.width, facts.height);
        }
      }
    }
  }
  // The video stream's own duration comes first. Some containers, Matroska among them, often state
  // it only for the file as a whole, so that one is the fallback.
  if (!facts.seconds) {
    if (auto format = doc.find("format"); format != doc.end() && format->is_object()) facts.seconds = seconds(*format);
  }
  return facts;
}

// What tells the source from the recording the document was made of: a duration more than a
// second off, or another frame size (when the document holds one). Empty when nothing does.
std::string mismatch(const Json& document, const SourceFacts& source) {
  // A key that is missing or holds something other than a number gives no value, and the
  // comparison that needs it is skipped.
  auto number = [&document](const char* key) -> std::optional<double> {
    auto it = document.find(key);
    if (it == document.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  // The two lists are filled in step, so that the halves of the sentence match: "the source lasts
  // 61.5 s and is 1280x720, the document's recording 58.0 s and 1920x1080".
  std::vector<std::string> source_says, document_says;
  auto duration = number("duration");
  // A difference of exactly one second still passes: 61.0 against 60.0 is accepted, 61.1 is not.
  if (duration && source.seconds && std::abs(*duration - *source.seconds) > 1.0) {
    source_says.push_back("lasts " + core::format_fixed(*source.seconds, 1) + " s");
    document_says.push_back(core::format_fixed(*duration, 1) + " s");
  }
  auto width = number("width");
  auto height = number("height");
  // All four numbers must be positive, since a zero on either side says nothing about the size.
  if (width && height && *width > 0 && *height > 0 && source.width > 0 && source.height > 0 &&
      (std::lround(*width) != source.width || std::lround(*height) != source.height)) {
    source_says.push_back("is " + std::to_string(source.width) + "x" + std::to_string(source.height));
    document_says.push_back(std::to_string(std::lround(*width)) + "x" + std::to_string(std::lround(*height)));
  }
  if (source_says.empty()) return "";
  auto joined = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " and ") + p;
    return out;
  };
  return "the source " + joined(source_says) + ", the document's recording " + joined(document_says);
}

}  // namespace

// The fixed options come first, then those made from the declared settings, so a new single-value
// setting in the schema gets its option and its help text without a change here.
CommandSpec montage_spec() {
  CommandSpec spec;
  spec.prog = "trovik montage";
  spec.description =
      "Render a montage MP4 from a saved result document (a document written by trovik analyze, the result of "
      "a done job, or a job's analysis.json) with the service's montage renderer. Clips and settings follow the "
      "service's montage request: each clip names a candidate of the result, lasts 3 to 15 s and contains the "
      "candidate's time; they come from --clips or from --request FILE (a JSON object with title, clips and "
      "settings, as the montage route takes it), and the options below override the request's settings. Ctrl-C "
      "cancels cleanly: no output and no temporary file is left.";
  spec.positional_usage = "RESULT.json";
  spec.positional_help = {{"RESULT.json", "the saved result document"}};
  spec.min_positionals = 1;
  spec.max_positionals = 1;
  // The trailing booleans are OptionSpec's many, repeat and required, in that order: --source is
  // required, while --clips takes every argument up to the next option.
  spec.options = {
      {"--source", "FILE",
       "the recording the result was made from (refused when its duration is more than a second off the "
       "result's, or its frame size differs)",
       false, false, true},
      {"--clips", "ID:START:END", "clips in order: a candidate id and the clip's start and end in seconds, "
                                  "e.g. event-001:10.5:16", true},
      {"--request", "FILE", "a montage request as JSON: {\"title\", \"clips\", \"settings\"}"},
      {"--auto", "",
       "the clips a reel takes: every moment scoring at least --threshold, 4 s before it to 2 s after (at least "
       "3 s, inside the video), in time order, merged where they overlap"},
      {"--threshold", "X", "the lowest score --auto takes (0 to 1, default 0.5)"},
      {"--out", "FILE.mp4",
       "the montage file (default: the request's title made safe, else bgmi-kill-montage, plus .mp4, in the "
       "current directory); an existing file is replaced, never the recording, the result or the music file"},
      {"--clips-dir", "DIR",
       "in place of the montage, each clip as its own MP4 in DIR (created when missing), for finishing in another "
       "editor: clips merged as the montage merges them, each rendered alone with the montage's framing, preset, "
       "quality and loudness, no title card and no music, named in order with the moment and its time "
       "(01-event-003-0m19s.mp4); existing files of those names are replaced"},
  };
  for (const auto& s : setting_options()) {
    // A switch gets two flags, so the command line can also turn off what the request turns on.
    // The second has no help text, as the first one's mentions it; substr(2) cuts the leading
    // dashes.
    if (s.field->kind == Kind::Boolean) {
      spec.options.push_back({s.option, "", field_help(*s.field) + "; --no-" + s.option.substr(2) + " for off"});
      spec.options.push_back({"--no-" + s.option.substr(2), "", ""});
    } else {
      std::string metavar = s.field->kind == Kind::String ? "TEXT" : "N";
      if (s.field->name == "path") metavar = "PATH";
      if (!s.field->choices.empty()) {
        metavar.clear();
        // The choices take the place of the metavar: "low" and "high" would give "{low,high}".
        for (const auto& c : s.field->choices) metavar += (metavar.empty() ? "{" : ",") + c;
        metavar += "}";
      }
      // The command line reads a relative music path against its working directory.
      std::string help = s.field->name == "path"
                             ? "a music file (absolute, under ~/, or relative to the working directory): MP3, M4A, "
                               "AAC, WAV, FLAC, OGG or Opus, at most 200 MB"
                             : field_help(*s.field);
      spec.options.push_back({s.option, metavar, help});
    }
  }
  spec.epilog =
      "A --music-* or --title-* option needs --music-path or --title-text (here or in the request). Progress "
      "goes to standard error: a bar with the phase and the time left on a terminal, plain lines otherwise. Exit "
      "status: 0 when the montage was written, 1 when it could not be made, 2 for a usage mistake, 130 after "
      "Ctrl-C.";
  return spec;
}

// Gathers clips and settings from options, request file or threshold into one JSON request, so
// that a single set of checks covers every way of giving them. The checks all sit in the first try
// block; the display, the signal watch and the renderer come after it. From there the run takes
// one of two ways, separate clip files or one montage, and both report an interrupt before any
// error.
int montage_command(const std::vector<std::string>& args) {
  const CommandSpec spec = montage_spec();
  ParsedArgs parsed;
  if (auto status = parse_command(spec, args, parsed)) return *status;
  if (!parsed.has("--clips") && !parsed.has("--request") && !parsed.has("--auto")) {
    return usage_failure(spec, "give the clips with --clips, --request or --auto");
  }
  // --request may go with either of the two: the clips in the request are then replaced, while its
  // title and its other settings stay.
  if (parsed.has("--auto") && parsed.has("--clips")) return usage_failure(spec, "give either --clips or --auto");
  if (parsed.has("--clips-dir") && parsed.has("--out")) return usage_failure(spec, "give either --out or --clips-dir");
  double threshold = jobs::REEL_DEFAULT_THRESHOLD;
  // Read without --auto as well, so a malformed value is refused and not silently passed over.
  if (auto status = read_threshold(spec, parsed, threshold)) return *status;
  const auto options = setting_options();

  Json request = Json::object();
  Json result;
  fs::path source, output;
  std::optional<fs::path> clips_dir;
  std::vector<montage::PlanClip> windows;
  montage::MontageSettings settings;
  try {
    if (auto file = parsed.value("--request")) {
      request = read_json_document(*file, "the request");
      if (!request.is_object()) return failure(spec, "the request " + *file + " is not a JSON object");
    }
    if (parsed.has("--clips")) {
      Json clips = Json::array();
      for (const auto& text : parsed.all("--clips")) {
        auto last = text.rfind(':');
        // The text is split at its last two colons, so an id may hold colons itself: "a:b:10.5:16"
        // gives id "a:b", start 10.5 and end 16. A colon at position 0 is ruled out first, because
        // last - 1 would wrap around and search the whole text again.
        auto middle = last == std::string::npos || last == 0 ? std::string::npos : text.rfind(':', last - 1);
        char* end_start = nullptr;
        char* end_end = nullptr;
        std::string start_text = middle == std::string::npos ? "" : text.substr(middle + 1, last - middle - 1);
        std::string end_text = last == std::string::npos ? "" : text.substr(last + 1);
        double start = std::strtod(start_text.c_str(), &end_start);
        double end = std::strtod(end_text.c_str(), &end_end);
        // Each end pointer must stand on the terminating NUL, so "16s" is refused. strtod sets
        // both pointers even for an empty text, which makes reading through them valid here.
        if (middle == std::string::npos || middle == 0 || start_text.empty() || end_text.empty() ||
            *end_start != '\0' || *end_end != '\0') {
          return usage_failure(spec, "argument --clips: expected ID:START:END, got '" + text + "'");
        }
        clips.push_back(Json{{"id", text.substr(0, middle)}, {"start", start}, {"end", end}});
      }
      // Replaces the request's clips as a whole; the two lists are not combined.
      request["clips"] = clips;
    }
    // Settings options over the request's settings.
    Json& block = request["settings"];
    // Covers the null just created and a value of the wrong type, such as a text, on which the
    // writes by name below would throw.
    if (!block.is_object()) block = Json::object();
    for (const auto& o : options) {
      std::string name = o.field->name;
      Json value;
      if (o.field->kind == Kind::Boolean) {
        // With both flags given the positive one wins; with neither, the value from the request
        // stays as it is.
        if (parsed.has(o.option)) value = true;
        else if (parsed.has("--no-" + o.option.substr(2))) value = false;
        else continue;
      } else if (auto text = parsed.value(o.option)) {
        // The text is the starting value, and it stays when it is not a complete number. The
        // schema check then deals with it, and place() can name the option.
        value = *text;
        if (o.field->kind == Kind::Number || o.field->kind == Kind::Integer) {
          char* end = nullptr;
          double number = std::strtod(text->c_str(), &end);
          if (!text->empty() && *end == '\0') {
            // For an integer setting, "250" and "250.0" both go in as the integer 250, while "2.5"
            // stays a fraction for the schema check to judge.
            value = o.field->kind == Kind::Integer && number == static_cast<double>(static_cast<long long>(number))
                        ? Json(static_cast<long long>(number))
                        : Json(number);
          }
        }
      } else {
        continue;
      }
      if (o.block.empty()) {
        block[name] = value;
      } else {
        // Creates the block when the request has none. --music-gain-db on its own thus makes a
        // music object without a path, which is left to the checks below.
        if (!block[o.block].is_object()) block[o.block] = Json::object();
        block[o.block][name] = value;
      }
    }

    // A relative music path (from --music-path or the request) is read against the working
    // directory, as the other files are.
    if (block.contains("music") && block["music"].is_object()) {
      Json& music = block["music"];
      if (music.contains("path") && music["path"].is_string()) {
        const std::string typed = music["path"].get<std::string>();
        // A path starting with "~" is kept as typed, because making it absolute would put the
        // working directory in front of it.
        if (!typed.empty() && typed.front() != '/' && typed.front() != '~') music["path"] = fs::absolute(typed).string();
      }
    }

    std::string result_file = parsed.positionals[0];
    result = read_json_document(result_file, "the result document");
    // A job's analysis.json holds the document under "result".
    if (result.is_object() && !result.contains("candidates") && result.contains("result") && result["result"].is_object()) {
      // The explicit copy matters: the source of the assignment lives inside result, which is
      // being overwritten.
      result = Json(result["result"]);
    }
    if (!result.is_object()) return failure(spec, result_file + " is not a result document");
    const bgmi::AnalysisResult typed = bgmi::AnalysisResult::read(result);
    if (parsed.has("--auto")) {
      request["clips"] = jobs::reel_clips(typed, Json::object(), threshold);
      // Stops here so that the message can name the threshold, which the schema check knows
      // nothing about.
      if (request["clips"].empty()) {
        return failure(spec, "no moment of " + result_file + " scores at least " + core::format_g(threshold));
      }
    }

    // The route's own checks: the declared shape, then the clips against the result, then music.
    Json errors = Json::array();
    // Findings are collected in errors and printed together, each under the name the user typed.
    // From here on the returned valid is used, not request.
    Json valid = core::validate_object(request, request_schema(), Json::array({"body"}), errors);
    if (!errors.empty()) {
      std::vector<std::string> lines;
      for (const auto& e : errors) lines.push_back(place(e["loc"], options) + ": " + e["msg"].get<std::string>());
      return failure(spec, "the montage request is invalid:", lines);
    }

    // The option can be read without a test, since it is declared as required and parse_command
    // has already ended the command if it was missing.
    source = jobs::check_local_source(fs::absolute(*parsed.value("--source")).string()).path;
    jobs::MontageRequest montage_request = jobs::parse_montage_request(valid);
    // The reel's clips, as the reel takes them: no more than the preset holds.
    if (parsed.has("--auto")) jobs::fit_to_preset(montage_request, typed);
    // Must follow fit_to_preset, which works on the same request: windows planned earlier would
    // still hold the clips it takes out.
    windows = jobs::montage_plan(typed, montage_request.clips);
    settings = jobs::checked_settings(montage_request);
    if (parsed.has("--clips-dir")) jobs::check_each_clip_fits(typed, windows, settings);
    else jobs::check_preset_length(typed, windows, settings);

    // Inputs that the run must not overwrite; every output path below is held against this list
    // before rendering starts.
    std::vector<KeptFile> kept = {{*parsed.value("--source"), "the recording"}, {result_file, "the document"}};
    if (settings.music_path) kept.push_back({*settings.music_path, "the music file"});
    if (auto dir = parsed.value("--clips-dir")) {
      clips_dir = fs::absolute(*dir);
      // Overlapping clips are merged here as they are for rendering, so that the names being
      // checked are those of the files to be written.
      const auto merged = montage::merge_overlapping(windows);
      for (std::size_t i = 0; i < merged.size(); ++i) {
        const fs::path file = *clips_dir / jobs::clip_file_name(i, merged[i]);
        if (auto refusal = replaced_by_writing(file, "." + file.stem().string() + ".", kept)) {
          return usage_failure(spec, "argument --clips-dir: " + *refusal);
        }
      }
      if (auto refusal = unwritable_directory(*clips_dir)) return failure(spec, *refusal);
    }
    output = parsed.value("--out").value_or(montage::output_file_name(montage_request.title, settings.draft));
    // Compared in lower case, so FILE.MP4 is accepted too.
    if (core::to_lower_ascii(output.extension().string()) != ".mp4") {
      return usage_failure(spec, "argument --out: the montage is an MP4 file; name it FILE.mp4");
    }
    // Makes sure that parent_path() below names a directory; for a bare "montage.mp4" it would be
    // empty.
    output = fs::absolute(output);
    // The renderer writes ".{stem}." temporaries beside the output and then moves one onto it.
    if (clips_dir) {
      // No montage file is written.
    } else if (auto refusal = replaced_by_writing(output, "." + output.stem().string() + ".", kept)) {
      return usage_failure(spec, "argument --out: " + *refusal);
    }
    std::error_code ec;
    // With the error code, an output that does not exist yet, the usual case, simply counts as not
    // being a directory.
    if (!clips_dir && fs::is_directory(output, ec)) {
      return failure(spec, "cannot write the montage to " + output.string() + ": " + std::generic_category().message(EISDIR));
    }
    // Found now, not after the render.
    if (!clips_dir) {
      if (auto refusal = unwritable_directory(output.parent_path())) return failure(spec, *refusal);
    }

    // An empty answer means that no difference was found, which includes a source or a document
    // whose length and size are unknown.
    std::string differs = mismatch(result, probe_source(source));
    if (!differs.empty()) {
      return failure(spec, "--source " + *parsed.value("--source") + " does not match the document: " + differs);
    }
  } catch (const core::Refusal& e) {
    // Whatever is thrown during the checks ends with status 1; usage mistakes have already
    // returned 2 from inside the block.
    return failure(spec, e.what());
  } catch (const std::exception& e) {
    return failure(spec, e.what());
  }

  ProgressDisplay display = ProgressDisplay::for_stderr();
  // The callback runs on the watcher thread and uses display, so display is declared first and
  // destroyed after the watch.
  InterruptWatch watch([&display](const std::string&) {
    display.message("Cancelling: stopping the render (no file is left) ...");
  });
  LogThroughDisplay log_route(display);
  int status = 0;
  services::EngineEnvironment environment;
  if (clips_dir) {
    display.start("clips");
    // Fits the renderer to the call that render_clip_files makes, which passes no environment. It
    // is captured by reference, so all clips of the run share one.
    const jobs::RenderClips render = [&environment](const std::string& from, const std::string& to,
                                                    const std::vector<montage::PlanClip>& clips,
                                                    const core::ProgressCallback& progress,
                                                    const core::CancelEvent& cancel,
                                                    const montage::MontageSettings& alone) {
      return montage::render_montage(from, to, clips, progress, cancel, environment, alone);
    };
    // Counts files, not requested clips: two clips that overlap make one file, and the message
    // about an interrupt compares like with like.
    const size_t total = montage::merge_overlapping(windows).size();
    try {
      const auto files = jobs::render_clip_files(render, source.string(), *clips_dir, windows, display.callback(),
                                                 *watch.cancel(), settings);
      display.finish();
      // After a cancel the call can still return normally, with the clips finished so far in
      // files; those stay on disk and are counted in the message.
      if (watch.interrupted()) {
        display.message("Interrupted: " + std::to_string(files.size()) + " of " + std::to_string(total) +
                        " clips were written; the one being rendered was not.");
        return 128 + watch.signal_number();
      }
      for (const auto& file : files) display.message("Clip written: " + file.path.string());
    } catch (const std::exception& e) {
      display.finish();
      // A signal can also surface as an exception from the render, and is then reported as a
      // cancel and not as a failure.
      if (watch.interrupted()) {
        display.message("Interrupted: the clip being rendered was not written.");
        return 128 + watch.signal_number();
      }
      return failure(spec, "the clips could not be rendered: " + core::utf8_sanitize(e.what()));
    }
    return 0;
  }
  display.start(output.filename().string());
  try {
    const montage::RenderedMontage rendered =
        montage::render_montage(source, output, windows, display.callback(), *watch.cancel(), environment, settings);
    display.finish();
    // A normal return does not prove that the montage exists, so the event is looked at before the
    // path is announced.
    if (watch.interrupted()) {
      display.message("Interrupted: the montage was cancelled; no file was written.");
      status = 128 + watch.signal_number();
    } else {
      display.message("Montage written: " + rendered.path.string());
    }
  } catch (const std::exception& e) {
    display.finish();
    // The same test as after a normal return, so both ways out of a cancelled render give the same
    // message and status, e.g. 143 for SIGTERM (128 + 15).
    if (watch.interrupted()) {
      display.message("Interrupted: the montage was cancelled; no file was written.");
      status = 128 + watch.signal_number();
    } else {
      status = failure(spec, "the montage could not be rendered: " + core::utf8_sanitize(e.what()));
    }
  }
  return status;
}

}  // namespace trovik::cli
