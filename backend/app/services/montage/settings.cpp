/*
 * Turns the JSON settings of a montage request into MontageSettings, reads the source's streams,
 * frame size and rate, and derives the size and rate of the output. from_payload() picks out the
 * keys it knows through small converters, ignores other keys, and lets a value that does not
 * convert end the parse with InvalidSetting. The two probes fail differently: _source_streams()
 * answers with whatever ffprobe gave, while _source_geometry() throws when OpenCV finds no frame
 * size. _output_geometry() combines parsed settings with such source facts. No state is kept
 * between calls.
 */
#include "app/services/montage/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <opencv2/videoio.hpp>

#include "app/core/errors.hpp"
#include "app/core/numbers.hpp"
#include "app/core/subprocess.hpp"
#include "app/core/text.hpp"
#include "app/services/montage/presets.hpp"
#include "app/services/montage/settings_internal.hpp"

namespace trovik::montage {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Absent, null, false, zero, "", [] and {} all count as "not given" in a settings block.
bool is_empty(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() == 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 0;
  if (value->is_number_float()) return value->get<double>() == 0.0;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return value->empty();
  return false;
}

// The pointer leads into the given object, so it lasts only as long as that JSON does. An absent
// key gives nullptr, while a key holding null gives a pointer to the null, and some settings treat
// the two differently.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Being noreturn, it can end a branch of a converter that has no value to give back.
[[noreturn]] void invalid(const std::string& key) { throw InvalidSetting(key); }

std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) return core::format_real(value.get<double>());
  return core::dump_compact(value);
}

// Numbers lose their fraction towards zero (250.9 becomes 250), but text must be a whole decimal
// integer after trimming: "250" passes, while "2.5" stops at the point and is refused. Null,
// arrays and objects are refused.
int as_int(const Json& value, const std::string& key) {
  double number;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    std::string text = core::trim(value.get<std::string>());
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so a value left by an
    // earlier call would make good text fail.
    errno = 0;
    long long parsed = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
    // The empty test comes first because strtoll is skipped for empty text and end is then still
    // null.
    if (text.empty() || errno != 0 || *end != '\0') invalid(key);
    number = static_cast<double>(parsed);
  } else {
    invalid(key);
  }
  number = std::trunc(number);
  // The range is checked while the value is still a double, since converting one that does not fit
  // an int is undefined behaviour.
  if (!std::isfinite(number) || number < std::numeric_limits<int>::min() ||
      number > std::numeric_limits<int>::max())
    invalid(key);
  return static_cast<int>(number);
}

// Like as_int() but keeps fractions. Text must be used up entirely, so "2.5" passes and "2.5s" is
// refused.
double as_real(const Json& value, const std::string& key) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string text = core::trim(value.get<std::string>());
    char* end = nullptr;
    double parsed = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') invalid(key);
    return parsed;
  }
  invalid(key);
}

// A settings sub-block ("music", "title"): an empty member counts as an empty object.
const Json& block(const Json& payload, const char* key, const Json& empty_object) {
  // The result refers either into the payload or to the caller's empty_object, so both must
  // outlive its use. A value that is neither empty nor an object, such as true or a plain text, is
  // refused under the block's own key.
  const Json* value = member(payload, key);
  if (is_empty(value)) return empty_object;
  if (!value->is_object()) invalid(key);
  return *value;
}

// Gives 0 for anything that is not a usable size, including what an unopened capture reports, so
// the caller has one value to test for failure.
int truncated_property(const cv::VideoCapture& capture, int property) {
  double value = capture.get(property);
  if (!std::isfinite(value) || value <= 0.0 || value > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(value);
}

}  // namespace

MontageSettings MontageSettings::from_payload(const core::Json* payload) {
  const Json empty_object = Json::object();
  const Json& settings = is_empty(payload) ? empty_object : *payload;
  if (!settings.is_object()) invalid("settings");

  MontageSettings out;
  if (const Json* v = member(settings, "aspect"); !is_empty(v)) out.aspect = as_text(*v);
  if (const Json* v = member(settings, "transition"); !is_empty(v)) out.transition = as_text(*v);
  // Only absent and null count as not given here: is_empty() would swallow an explicit 0 and leave
  // the default in its place.
  if (const Json* v = member(settings, "transition_ms"); v != nullptr && !v->is_null())
    out.transition_ms = as_int(*v, "transition_ms");
  if (const Json* v = member(settings, "fps"); v != nullptr && !v->is_null()) {
    // Empty text and "source" leave the rate unset. A 0 is stored, but _output_geometry() treats
    // it like an unset rate.
    bool keep_source = v->is_string() && (v->get_ref<const std::string&>().empty() ||
                                          v->get_ref<const std::string&>() == "source");
    if (!keep_source) out.fps = as_int(*v, "fps");
  }
  if (const Json* v = member(settings, "quality"); !is_empty(v)) out.quality = as_text(*v);
  // For the on/off flags an absent key keeps the default, while a present one decides by
  // is_empty(), so null switches the flag off.
  if (const Json* v = member(settings, "normalize_loudness")) out.normalize_loudness = !is_empty(v);
  if (const Json* v = member(settings, "draft")) out.draft = !is_empty(v);
  if (const Json* v = member(settings, "preset"); !is_empty(v)) {
    // A preset that does not exist has no size or limits to apply.
    if (!v->is_string() || !find_preset(v->get_ref<const std::string&>())) invalid("preset");
    out.preset = v->get<std::string>();
  }

  const Json& music = block(settings, "music", empty_object);
  if (const Json* v = member(music, "path"); !is_empty(v)) out.music_path = fs::path(as_text(*v));
  if (const Json* v = member(music, "gain_db")) out.music_gain_db = as_real(*v, "gain_db");
  if (const Json* v = member(music, "duck")) out.music_duck = !is_empty(v);

  const Json& title = block(settings, "title", empty_object);
  if (const Json* v = member(title, "text"); !is_empty(v)) out.title_text = core::trim(as_text(*v));
  // A 0 counts as not given, so the default length stays.
  if (const Json* v = member(title, "seconds"); !is_empty(v))
    out.title_seconds = as_real(*v, "seconds");

  // An effect is on when its block is given (an empty one takes the defaults); off when absent,
  // null or false.
  auto effect = [&](const char* key) -> const Json* {
    // is_empty() would not do here, because it takes {} for absent and {} must switch the effect
    // on. Values such as 0, "" or [] are neither off nor a block and are refused.
    const Json* v = member(settings, key);
    if (v == nullptr || v->is_null() || (v->is_boolean() && !v->get<bool>())) return nullptr;
    if (v->is_boolean()) return &empty_object;
    if (!v->is_object()) invalid(key);
    return v;
  };
  if (const Json* slow = effect("slow_motion")) {
    // Starting from the defaults lets a block name just one value: with only "speed" given, the
    // default seconds stay.
    out.slow_motion = SlowMotion{};
    if (const Json* v = member(*slow, "speed"); v != nullptr && !v->is_null()) out.slow_motion->speed = as_real(*v, "speed");
    if (const Json* v = member(*slow, "seconds"); v != nullptr && !v->is_null())
      out.slow_motion->seconds = as_real(*v, "seconds");
  }
  if (const Json* punch = effect("punch_in")) {
    out.punch_in = PunchIn{};
    if (const Json* v = member(*punch, "zoom"); v != nullptr && !v->is_null()) out.punch_in->zoom = as_real(*v, "zoom");
    if (const Json* v = member(*punch, "seconds"); v != nullptr && !v->is_null())
      out.punch_in->seconds = as_real(*v, "seconds");
  }
  const Json& overlays = block(settings, "overlays", empty_object);
  if (const Json* v = member(overlays, "kill_counter")) out.kill_counter = !is_empty(v);
  if (const Json* v = member(overlays, "streak_captions")) out.streak_captions = !is_empty(v);
  if (const Json* v = member(overlays, "name_tag"); !is_empty(v)) out.name_tag = core::trim(as_text(*v));
  if (const Json* v = member(overlays, "title_backdrop")) out.title_backdrop = !is_empty(v);
  if (const Json* v = member(overlays, "cover_frame")) out.cover_frame = !is_empty(v);
  return out;
}

// The key is the bare member name without its block, so "seconds" can stem from the title,
// slow_motion or punch_in.
InvalidSetting::InvalidSetting(const std::string& key)
    : std::invalid_argument("Invalid montage setting: " + key), key_(key) {}


// A failed ffprobe run or output that is not a JSON object gives a default SourceStreams instead
// of an error, so callers must cope with missing values.
SourceStreams _source_streams(const std::string& input, const core::SourceFile* source,
                              core::CancelEventPtr cancel) {
  core::Subprocess::Options options;
  options.source = source;
  options.cancel = std::move(cancel);
  options.timeout = std::chrono::seconds(60);
  auto result = core::Subprocess::run({"ffprobe", "-v", "error", "-show_entries",
                                       "stream=codec_type,start_time,duration,r_frame_rate:format=start_time,duration",
                                       "-of", "json", input},
                                      options);
  SourceStreams streams;
  if (result.exit_code != 0) return streams;
  // With exceptions off, malformed output comes back as a discarded value, which the next test
  // catches.
  Json parsed = Json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return streams;
  // ffprobe writes numbers as texts; "N/A" and absent entries give no value.
  auto seconds = [](const Json& object, const char* key) -> std::optional<double> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return core::parse_decimal(it->get<std::string>());
  };
  const Json empty = Json::object();
  auto format_it = parsed.find("format");
  const Json& format = format_it != parsed.end() && format_it->is_object() ? *format_it : empty;
  auto list = parsed.find("streams");
  if (list == parsed.end() || !list->is_array()) return streams;
  bool video_seen = false;
  for (const Json& stream : *list) {
    if (!stream.is_object()) continue;
    std::string kind = stream.value("codec_type", "");
    if (kind == "audio") streams.has_audio = true;
    // Only the first video stream is read, but the loop goes on because an audio stream may follow
    // it.
    if (kind != "video" || video_seen) continue;
    video_seen = true;
    if (auto rate = stream.find("r_frame_rate"); rate != stream.end() && rate->is_string()) {
      const std::string& text = rate->get_ref<const std::string&>();
      auto slash = text.find('/');
      auto num = core::parse_decimal(text.substr(0, slash));
      // The rate is a fraction: "60000/1001" gives about 59.94. Text without a slash counts as
      // over 1, and "0/0" leaves the rate unset.
      auto den = slash == std::string::npos ? std::optional<double>(1.0) : core::parse_decimal(text.substr(slash + 1));
      if (num && den && *num > 0.0 && *den > 0.0) streams.nominal_fps = *num / *den;
    }
    if (auto duration = seconds(stream, "duration")) {
      auto start = seconds(stream, "start_time");
      auto origin = seconds(format, "start_time");
      // This is where the video ends, counted from the container's start: a stream starting at 1.5
      // in a container starting at 1.0 and lasting 20 seconds gives 20.5. If either start is
      // unknown, the duration stands alone.
      streams.video_seconds = *duration + (start && origin ? *start - *origin : 0.0);
    } else {
      streams.video_seconds = seconds(format, "duration");
    }
  }
  return streams;
}

// Prefers the nominal rate when the average lies clearly below it. An average of 45 with a nominal
// 60 gives 60; 59.94 with 60 stays 59.94, being within one percent; 20 with 90 stays 20, as 90 is
// more than four times the average.
double _kept_rate(double average_fps, std::optional<double> nominal_fps) {
  // Containers that state their time base as the rate (1000, 90000) say nothing of the frames.
  if (nominal_fps && *nominal_fps > average_fps * 1.01 && *nominal_fps <= 120.0 && *nominal_fps <= average_fps * 4.0)
    return *nominal_fps;
  return average_fps;
}

Geometry _source_geometry(const std::filesystem::path& source_path) {
  Geometry geometry;
  {
    cv::VideoCapture capture(source_path.string(), cv::CAP_FFMPEG);
    geometry.width = truncated_property(capture, cv::CAP_PROP_FRAME_WIDTH);
    geometry.height = truncated_property(capture, cv::CAP_PROP_FRAME_HEIGHT);
    geometry.fps = capture.get(cv::CAP_PROP_FPS);
    capture.release();
  }
  if (geometry.width <= 0 || geometry.height <= 0)
    throw core::EngineError("The source video dimensions could not be read.");
  // Later arithmetic gets a finite, positive rate even when the container reports none.
  if (!std::isfinite(geometry.fps) || geometry.fps <= 0.0) geometry.fps = 30.0;
  return geometry;
}

Geometry _output_geometry(const MontageSettings& settings, int source_width, int source_height,
                          double source_fps) {
  Geometry out{source_width, source_height, source_fps};
  // A preset's size wins over the aspect, and an aspect not in ASPECT_SIZES keeps the source's
  // size.
  const Preset* preset = preset_of(settings);
  if (preset) {
    out.width = preset->width;
    out.height = preset->height;
  } else if (auto it = ASPECT_SIZES.find(settings.aspect); it != ASPECT_SIZES.end()) {
    out.width = it->second.first;
    out.height = it->second.second;
  }
  // yuv420p stores colour at half size in both directions, so an odd side is cut by one pixel:
  // 1921 becomes 1920.
  out.width -= out.width % 2;
  out.height -= out.height % 2;
  if (settings.draft && out.width > 0 && out.height > 0) {
    // The shorter side becomes DRAFT_SHORT_SIDE, the longer keeps the shape; both even.
    bool wide = out.width >= out.height;
    double longer = static_cast<double>(wide ? out.width : out.height) * DRAFT_SHORT_SIDE /
                    static_cast<double>(wide ? out.height : out.width);
    // Halving, rounding and doubling gives the nearest even number. If DRAFT_SHORT_SIDE were 480,
    // 1920x1080 would give 853.3, half of which rounds to 427, hence 854. The floor of 2 keeps a
    // side from becoming 0.
    int rounded = std::max(2, 2 * static_cast<int>(std::lround(longer / 2.0)));
    out.width = wide ? rounded : DRAFT_SHORT_SIDE;
    out.height = wide ? DRAFT_SHORT_SIDE : rounded;
  }
  if (settings.fps && *settings.fps != 0) out.fps = static_cast<double>(*settings.fps);
  // The cap comes after the requested rate, so it limits both a request and the source's own rate;
  // a lower rate is never raised.
  if (preset && out.fps > preset->max_fps) out.fps = static_cast<double>(preset->max_fps);
  return out;
}

}  // namespace trovik::montage
