/*
 * Makes a gameplay clip and the JSON file that says what it shows. Options and scenario are
 * checked first, then the sound is written to a raw file and ffmpeg is started on a named pipe.
 * Frames are drawn one at a time and written into that pipe, and closing it tells ffmpeg to
 * finish. The clip is built under a temporary name beside the output and renamed only after ffmpeg
 * succeeds. The ground truth is then computed from the same options, scenario and seed, so it has
 * to use the same timing and layout functions as the drawing.
 */
#include "tools/gameplay/gameplay_clip.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/core/errors.hpp"
#include "app/core/files.hpp"
#include "app/core/numbers.hpp"
#include "app/core/subprocess.hpp"
#include "app/core/text.hpp"

namespace trovik::gameplay {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times in the ground truth are cut to microseconds, so that 1/3 is written as 0.333333 and not
// with digits that carry no meaning.
double t6(double v) { return core::round_half_even(v, 6); }

std::string muxer_of(const std::string& container) {
  if (container == "mkv") return "matroska";
  return container;  // mp4, webm, mov, avi are ffmpeg's own names
}

// Writing into a FIFO whose reader died raises SIGPIPE; in this thread it is held back and the
// write fails with EPIPE instead. The destructor takes back any SIGPIPE this caused.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    // The mask belongs to the calling thread, so the object must be created and destroyed in the
    // thread that writes.
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    // If the caller already had SIGPIPE blocked, a waiting signal may be the caller's own and is
    // left alone. Otherwise it has to be taken back before the old mask returns, or it would be
    // delivered at that moment and by default end the process. The zero timeout makes this a poll
    // that never waits.
    if (!sigismember(&old_, SIGPIPE)) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
};

// Sole owner of a descriptor. Closing early sets it to -1, so the destructor does not close a
// number that may since belong to another file.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() { close(); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

[[noreturn]] void encoder_failed(core::Subprocess& child, const std::string& what) {
  // The child is stopped before its error text is read. What ffmpeg wrote takes precedence; the
  // caller's own words serve when it wrote nothing.
  child.stop();
  std::string detail = core::error_detail(child.stderr_text(), 300);
  throw core::EngineError("ffmpeg could not encode the gameplay clip: " +
                          (detail.empty() ? what : detail));
}

// Opens the FIFO for writing once ffmpeg has opened it for reading; fails when ffmpeg ends
// first (a bad argument, a missing encoder) or never opens it.
int open_frames_fifo(const std::filesystem::path& fifo, core::Subprocess& child) {
  auto start = Clock::now();
  for (;;) {
    // A blocking open would wait forever if ffmpeg died before opening its end. Without blocking,
    // a pipe that has no reader fails with ENXIO, which leaves room to check on the child between
    // tries. O_CLOEXEC keeps the write end out of programs started later, whose copy would hide
    // the end of input from ffmpeg.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // Blocking is switched back on for the writes, so a full pipe makes write_all wait for
      // ffmpeg and not fail with EAGAIN.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      // A larger pipe lets drawing run ahead of the encoder by a frame or so.
      ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
      return fd;
    }
    // ENXIO and EINTR are the only errors worth another try; anything else, such as a missing
    // path, will not mend by waiting.
    if (errno != ENXIO && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + fifo.string());
    }
    if (!child.running()) encoder_failed(child, "ffmpeg ended before reading any frame");
    if (seconds_since(start) > 30.0) encoder_failed(child, "ffmpeg did not open its input");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A pipe may take only part of a frame, so the pointer and the remainder move on by what was
// accepted. False means that the reader is gone or the write failed for good, with part of the
// data possibly sent.
bool write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The file has no header, so encoder_command has to tell ffmpeg the sample format, the rate and
// the single channel.
void write_pcm(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // s16le: the host is little-endian (x86-64, arm64 Linux).
  f.write(reinterpret_cast<const char*>(samples.data()),
          static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
  if (!f) throw std::system_error(EIO, std::generic_category(), "cannot write " + path.string());
}

// The process number separates programs running at once, and the atomic counter separates calls
// and threads within one program.
std::string unique_tag() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

std::string container_of(const std::filesystem::path& output) {
  std::string ext = core::video_extension(output.filename().string());
  // CONTAINERS is compared without the dot, so a leading one is removed first. A name without a
  // known extension ends in the exception.
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  if (std::find(CONTAINERS.begin(), CONTAINERS.end(), ext) == CONTAINERS.end()) {
    throw std::invalid_argument("unsupported container for " + output.string() +
                                " (use .mp4, .mkv, .webm, .mov or .avi)");
  }
  return ext;
}

// Only the last extension is replaced: clip.mp4 gives clip.truth.json. Clips that differ in
// nothing but their extension therefore share one truth path.
std::filesystem::path truth_path_for(const std::filesystem::path& clip) {
  auto out = clip;
  out.replace_extension(".truth.json");
  return out;
}

// 2.5 s at 30 frames a second is 75 frames. Very short clips still get one: 0.01 s gives 0.3,
// which rounds to 0 and is raised to 1. The frame loop and the ground truth both count this way.
int frame_count(const ClipOptions& options) {
  return std::max<int>(1, static_cast<int>(std::llround(options.duration * options.fps)));
}

// The first broken rule throws, so later checks may rely on earlier ones. The longest clip at the
// highest rate has 3,456,000 frames, which fits the int of frame_count.
void validate_options(const ClipOptions& o, const std::string& container) {
  auto bad = [](const std::string& why) { throw std::invalid_argument(why); };
  if (o.width < 64 || o.height < 64 || o.width > 8192 || o.height > 8192 || o.width % 2 != 0 ||
      o.height % 2 != 0) {
    bad("frame size must be even and between 64 and 8192 pixels per side");
  }
  // Comparisons with NaN are false, so a range test alone would let it through; the finite test
  // has to be there as well.
  if (!std::isfinite(o.fps) || o.fps < 1.0 || o.fps > 240.0) bad("frame rate must be 1 to 240");
  if (!std::isfinite(o.duration) || o.duration <= 0.0 || o.duration > 4 * 3600.0) {
    bad("duration must be above 0 and at most 4 hours");
  }
  if (std::find(CODECS.begin(), CODECS.end(), o.codec) == CODECS.end()) {
    bad("unknown codec " + o.codec + " (use h264, hevc, vp9 or mpeg4)");
  }
  if (std::find(CONTAINERS.begin(), CONTAINERS.end(), container) == CONTAINERS.end()) {
    bad("unknown container " + container);
  }
  if (container == "webm" && o.codec != "vp9") bad("a .webm clip holds only vp9 video");
  if (container == "mov" && o.codec == "vp9") bad("a .mov clip cannot hold vp9 video");
  if (o.pixel_format != "yuv420p" && o.pixel_format != "yuv444p") {
    bad("pixel format must be yuv420p or yuv444p");
  }
  if (o.codec == "mpeg4" && o.pixel_format != "yuv420p") bad("mpeg4 encodes only yuv420p");
  if (!std::isfinite(o.gop_seconds) || o.gop_seconds <= 0.0) bad("keyframe interval must be > 0");
  if (o.video_kbps < 0) bad("bit rate must be 0 or more");
  if (o.preset.empty()) bad("preset is empty");
  // -1 stands for no crf given, which lets encoder_command use its own value for the codec. Other
  // values must fit the codec's scale, which reaches 63 for vp9 and 51 for h264 and hevc.
  if (o.crf != -1) {
    if (o.codec == "mpeg4") bad("mpeg4 takes no crf");
    if (o.crf < 0 || o.crf > (o.codec == "vp9" ? 63 : 51)) {
      bad("crf must be 0 to " + std::string(o.codec == "vp9" ? "63" : "51") + " for " + o.codec);
    }
  }
}

// Builds the argument list without running it, and expects options that passed validate_options.
// Position matters to ffmpeg: options apply to the next input or output named, so the raw format
// settings stand before their -i and the codec settings before the output path.
std::vector<std::string> encoder_command(const ClipOptions& o, const std::string& container,
                                         const std::string& frames_path,
                                         const std::string& pcm_path,
                                         const std::string& output_path) {
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                "-f", "rawvideo", "-pix_fmt", "bgr24", "-video_size",
                                std::to_string(o.width) + "x" + std::to_string(o.height),
                                "-framerate", core::format_g(o.fps), "-i", frames_path};
  if (o.audio) {
    a.insert(a.end(), {"-f", "s16le", "-ar", std::to_string(AUDIO_SAMPLE_RATE), "-ac", "1", "-i",
                       pcm_path});
  }
  // Inputs are numbered in the order given, so frames are input 0 and sound is input 1. The sound
  // must stay second for these maps to hold.
  a.insert(a.end(), {"-map", "0:v:0"});
  if (o.audio) a.insert(a.end(), {"-map", "1:a:0"});

  const std::string kbps = std::to_string(o.video_kbps) + "k";
  // A bit rate above 0 wins over a crf, which is then not passed on. For h264 the buffer is two
  // seconds' worth: 4000 kbit/s gets 8000k.
  const bool rate = o.video_kbps > 0;
  if (o.codec == "h264") {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", o.preset});
    if (rate) {
      a.insert(a.end(), {"-b:v", kbps, "-maxrate", kbps, "-bufsize",
                         std::to_string(2 * o.video_kbps) + "k"});
    } else {
      a.insert(a.end(), {"-crf", o.crf >= 0 ? std::to_string(o.crf) : "23"});
    }
  } else if (o.codec == "hevc") {
    a.insert(a.end(), {"-c:v", "libx265", "-preset", o.preset, "-x265-params", "log-level=error"});
    if (rate) {
      a.insert(a.end(), {"-b:v", kbps});
    } else {
      a.insert(a.end(), {"-crf", o.crf >= 0 ? std::to_string(o.crf) : "28"});
    }
    // Apple players and browsers want the hvc1 tag in MP4 and QuickTime files.
    if (container == "mp4" || container == "mov") a.insert(a.end(), {"-tag:v", "hvc1"});
  } else if (o.codec == "vp9") {
    a.insert(a.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                       "-row-mt", "1"});
    if (rate) {
      a.insert(a.end(), {"-b:v", kbps});
    } else {
      // For this encoder a crf means constant quality only with the bit rate set to 0; otherwise
      // the rate acts as a ceiling.
      a.insert(a.end(), {"-crf", o.crf >= 0 ? std::to_string(o.crf) : "33", "-b:v", "0"});
    }
  } else {
    a.insert(a.end(), {"-c:v", "mpeg4"});
    if (rate) {
      a.insert(a.end(), {"-b:v", kbps});
    } else {
      // mpeg4 works with a fixed quantiser here, since validate_options refuses a crf for it.
      a.insert(a.end(), {"-q:v", "4"});
    }
  }
  // ffmpeg counts the keyframe interval in frames: 2 s at 29.97 gives 59.94, so 60. Very short
  // intervals become 1, which makes every frame a keyframe.
  int gop = std::max(1, static_cast<int>(std::llround(o.gop_seconds * o.fps)));
  a.insert(a.end(), {"-g", std::to_string(gop), "-pix_fmt", o.pixel_format});

  if (o.audio) {
    // The sound codec follows the container: WebM does not take AAC, so it gets Opus, and AVI
    // carries the samples uncompressed.
    if (container == "webm") {
      a.insert(a.end(), {"-c:a", "libopus", "-b:a", "96k"});
    } else if (container == "avi") {
      a.insert(a.end(), {"-c:a", "pcm_s16le"});
    } else {
      a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k"});
    }
  } else {
    a.push_back("-an");
  }
  // The muxer is named outright, so the format does not hang on how the temporary file is called.
  a.insert(a.end(), {"-f", muxer_of(container), output_path});
  return a;
}

// Must get the options and scenario the clip was made with. Feed lines are generated again from
// the seed, and intervals come from the scenario's own functions, so nothing is read back from the
// video. Values that do not apply are written as null, which keeps the same keys in every entry.
core::Json ground_truth(const ClipOptions& o, const Scenario& s, const std::filesystem::path& clip) {
  using core::Json;
  std::string container = container_of(clip);
  Json doc = Json::object();
  doc["clip"] = Json{{"file", clip.filename().string()},
                     {"width", o.width},
                     {"height", o.height},
                     {"fps", o.fps},
                     {"frames", frame_count(o)},
                     {"duration", o.duration},
                     {"codec", o.codec},
                     {"container", container},
                     {"pixel_format", o.pixel_format},
                     {"audio", o.audio},
                     {"seed", o.seed},
                     {"crf", o.crf >= 0 ? Json(o.crf) : Json(nullptr)}};
  doc["timing"] = Json{{"feed_seconds", FEED_SECONDS},
                       {"icon_seconds", ICON_SECONDS},
                       {"damage_lead_seconds", DAMAGE_LEAD_SECONDS},
                       {"damage_tail_seconds", DAMAGE_TAIL_SECONDS},
                       {"burst_seconds", BURST_SECONDS}};
  doc["player_name"] = s.player_name;

  Json events = Json::array();
  for (const auto& e : s.events) {
    auto feed = feed_interval(e);
    auto icon = icon_interval(e);
    auto damage = damage_interval(e.time);
    events.push_back(Json{{"time", t6(e.time)},
                          {"reason", std::string(reason_name(e.reason))},
                          {"feed_until", t6(feed.until)},
                          {"icon_until", t6(icon.until)},
                          {"damage_from", t6(damage.from)},
                          {"damage_until", t6(damage.until)},
                          {"burst", o.audio ? Json(t6(e.time)) : Json(nullptr)}});
  }
  doc["events"] = events;

  Json distractors = Json::array();
  for (const auto& d : s.distractors) {
    auto on = distractor_interval(d);
    // Among the distractors, only damage without a feed line is given a gunshot time, and only
    // when the clip has sound.
    bool burst = o.audio && d.kind == DistractorKind::damage_without_feed;
    distractors.push_back(Json{{"time", t6(d.time)},
                               {"kind", std::string(distractor_name(d.kind))},
                               {"from", t6(on.from)},
                               {"until", t6(on.until)},
                               {"burst", burst ? Json(t6(d.time)) : Json(nullptr)}});
  }
  doc["distractors"] = distractors;

  Json scoped = Json::array();
  for (const auto& span : s.scoped) {
    scoped.push_back(Json{{"start", t6(span.start)}, {"end", t6(span.end)}});
  }
  doc["scoped"] = scoped;

  Json bursts = Json::array();
  if (o.audio) {
    for (double t : burst_times(s)) bursts.push_back(t6(t));
  }
  doc["bursts"] = bursts;

  Json others = Json::array();
  for (const auto& k : s.others) {
    others.push_back(Json{{"time", t6(k.time)},
                          {"killer", k.killer},
                          {"action", k.action ? Json(std::string(action_text(*k.action)))
                                              : Json(nullptr)},
                          {"victim", k.victim.empty() ? Json(nullptr) : Json(k.victim)}});
  }
  doc["others"] = others;

  Json spectating = Json::array();
  for (const auto& spell : s.spectating) {
    spectating.push_back(
        Json{{"from", t6(spell.from)}, {"to", t6(spell.to)}, {"teammate", spell.teammate}});
  }
  doc["spectating"] = spectating;

  // What the kill feed says and when; a line hidden by a lobby is still listed with its times.
  const cv::Rect box = make_layout(o.width, o.height).feed_text;
  doc["feed_look"] = Json{{"font", s.feed.font},
                          {"text_height", s.feed.text_height > 0.0 ? Json(s.feed.text_height) : Json(nullptr)},
                          {"backdrop", std::string(backdrop_name(s.feed.backdrop))},
                          {"you", s.feed.you},
                          {"every_action", s.feed.every_action},
                          {"varied_names", s.feed.varied_names}};
  TrueTypeText fonts;
  Json lines = Json::array();
  for (const auto& line : feed_lines(s, o.seed)) {
    lines.push_back(Json{{"from", t6(line.from)},
                         {"until", t6(std::min(line.until, o.duration))},
                         {"text", line.text},
                         {"killer", line.killer},
                         {"action", std::string(action_text(line.action))},
                         {"victim", line.victim},
                         {"weapon", line.weapon.empty() ? Json(nullptr) : Json(line.weapon)},
                         {"headshot", line.headshot},
                         {"style", std::string(style_name(line.style))},
                         {"own", line.own},
                         {"source", line.source},
                         {"index", line.index},
                         {"font", feed_font_name(line, s.feed)},
                         {"text_height_px", feed_text_height(fonts, line, s.feed, box.size())},
                         {"box", Json{box.x, box.y, box.width, box.height}}});
  }
  doc["feed_lines"] = lines;
  return doc;
}

// All checks run before any file is made, so bad input leaves nothing behind. The temporary files
// are declared before the child process and so outlive it when an exception unwinds the function.
ClipResult make_gameplay_clip(const std::filesystem::path& output, const ClipOptions& options,
                              const Scenario& scenario) {
  auto started = Clock::now();
  const std::string container = container_of(output);
  validate_options(options, container);
  validate_scenario(scenario, options.duration);

  std::filesystem::path dir = output.parent_path();
  // The temporary files share the output's directory, so the final rename stays on one file system
  // and needs no copy. A name looks like .clip.mp4.4711-0.partial.mp4.
  if (dir.empty()) dir = ".";
  const std::string tag = "." + output.filename().string() + "." + unique_tag();
  core::TempFileGuard partial(dir / (tag + ".partial." + container));
  core::TempFileGuard fifo(dir / (tag + ".frames"));
  core::TempFileGuard pcm(dir / (tag + ".pcm"));

  // The pipe and the complete sound file must exist before ffmpeg starts, because it opens both by
  // path.
  if (::mkfifo(fifo.path().c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make " + fifo.path().string());
  }
  if (options.audio) write_pcm(pcm.path(), render_audio(scenario, options.duration, options.seed));

  // Painting the background and lobby takes time and may throw, so it is done before there is a
  // child process to keep waiting.
  FrameRenderer renderer(options.width, options.height, scenario, options.seed);
  const int frames = frame_count(options);
  const size_t frame_bytes = static_cast<size_t>(options.width) * options.height * 3;

  core::Subprocess child(encoder_command(options, container, fifo.path().string(),
                                         pcm.path().string(), partial.path().string()),
                         core::Subprocess::Options{.pipe_stdout = false});
  double render_seconds = 0.0;
  bool broken = false;
  {
    // Declared before the descriptor, so it is destroyed after it and covers every write. It comes
    // after the child was started, so ffmpeg does not inherit the blocked signal.
    SigpipeBlock no_sigpipe;
    FdGuard fd(open_frames_fifo(fifo.path(), child));
    cv::Mat frame;
    for (int i = 0; i < frames && !broken; ++i) {
      auto t0 = Clock::now();
      // Time comes from the frame number, not from adding up steps, so rounding errors do not
      // build up: frame 90 at 30 frames a second is exactly 3 s.
      renderer.render(i / options.fps, frame);
      render_seconds += seconds_since(t0);
      // The image is allocated at its own size, so its rows lie back to back and go out in one
      // call: 1920x1080 is 6,220,800 bytes.
      broken = !write_all(fd.get(), frame.data, frame_bytes);
    }
    // This has to come before the wait below. With the write end still open ffmpeg would go on
    // waiting for frames, and the wait would not return.
    fd.close();  // end of input: ffmpeg finishes the file
  }
  int code = child.wait();
  // A failed write counts even if ffmpeg exits with 0, since the file would then lack frames.
  if (code != 0 || broken) {
    encoder_failed(child, broken ? "ffmpeg stopped reading frames"
                                 : "ffmpeg exited with status " + std::to_string(code));
  }

  // Reached only after a complete encode, so a failure above leaves an existing file at the output
  // path as it was.
  std::filesystem::rename(partial.path(), output);
  partial.release();
  ClipResult result;
  result.clip = output;
  result.truth = truth_path_for(output);
  core::write_file_atomic(result.truth, core::write_document(ground_truth(options, scenario, output)));
  result.frames = frames;
  result.render_seconds = render_seconds;
  result.total_seconds = seconds_since(started);
  return result;
}

}  // namespace trovik::gameplay
