// trovik analyze on generated gameplay clips: the documents are the service's own, byte for
// byte; a bad file does not stop the batch; Ctrl-C leaves neither a child nor a partial file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

fs::path model_path() { return repo_root() / "public" / "models" / "bgmi-killfeed.onnx"; }

// Creates the parent folder too, so a test can name a file in a subfolder of a fresh scratch
// directory. Clips that should differ in more than their events need different seeds.
fs::path make_clip(const fs::path& path, double duration, std::vector<gp::Event> events, unsigned seed = 1) {
  gp::Scenario scenario;
  scenario.events = std::move(events);
  gp::ClipOptions options;
  options.duration = duration;
  options.seed = seed;
  fs::create_directories(path.parent_path());
  gp::make_gameplay_clip(path, options, scenario);
  return path;
}

// Blocks until the command ends and returns its exit code, output and errors together. A test that
// has to act while the command is running uses start_cli instead.
trovik::core::Subprocess::Result trovik_cli(std::vector<std::string> args) {
  args.insert(args.begin(), TROVIK_CLI_BINARY);
  return trovik::core::Subprocess::run(args);
}

// The bytes of the result inside the service's status answer for a finished analysis.
std::string service_result(HttpClient& c, const fs::path& clip) {
  auto submitted = c.post_json("/api/highlights/analyze-path", OJson{{"source_path", clip.string()}, {"ign", "TrovikAce"}});
  EXPECT_EQ(submitted.status, 200) << submitted.body;
  std::string id = submitted.json()["job_id"];
  // Declared outside the poll so that the last answer is still there for the checks and the
  // slicing below.
  std::string body;
  EXPECT_TRUE(eventually(
      [&] {
        body = c.get("/api/highlights/" + id).body;
        auto status = OJson::parse(body)["status"];
        // Any other status ends the wait, so an analysis that fails is reported at once with its
        // body by the check below, not after three minutes.
        return status != "queued" && status != "processing";
      },
      std::chrono::milliseconds(180000)));
  EXPECT_EQ(OJson::parse(body)["status"], "done") << body;
  // The result is cut out of the raw answer because parsing and dumping it again could change the
  // bytes being compared. From ,"result":{...},"error":null this leaves {...}. It relies on the
  // error field coming directly after the result, and on no earlier ,"error": inside the result
  // itself.
  const std::string key = ",\"result\":";
  auto start = body.find(key);
  auto end = body.find(",\"error\":", start);
  // An answer without a result gives an empty string, which the caller has to reject before
  // comparing.
  if (start == std::string::npos || end == std::string::npos) return "";
  return body.substr(start + key.size(), end - start - key.size());
}

// A folder that cannot be opened gives an empty list, not an exception. The names are sorted
// because directory iteration has no defined order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(CliAnalyze, TwoFilesInOneCallGiveTheServiceDocuments) {
  ScratchDir work("trovik-cli-analyze");
  fs::path first = make_clip(work / "media/first match.mp4", 6.0, {{3.0, gp::Reason::knock}});
  fs::path second = make_clip(work / "media/second.mkv", 6.0, {{2.5, gp::Reason::elimination}}, 7);

  // The server lives only in the inner block, so it is gone before the command line analyses the
  // same clips. Only the two expected documents outlast it.
  std::string expected_first, expected_second;
  {
    ServerProcess server({{"TROVIK_WORK_ROOT", (work / "jobs").string()}, {"TROVIK_MODEL_PATH", model_path().string()}},
                         {"TROVIK_LOCAL_API_TOKEN"});
    HttpClient c(server.port());
    expected_first = service_result(c, first);
    expected_second = service_result(c, second);
  }
  ASSERT_FALSE(expected_first.empty());
  // Two documents without candidates could agree while detection finds nothing, so the first clip
  // must yield at least one.
  ASSERT_NE(OJson::parse(expected_first)["candidates"].size(), 0u) << expected_first;

  auto r = trovik_cli({"analyze", first.string(), second.string(), "--ign", "TrovikAce", "--model", model_path().string(),
                       "--out", (work / "documents").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The document name keeps the recording's own extension, so match.mp4 and match.mkv would not
  // collide in one folder.
  EXPECT_EQ(names_in(work / "documents"), (std::vector<std::string>{"first match.mp4.json", "second.mkv.json"}));
  EXPECT_EQ(read_text(work / "documents/first match.mp4.json"), expected_first);
  EXPECT_EQ(read_text(work / "documents/second.mkv.json"), expected_second);
  EXPECT_NE(r.err.find("[2/2] second.mkv: 20% Scanning BGMI regions"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Analysed 2 files in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": 2 written, 0 failed."), std::string::npos) << r.err;
  // Progress and the summary go to standard error. Standard output stays empty unless it is asked
  // to carry the document.
  EXPECT_TRUE(r.out.empty()) << r.out;

  // "-": the one document on standard output, the same bytes and a newline (the same name: the
  // feed's killer is compared with it).
  auto piped = trovik_cli({"analyze", first.string(), "--ign", "TrovikAce", "--model", model_path().string(), "--out", "-"});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, expected_first + "\n");
}

TEST(CliAnalyze, ABadFileAmongGoodOnesFailsAloneAndTheStatusSaysSo) {
  ScratchDir work("trovik-cli-bad");
  fs::path good = make_clip(work / "media/good.mp4", 4.0, {{2.0, gp::Reason::knock}});
  write_text(work / "media/broken.mp4", std::string(8192, 'x'));
  fs::path also_good = work / "media/also good.mp4";
  // The same bytes under another name, placed after the broken file: the documents must be equal,
  // so neither the name nor the failure in between may leave a trace in them.
  fs::copy_file(good, also_good);

  auto r = trovik_cli({"analyze", good.string(), (work / "media/broken.mp4").string(), also_good.string(), "--model",
                       model_path().string(), "--out", (work / "out").string()});
  // Status 1 means that work was attempted and part of it failed. Usage mistakes give 2.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(names_in(work / "out"), (std::vector<std::string>{"also good.mp4.json", "good.mp4.json"}));
  EXPECT_EQ(read_text(work / "out/good.mp4.json"), read_text(work / "out/also good.mp4.json"));
  EXPECT_NE(r.err.find("[2/3] broken.mp4: failed: The gameplay video could not be opened."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": 2 written, 1 failed."), std::string::npos) << r.err;
  // The closing list gives the full path, while the progress line above shows only the file name.
  EXPECT_NE(r.err.find("  " + (work / "media/broken.mp4").string() + ": The gameplay video could not be opened."),
            std::string::npos)
      << r.err;
}

TEST(CliAnalyze, UsageMistakesAreRefusedBeforeAnyWork) {
  ScratchDir work("trovik-cli-usage");
  write_text(work / "a.mp4", "x");
  fs::create_directories(work / "other");
  write_text(work / "other/a.mp4", "x");
  // Each case breaks one rule. The two files named a.mp4 lie in different folders but map to the
  // same out/a.mp4.json, and with '-' two documents would have to share one output stream.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"analyze"}, "the following arguments are required: FILE [FILE ...]"},
      {{"analyze", (work / "a.mp4").string(), "--ign", " ab "},
       "argument --ign: Enter your BGMI player name so clips can be limited to your own events."},
      {{"analyze", (work / "a.mp4").string(), "--model", (work / "none.onnx").string()},
       "BGMI model is missing: " + (work / "none.onnx").string()},
      {{"analyze", (work / "a.mp4").string(), (work / "other/a.mp4").string(), "--model", model_path().string(), "--out",
        (work / "out").string()},
       "would both write " + (work / "out/a.mp4.json").string()},
      {{"analyze", (work / "a.mp4").string(), (work / "other/a.mp4").string(), "--model", model_path().string(), "--out", "-"},
       "argument --out: '-' takes exactly one FILE"},
      {{"analyze", (work / "a.mp4").string(), "--frobnicate"}, "unrecognized arguments: --frobnicate"},
      {{"analyse"}, "invalid choice: 'analyse'"},
  };
  for (const auto& k : cases) {
    auto r = trovik_cli(k.args);
    EXPECT_EQ(r.exit_code, 2) << k.message << "\n" << r.err;
    EXPECT_NE(r.err.find("usage: trovik"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << k.message << "\n" << r.err;
  }
  // The colliding names were refused before the output folder was created.
  EXPECT_FALSE(fs::exists(work / "out"));
}

TEST(CliAnalyze, NoDocumentNorItsTemporaryFileMayBeARecordingOfTheRun) {
  ScratchDir work("trovik-cli-identity");
  fs::create_directories(work / "out");
  fs::create_directories(work / "media");
  // Recordings that are never opened: the run is refused before any work.
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4", "f.mp4"}) {
    // Each recording contains its own name, so an overwritten or swapped file shows up in the
    // final check.
    write_text(work / "media" / name, std::string("recording ") + name);
  }
  // a.mp4's document would be b.mp4 (a hard link), c.mp4's would be d.mp4 (a symlink to it),
  // and e.mp4's temporary file would be f.mp4 (a hard link under a temporary's name).
  fs::create_hard_link(work / "media/b.mp4", work / "out/a.mp4.json");
  // Comparing path strings would miss all three links: out/a.mp4.json and media/b.mp4 look
  // unrelated but are one file. The check has to go by file identity, and for a symlink by the
  // identity of its target.
  fs::create_symlink(work / "media/d.mp4", work / "out/c.mp4.json");
  fs::create_hard_link(work / "media/f.mp4", work / "out/.e.mp4.json.1-1.tmp");
  const std::string out = (work / "out").string();
  // The threatened recording comes second in two cases and first in the other, so each output has
  // to be compared with the whole list of inputs, not just with the files before it.
  struct Case {
    std::vector<std::string> files;
    std::string message;
  } cases[] = {
      {{"a.mp4", "b.mp4"}, "writing " + out + "/a.mp4.json would replace the recording " + (work / "media/b.mp4").string()},
      {{"d.mp4", "c.mp4"}, "writing " + out + "/c.mp4.json would replace the recording " + (work / "media/d.mp4").string()},
      {{"e.mp4", "f.mp4"}, "writing " + out + "/e.mp4.json (through its temporary file " + out +
                               "/.e.mp4.json.1-1.tmp) would replace the recording " + (work / "media/f.mp4").string()},
  };
  const auto before = names_in(work / "out");
  for (const auto& k : cases) {
    std::vector<std::string> args = {"analyze", "--model", model_path().string(), "--out", out};
    for (const auto& f : k.files) args.push_back((work / "media" / f).string());
    auto r = trovik_cli(args);
    EXPECT_EQ(r.exit_code, 2) << k.message << "\n" << r.err;
    EXPECT_NE(r.err.find("trovik analyze: error: argument --out: " + k.message + "\n"), std::string::npos)
        << k.message << "\n" << r.err;
    // The recordings are not real videos, so any analysis that started would report a failure
    // here.
    EXPECT_EQ(r.err.find("failed"), std::string::npos) << "work started: " << r.err;
  }
  EXPECT_EQ(names_in(work / "out"), before);
  for (const char* name : {"b.mp4", "d.mp4", "f.mp4"}) {
    EXPECT_EQ(read_text(work / "media" / name), std::string("recording ") + name);
  }
}

TEST(CliAnalyze, AnOutFolderThatCannotBeWrittenIsNamedBeforeAnyWork) {
  ScratchDir work("trovik-cli-out");
  write_text(work / "match.mp4", "not looked at");
  write_text(work / "file", "a file where a folder should be");
  // An existing plain file as the folder fails the write check, and a path below it fails the
  // creation check. The two are worded differently, so the message tells which step was refused.
  struct Case {
    std::string out;
    std::string line;
  } cases[] = {
      {(work / "file").string(), "cannot write to the directory " + (work / "file").string() + ": Not a directory"},
      {(work / "file/sub").string(),
       "cannot create the directory " + (work / "file/sub").string() + ": Not a directory"},
      // sysfs takes no new file, from root either.
      {"/sys", "cannot write to the directory /sys: Permission denied"},
      {"/sys/trovik-out", "cannot create the directory /sys/trovik-out: Operation not permitted"},
  };
  for (const auto& k : cases) {
    // Where sysfs is not mounted these two cases are skipped, since their error texts depend on
    // it.
    if (k.out.rfind("/sys", 0) == 0 && !fs::is_directory("/sys")) continue;
    auto r = trovik_cli({"analyze", (work / "match.mp4").string(), "--model", model_path().string(), "--out", k.out});
    // Status 1, not 2: the arguments are well formed, and it is the file system that refuses.
    EXPECT_EQ(r.exit_code, 1) << k.out << "\n" << r.err;
    // One line, and no analysis before it.
    EXPECT_EQ(r.err, "trovik analyze: error: " + k.line + "\n") << k.out;
  }
}

TEST(CliAnalyze, ControlCharactersInAFileNameAreShownEscaped) {
  ScratchDir work("trovik-cli-names");
  // A name that would end the line, start a forged one and colour the terminal.
  fs::path file = work / "bad\nINFO forged\r\x1b[31mred\xc2\x9b.mp4";
  write_text(file, std::string(4096, 'x'));
  auto r = trovik_cli({"analyze", file.string(), "--model", model_path().string(), "--out", (work / "out").string()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string shown = "bad\\x0aINFO forged\\x0d\\x1b[31mred\\u009b.mp4";
  EXPECT_NE(r.err.find(shown + ": failed: The gameplay video could not be opened.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  " + work.path().string() + "/" + shown + ": The gameplay video"), std::string::npos) << r.err;
  for (size_t i = 0; i < r.err.size(); ++i) {
    // Newline is allowed because it ends the command's own lines. A c2 byte followed by one below
    // a0 encodes U+0080 to U+009F. Reading one past a final c2 is defined for std::string and
    // yields a zero, which counts as a failure too.
    unsigned char c = static_cast<unsigned char>(r.err[i]);
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xc2 && static_cast<unsigned char>(r.err[i + 1]) < 0xa0))
        << "control byte " << int(c) << " at " << i << " of " << r.err;
  }
  // The loop above lets newlines through, so a forged line needs this check of its own.
  EXPECT_EQ(r.err.find("\nINFO forged"), std::string::npos) << r.err;
}

namespace {

// Runs trovik with its standard error in a file, so the test can follow it while it runs.
pid_t start_cli(const std::vector<std::string>& args, const fs::path& err_file) {
  // Built before the fork. The pointers collected in the child refer to these strings, which must
  // stay alive until execv.
  std::vector<std::string> argv = {TROVIK_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  // Only the parent gets here, since the child either becomes trovik or exits with 127. A failed
  // fork returns -1, which the caller must check, and the caller must also wait for the process.
  return pid;
}

// Processes whose parent is the given one.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    // Process directories in /proc have purely numeric names; everything else there is passed
    // over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this open. The read then yields no lines and the
    // process is simply left out.
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::stoi(line.substr(5)) == parent) out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

}  // namespace

TEST(CliAnalyze, InterruptMidAnalysisLeavesNeitherAChildNorAPartialFile) {
  ScratchDir work("trovik-cli-interrupt");
  fs::path short_clip = make_clip(work / "media/short.mp4", 4.0, {{2.0, gp::Reason::knock}});
  // At 40 s this clip keeps the second analysis busy long enough for the signal to land in the
  // middle of it, while the short one gives a finished document to preserve.
  fs::path long_clip = make_clip(work / "media/long.mp4", 40.0, {{10.0, gp::Reason::knock}, {30.0, gp::Reason::knock}});
  // Children orphaned by the command line would be re-parented here, where the test sees them.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  fs::path err_file = work / "stderr.txt";
  pid_t pid = start_cli({"analyze", short_clip.string(), long_clip.string(), "--model", model_path().string(), "--out",
                         (work / "out").string()},
                        err_file);
  ASSERT_GT(pid, 0);
  // Wait until the second file is being scanned by an ffmpeg child of the command line.
  bool scanning = eventually(
      [&] {
        // Both conditions are needed: the progress line alone does not prove that a child is
        // running, and a child alone could belong to the first file.
        return read_text(err_file).find("[2/2] long.mp4: 20% Scanning BGMI regions") != std::string::npos &&
               !children_of(pid).empty();
      },
      std::chrono::milliseconds(120000));
  ASSERT_TRUE(scanning) << read_text(err_file);
  // The signal goes to this one process, not to its group, so ffmpeg does not receive it and the
  // command line has to stop its child itself.
  ASSERT_EQ(::kill(pid, SIGINT), 0);

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string err = read_text(err_file);
  // The command must handle the signal and exit by itself. Being killed by it would leave
  // WIFEXITED false. 130 is the shell convention, 128 plus 2 for SIGINT.
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 130) << err;
  EXPECT_NE(err.find("Interrupted: " + long_clip.string() + " was not finished; 1 of 2 documents written."),
            std::string::npos)
      << err;
  // The finished file's document stays whole; nothing else is in the folder (no temporary file).
  EXPECT_EQ(names_in(work / "out"), std::vector<std::string>{"short.mp4.json"});
  EXPECT_NO_THROW(OJson::parse(read_text(work / "out/short.mp4.json")));
  // No child outlived it: an orphan would now be ours.
  int orphans = 0;
  while (waitpid(-1, &status, WNOHANG) > 0) ++orphans;
  // The loop above reaps only orphans that have already ended; waitpid returns 0 for one still
  // running. The next check looks in /proc for those.
  EXPECT_EQ(orphans, 0);
  EXPECT_TRUE(children_of(getpid()).empty());
}
