// trovik montage from a saved result document: the renderer's output, the route's clip rules
// and settings checks, and the request file in the montage route's shape.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/core/subprocess.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;
namespace gp = trovik::gameplay;

namespace {

trovik::core::Subprocess::Result trovik_cli(std::vector<std::string> args) {
  args.insert(args.begin(), TROVIK_CLI_BINARY);
  trovik::core::Subprocess::Options options;
  options.timeout = std::chrono::seconds(120);  // a bound on a hang, not a measure of speed
  return trovik::core::Subprocess::run(args, options);
}

// Width, height and duration of a video file, from ffprobe.
OJson probe(const fs::path& file) {
  // Only the first video stream is selected, so streams[0] is the picture even when the file also
  // has audio. ffprobe prints the duration as a JSON string, which is why callers pass it through
  // std::stod.
  auto r = trovik::core::Subprocess::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=width,height:format=duration", "-of", "json", file.string()});
  // ASSERT_* can only return from a void function, so a failed probe is recorded here and the
  // parse below still runs.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return OJson::parse(r.out);
}

// One recording and one hand-written document serve every test of the suite. Tests must leave both
// unchanged and write under names of their own in work_. No analysis runs here, so ids, times and
// scores are exactly those written in the document.
class CliMontage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new ScratchDir("trovik-cli-montage");
    gp::Scenario scenario;
    // These times must stay in step with the document below: the clip rules go by the document's
    // times, the picture by these.
    scenario.events = {{2.0, gp::Reason::knock}, {6.0, gp::Reason::elimination}};
    gp::ClipOptions options;
    options.duration = 9.0;
    options.width = 320;
    options.height = 180;
    source_ = work_->path() / "match.mp4";
    gp::make_gameplay_clip(source_, options, scenario);
    // A saved result as trovik analyze writes it; the renderer reads only ids, times and duration.
    result_ = work_->path() / "match.mp4.json";
    // Duration, width and height repeat the options above, because the command refuses a source
    // that differs from its document. Both scores are 0.9, between the default threshold of --auto
    // and the 0.95 that one test uses to select nothing.
    write_text(result_, R"({"duration":9.0,"fps":30.0,"width":320,"height":180,"candidates":[)"
                        R"({"time":2.0,"score":0.9,"reason":"knock","id":"event-001"},)"
                        R"({"time":6.0,"score":0.9,"reason":"elimination","id":"event-002"}],"audio_peaks":[]})");
  }
  static void TearDownTestSuite() { delete work_; }

  // A pointer, so that the directory is made in SetUpTestSuite and not during static
  // initialization.
  static ScratchDir* work_;
  static fs::path source_;
  static fs::path result_;
};
ScratchDir* CliMontage::work_ = nullptr;
fs::path CliMontage::source_;
fs::path CliMontage::result_;

}  // namespace

TEST_F(CliMontage, RendersTheClipsOfASavedResult) {
  fs::path out = work_->path() / "out/montage.mp4";
  // A clip is written id:start:end and has to contain its event: 2.0 lies in 0.5-3.5 and 6.0 in
  // 5-8.5. No aspect is given, so the montage keeps the source's 320x180.
  auto r = trovik_cli({"montage", result_.string(), "--source", source_.string(), "--clips", "event-001:0.5:3.5",
                       "event-002:5:8.5", "--quality", "small", "--out", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("montage.mp4: Rendered 2 clips at 320x180 with original audio."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Montage written: " + out.string()), std::string::npos) << r.err;
  OJson info = probe(out);
  EXPECT_EQ(info["streams"][0]["width"], 320);
  // 3.0 s plus 3.5 s, with no transition to shorten the sum.
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 6.5, 0.2);
  // Only the montage is left in its folder: no temporary file of the renderer.
  std::vector<std::string> names;
  // The command made this folder itself, so the listing holds nothing but what the run left
  // behind.
  for (const auto& e : fs::directory_iterator(out.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"montage.mp4"});
}

TEST_F(CliMontage, ARequestFileInTheRouteShapeWithOptionsOverIt) {
  fs::path request = work_->path() / "request.json";
  // The range 4.0-7.5 contains event-002 at 6.0 and lasts 3.5 s, so the clip rules accept it. The
  // file asks for balanced quality while the command line below asks for small.
  write_text(request, R"({"title": "Square cut", "clips": [{"id": "event-002", "start": 4.0, "end": 7.5}],)"
                      R"( "settings": {"aspect": "1:1", "quality": "balanced", "transition": "crossfade"}})");
  fs::path folder = work_->path() / "from-request";
  fs::create_directories(folder);
  // Without --out the montage goes to the current directory.
  fs::path previous = fs::current_path();
  fs::current_path(folder);
  auto r = trovik_cli({"montage", result_.string(), "--source", source_.string(), "--request", request.string(),
                       "--quality", "small"});
  // The current directory belongs to the whole process and the child inherits it. It is put back
  // before the first ASSERT, because a failing ASSERT leaves the test at once and later tests
  // would then run in this folder.
  fs::current_path(previous);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The output is named from the request's title, as the route names it.
  fs::path out = folder / "Square-cut.mp4";
  ASSERT_TRUE(fs::exists(out)) << r.err;
  OJson info = probe(out);
  // The square aspect sets a 1080x1080 frame although the source is only 320x180. The crossfade
  // has nothing to join, since there is a single clip.
  EXPECT_EQ(info["streams"][0]["width"], 1080);
  EXPECT_EQ(info["streams"][0]["height"], 1080);
}

// --auto takes the clips a reel takes: every moment at or above the threshold, default trims,
// merged where they overlap; nothing above it is a clear failure.
TEST_F(CliMontage, AutoTakesTheReelsClips) {
  fs::path out = work_->path() / "auto.mp4";
  // Without --threshold the default applies, and both moments at 0.9 pass it.
  auto r = trovik_cli({"montage", result_.string(), "--source", source_.string(), "--auto", "--quality", "small",
                       "--out", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // event-001 at 2 s: 0-4 s; event-002 at 6 s: 2-8 s; they overlap, so one clip of 0-8 s.
  EXPECT_NEAR(std::stod(probe(out)["format"]["duration"].get<std::string>()), 8.0, 0.2);
  // Both moments score 0.9, so at 0.95 the selection is empty. That is a failed run with exit
  // status 1, and no output file appears.
  auto none = trovik_cli({"montage", result_.string(), "--source", source_.string(), "--auto", "--threshold", "0.95",
                          "--out", (work_->path() / "none.mp4").string()});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("scores at least 0.95"), std::string::npos) << none.err;
  EXPECT_FALSE(fs::exists(work_->path() / "none.mp4"));
  // The two ways of choosing clips exclude each other. Giving both is a usage mistake and exits
  // with 2, unlike the empty selection above, which exits with 1.
  auto both = trovik_cli({"montage", result_.string(), "--source", source_.string(), "--auto", "--clips",
                          "event-001:0.5:3.5"});
  EXPECT_EQ(both.exit_code, 2);
}

TEST_F(CliMontage, TheRouteClipRulesAndSettingsChecksRefuseBeforeRendering) {
  fs::path out = work_->path() / "refused.mp4";
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--clips", "event-001:1:2.5"}, "Clip event-001 must be between 3 and 15 seconds."},
      {{"--clips", "event-002:0:4"}, "Clip event-002 does not contain its verified event."},
      {{"--clips", "event-009:0:4"}, "Clip event-009 is not an analyzed BGMI event."},
      {{"--clips", "event-001:0:4", "event-001:0:4"}, "Clip event-001 was submitted more than once."},
      {{"--clips", "event-002:5:9.5"}, "Clip event-002 extends past the source video."},
      {{"--clips", "event-001:0:4", "--transition-ms", "1001"},
       "--transition-ms: Input should be less than or equal to 1000"},
      {{"--clips", "event-001:0:4", "--aspect", "4:3"}, "--aspect: Input should be"},
      // A relative music path is read against the working directory (here it names no file); one of
      // another user's home is not this service's to read.
      {{"--clips", "event-001:0:4", "--music-path", "music.mp3"}, "The music file no longer exists."},
      {{"--clips", "event-001:0:4", "--music-path", "~nobody/music.mp3"}, "The music file path must be absolute."},
      {{"--clips", "event-001:0:4", "--title-seconds", "3"}, "--title-text: Field required"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args = {"montage", result_.string(), "--source", source_.string(), "--out", out.string()};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    auto r = trovik_cli(args);
    EXPECT_EQ(r.exit_code, 1) << k.message << "\n" << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << k.message << "\n" << r.err;
  }
  EXPECT_FALSE(fs::exists(out));

  // The montage never replaces the recording it is cut from.
  auto onto_source = trovik_cli({"montage", result_.string(), "--source", source_.string(), "--clips", "event-001:0:4",
                                 "--out", source_.string()});
  EXPECT_EQ(onto_source.exit_code, 2);
  EXPECT_NE(onto_source.err.find("writing " + source_.string() + " would replace the recording " + source_.string()),
            std::string::npos)
      << onto_source.err;
  EXPECT_GT(fs::file_size(source_), 1000u);
}

// The temporary files lie beside the output and take their names from it: m.mp4 is rendered
// through .m.render.mp4, and t.mp4 has its title script in .t.title.ass. Each case makes one of
// the paths to be written the same file as an input, and the command has to refuse before it
// writes.
TEST_F(CliMontage, NeitherTheOutputNorATemporaryFileMayBeTheRecordingOrTheDocument) {
  const fs::path dir = work_->path() / "clash";
  fs::create_directories(dir);
  // A recording whose name is the render's temporary name for m.mp4.
  fs::copy_file(source_, dir / ".m.render.mp4");
  // A recording with a hard link under the temporary name for n.mp4.
  fs::copy_file(source_, dir / "rec.mp4");
  // Two names for one file. Comparing path strings would not show the clash, so this case passes
  // only if the check looks at the identity of the files.
  fs::create_hard_link(dir / "rec.mp4", dir / ".n.render.mp4");
  // A document under the title script's temporary name for t.mp4.
  fs::copy_file(result_, dir / ".t.title.ass");
  // An output path that is a symlink to the document.
  fs::create_symlink(result_, dir / "doc.mp4");
  const std::string d = dir.string();
  // The message names an input by the path given on the command line: the hard link case reports
  // rec.mp4 and the symlink case the document itself, not the link.
  struct Case {
    std::string source, document, out;
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {d + "/.m.render.mp4", result_.string(), d + "/m.mp4", {},
       "writing " + d + "/m.mp4 (through its temporary file " + d + "/.m.render.mp4) would replace the recording " + d +
           "/.m.render.mp4"},
      {d + "/rec.mp4", result_.string(), d + "/n.mp4", {},
       "writing " + d + "/n.mp4 (through its temporary file " + d + "/.n.render.mp4) would replace the recording " + d +
           "/rec.mp4"},
      {source_.string(), d + "/.t.title.ass", d + "/t.mp4", {"--title-text", "Clash"},
       "writing " + d + "/t.mp4 (through its temporary file " + d + "/.t.title.ass) would replace the document " + d +
           "/.t.title.ass"},
      {source_.string(), result_.string(), d + "/doc.mp4", {},
       "writing " + d + "/doc.mp4 would replace the document " + result_.string()},
  };
  // Kept before the first run, so that the inputs can be compared byte for byte afterwards.
  const std::string recording = read_text(source_);
  const std::string document = read_text(result_);
  for (const auto& k : cases) {
    std::vector<std::string> args = {"montage", k.document, "--source", k.source, "--clips", "event-001:0.5:3.5",
                                     "--quality", "small", "--out", k.out};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    auto r = trovik_cli(args);
    EXPECT_EQ(r.exit_code, 2) << k.message << "\n" << r.err;
    // The closing newline pins the end of the message, so extra text after the path would fail the
    // test.
    EXPECT_NE(r.err.find("trovik montage: error: argument --out: " + k.message + "\n"), std::string::npos)
        << k.message << "\n" << r.err;
  }
  // The three names hold copies of the suite's recording, so a write through any of them would
  // show as a difference.
  for (const char* name : {".m.render.mp4", "rec.mp4", ".n.render.mp4"}) EXPECT_EQ(read_text(dir / name), recording) << name;
  EXPECT_EQ(read_text(dir / ".t.title.ass"), document);
  EXPECT_EQ(read_text(result_), document);
  // doc.mp4 is not in this list because it exists from the start as a symlink; the check of the
  // document above covers its target.
  EXPECT_FALSE(fs::exists(dir / "m.mp4") || fs::exists(dir / "n.mp4") || fs::exists(dir / "t.mp4"));
}

TEST_F(CliMontage, AnOutputThatCannotBeWrittenIsNamedBeforeRendering) {
  const fs::path dir = work_->path() / "unwritable";
  // Makes the test's directory as well as a folder standing exactly where an output file is to go.
  fs::create_directories(dir / "folder.mp4");
  write_text(dir / "file", "a file where a folder should be");
  const std::string d = dir.string();
  // The wording depends on what is in the way. A parent path that exists but takes no file gives
  // "cannot write to the directory", a missing parent that cannot be made gives "cannot create the
  // directory", and a folder at the output path itself gives the third form.
  struct Case {
    std::string out;
    std::string line;
  } cases[] = {
      {d + "/file/m.mp4", "cannot write to the directory " + d + "/file: Not a directory"},
      {d + "/file/sub/m.mp4", "cannot create the directory " + d + "/file/sub: Not a directory"},
      {d + "/folder.mp4", "cannot write the montage to " + d + "/folder.mp4: Is a directory"},
      // sysfs takes no new file, from root either.
      {"/sys/m.mp4", "cannot write to the directory /sys: Permission denied"},
      {"/sys/trovik/m.mp4", "cannot create the directory /sys/trovik: Operation not permitted"},
  };
  for (const auto& k : cases) {
    // rfind with position 0 is a prefix test. The sysfs cases are skipped where /sys is not
    // present.
    if (k.out.rfind("/sys", 0) == 0 && !fs::is_directory("/sys")) continue;
    auto r = trovik_cli({"montage", result_.string(), "--source", source_.string(), "--clips", "event-001:0.5:3.5",
                         "--quality", "small", "--out", k.out});
    EXPECT_EQ(r.exit_code, 1) << k.out << "\n" << r.err;
    // One line, and no render before it.
    EXPECT_EQ(r.err, "trovik montage: error: " + k.line + "\n") << k.out;
  }
}

TEST_F(CliMontage, ASourceThatIsNotTheDocumentsRecordingIsRefusedBeforeRendering) {
  const fs::path dir = work_->path() / "sources";
  // Makes a recording with one event at 2.0 s and a fixed height of 180, so a case can differ from
  // the document in duration or width alone.
  auto clip = [&](const std::string& name, double duration, int width) {
    gp::Scenario scenario;
    scenario.events = {{2.0, gp::Reason::knock}};
    gp::ClipOptions options;
    options.duration = duration;
    options.width = width;
    options.height = 180;
    fs::create_directories(dir);
    gp::make_gameplay_clip(dir / name, options, scenario);
    return dir / name;
  };
  fs::path shorter = clip("shorter.mp4", 4.0, 320);
  // The first clip departs from the document only in duration and this one only in width, so each
  // refusal has a single difference to name.
  fs::path wider = clip("wider.mp4", 9.0, 400);
  // The same frames turned a quarter: the analysis reads its frames as 180x320.
  fs::path turned = dir / "turned.mp4";
  // Stream copy leaves the stored frames at 320x180 and only marks them as rotated. The refusal
  // therefore depends on the size being taken after rotation.
  auto remux = trovik::core::Subprocess::run({"ffmpeg", "-v", "error", "-y", "-i", source_.string(), "-c", "copy",
                                              "-metadata:s:v:0", "rotate=90", turned.string()});
  ASSERT_EQ(remux.exit_code, 0) << remux.err;
  struct Case {
    fs::path source;
    std::string differs;
  } cases[] = {
      {shorter, "the source lasts 4.0 s, the document's recording 9.0 s"},
      {wider, "the source is 400x180, the document's recording 320x180"},
      {turned, "the source is 180x320, the document's recording 320x180"},
  };
  const fs::path out = dir / "refused.mp4";
  for (const auto& k : cases) {
    // The clip 0.5-3.5 fits even the 4.0 s source, so the clip rules cannot be what refuses it.
    auto r = trovik_cli({"montage", result_.string(), "--source", k.source.string(), "--clips", "event-001:0.5:3.5",
                         "--quality", "small", "--out", out.string()});
    EXPECT_EQ(r.exit_code, 1) << k.differs << "\n" << r.err;
    EXPECT_EQ(r.err, "trovik montage: error: --source " + k.source.string() + " does not match the document: " +
                         k.differs + "\n");
  }
  EXPECT_FALSE(fs::exists(out));

  // A document without a frame size is held to its duration alone, give or take a second.
  fs::path sizeless = dir / "sizeless.json";
  // The source lasts 9.0 s against 9.8 s here, a difference of 0.8 s and so within the allowed
  // second. With no width or height to compare, the 400 pixel wide source is accepted too.
  write_text(sizeless, R"({"duration":9.8,"fps":30.0,"candidates":[)"
                       R"({"time":2.0,"score":0.9,"reason":"knock","id":"event-001"}],"audio_peaks":[]})");
  auto r = trovik_cli({"montage", sizeless.string(), "--source", wider.string(), "--clips", "event-001:0.5:3.5",
                       "--quality", "small", "--out", (dir / "accepted.mp4").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The frame size comes from the source, as the document has none.
  EXPECT_EQ(probe(dir / "accepted.mp4")["streams"][0]["width"], 400);
}

// Every document the command reads is held to what the restore route takes: a regular file of at
// most 16 MiB. A device that never ends, a FIFO nobody writes and a file one MiB too large are
// each refused on one line, before anything is read from them.
TEST_F(CliMontage, DocumentsAreRegularFilesOfAtMost16MiB) {
  const fs::path dir = work_->path() / "documents";
  fs::create_directories(dir);
  const fs::path fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A valid result document, padded past the limit with white space.
  const fs::path large = dir / "large.json";
  {
    std::ofstream out(large, std::ios::binary);
    out << read_text(result_) << std::string(17 * 1024 * 1024, ' ');
  }
  const fs::path request = dir / "request.json";
  write_text(request, R"({"clips": [{"id": "event-001", "start": 0.5, "end": 3.5}]})");
  const fs::path out = dir / "refused.mp4";
  struct Case {
    std::string document, request;
    std::string line;
  } cases[] = {
      {"/dev/zero", request.string(), "the result document /dev/zero is not a regular file"},
      {fifo.string(), request.string(), "the result document " + fifo.string() + " is not a regular file"},
      {large.string(), request.string(), "the result document " + large.string() + " is larger than 16 MiB"},
      {result_.string(), "/dev/zero", "the request /dev/zero is not a regular file"},
      {result_.string(), large.string(), "the request " + large.string() + " is larger than 16 MiB"},
      {result_.string(), (dir / "none.json").string(),
       "cannot read the request " + (dir / "none.json").string() + ": No such file or directory"},
  };
  for (const auto& k : cases) {
    auto r = trovik_cli({"montage", k.document, "--source", source_.string(), "--request", k.request, "--quality",
                         "small", "--out", out.string()});
    EXPECT_EQ(r.exit_code, 1) << k.line << "\n" << r.err;
    EXPECT_EQ(r.err, "trovik montage: error: " + k.line + "\n");
  }
  EXPECT_FALSE(fs::exists(out));
}

// --preset comes from the route's settings: the montage is made at the preset's size, and one
// longer than the preset allows is refused in the service's words before anything is rendered.
TEST_F(CliMontage, APresetsSizeAndItsLongestLength) {
  fs::path out = work_->path() / "status.mp4";
  auto r = trovik_cli({"montage", result_.string(), "--source", source_.string(), "--clips", "event-001:0.5:3.5",
                       "--preset", "status", "--out", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  OJson info = probe(out);
  EXPECT_EQ(info["streams"][0]["width"], 720);
  EXPECT_EQ(info["streams"][0]["height"], 1280);

  // A document of a longer recording: five clips of 15 s are 75 s.
  fs::path longer = work_->path() / "longer.json";
  std::string candidates;
  std::vector<std::string> args = {"montage", longer.string(), "--source", source_.string(), "--preset", "status",
                                   "--out", (work_->path() / "long.mp4").string(), "--clips"};
  for (int i = 0; i < 5; ++i) {
    const std::string id = "event-00" + std::to_string(i + 1);
    candidates += (i ? "," : "") + std::string(R"({"time":)") + std::to_string(20 * i + 7) + R"(,"id":")" + id + "\"}";
    args.push_back(id + ":" + std::to_string(20 * i) + ":" + std::to_string(20 * i + 15));
  }
  write_text(longer, R"({"duration":100.0,"fps":30.0,"candidates":[)" + candidates + "]}");
  auto refused = trovik_cli(args);
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("The montage would last 75.0 s, longer than the 60 s that WhatsApp Status allows."),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(work_->path() / "long.mp4"));
  auto unknown = trovik_cli({"montage", result_.string(), "--source", source_.string(), "--clips", "event-001:0.5:3.5",
                             "--preset", "tiktok"});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.err;
  EXPECT_NE(unknown.err.find("--preset: Input should be"), std::string::npos) << unknown.err;
}

TEST_F(CliMontage, ClipsDirWritesEachMergedClipAloneAtThePresetsSize) {
  struct Case {
    std::vector<std::string> clips;
    std::vector<std::pair<std::string, double>> files;  // name and length
  } cases[] = {
      {{"event-001:0.5:3.5", "event-002:5:8.5"}, {{"01-event-001-0m02s.mp4", 3.0}, {"02-event-002-0m06s.mp4", 3.5}}},
      // Overlapping clips are one fight: one file, as the montage plays it once.
      {{"event-001:0.5:4", "event-002:3.5:8"}, {{"01-event-001-0m02s.mp4", 7.5}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = work_->path() / ("clips-" + std::to_string(++n));
    std::vector<std::string> args = {"montage", result_.string(), "--source", source_.string(), "--preset", "status",
                                     "--title-text", "Not in the clips", "--clips-dir", dir.string(), "--clips"};
    args.insert(args.end(), c.clips.begin(), c.clips.end());
    auto r = trovik_cli(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const auto& [name, length] : c.files) expected.push_back(name);
    EXPECT_EQ(names, expected) << "only the clips, no temporary file";
    for (const auto& [name, length] : c.files) {
      OJson info = probe(dir / name);
      EXPECT_EQ(info["streams"][0]["width"], 720) << name;
      EXPECT_EQ(info["streams"][0]["height"], 1280) << name;
      // No title card before the clip.
      EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), length, 0.2) << name;
      EXPECT_NE(r.err.find("Clip written: " + (dir / name).string()), std::string::npos) << r.err;
    }
  }
  auto both = trovik_cli({"montage", result_.string(), "--source", source_.string(), "--clips", "event-001:0.5:3.5",
                          "--clips-dir", (work_->path() / "x").string(), "--out", (work_->path() / "x.mp4").string()});
  EXPECT_EQ(both.exit_code, 2) << both.err;
  EXPECT_NE(both.err.find("give either --out or --clips-dir"), std::string::npos) << both.err;
}
