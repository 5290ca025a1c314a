// Analysis jobs end to end over real HTTP: submission, progress, result, cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/wait.h>

#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;
namespace gp = trovik::gameplay;

namespace {

// Runs the analysis service as a separate process and drives it over HTTP from submission to the
// final job view. One 12-second generated clip, with a knock at 3 s, a lobby distractor at 5.5 s
// and an elimination at 8 s, is shared by the tests, while each test gets its own work directory
// and server. A test usually calls submit, then wait_final, and then checks the JSON view, the
// files in the job's directory, and the server's threads or children.
class Analysis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new ScratchDir("trovik-analysis-media");
    gp::Scenario scenario;
    scenario.events = {{3.0, gp::Reason::knock}, {8.0, gp::Reason::elimination}};
    scenario.distractors = {{5.5, gp::DistractorKind::lobby}};
    gp::ClipOptions options;
    options.duration = 12.0;
    clip_ = media_->path() / "gameplay.mp4";
    gp::make_gameplay_clip(clip_, options, scenario);
  }
  static void TearDownTestSuite() { delete media_; }

  void SetUp() override {
    work_ = std::make_unique<ScratchDir>("trovik-analysis-jobs");
    start_server({});
  }
  void start_server(std::map<std::string, std::string> env) {
    // Destroys the old server object before the new one is built; assigning alone would build the
    // second while the first still used the same work root.
    server_.reset();
    env["TROVIK_WORK_ROOT"] = work_->path().string();
    server_ = std::make_unique<ServerProcess>(env, std::vector<std::string>{"TROVIK_LOCAL_API_TOKEN"});
  }
  std::string submit(HttpClient& c) {
    auto r = c.post_json("/api/highlights/analyze-path", OJson{{"source_path", clip_.string()}, {"ign", "TrovikAce"}});
    // This has to be an EXPECT: the ASSERT macros return no value and do not compile in a function
    // that returns one.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["job_id"];
  }
  // Polls until the job is neither queued nor processing, for up to two minutes, and returns the
  // last view read. After a timeout the unfinished view is still returned, so callers check the
  // status themselves.
  OJson wait_final(HttpClient& c, const std::string& id) {
    OJson view;
    EXPECT_TRUE(eventually(
        [&] {
          view = c.get("/api/highlights/" + id).json();
          return view["status"] != "queued" && view["status"] != "processing";
        },
        std::chrono::milliseconds(120000)));
    return view;
  }
  // Cuts the 10-character prefix of a log line so that tests can compare the text after it. A line
  // shorter than that makes substr throw.
  static std::string message(const OJson& line) { return line.get<std::string>().substr(10); }
  // Joins the names of the process's threads as Linux gives them in /proc. If the directory cannot
  // be opened, ec takes the error, the loop has no entries and the result is empty.
  static std::string thread_names(pid_t pid) {
    std::string names;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      names += read_text(task.path() / "comm");
    }
    return names;
  }

  static ScratchDir* media_;
  static fs::path clip_;
  std::unique_ptr<ScratchDir> work_;
  std::unique_ptr<ServerProcess> server_;
};
ScratchDir* Analysis::media_ = nullptr;
fs::path Analysis::clip_;

}  // namespace

TEST_F(Analysis, LocalFileIsAnalysedInPlace) {
  HttpClient c(server_->port());
  std::string id = submit(c);
  // Linux keeps at most 15 characters of a thread name: the 14 of "bgmi-analysis-" and the first
  // one of the id.
  std::string expected_thread = ("bgmi-analysis-" + id).substr(0, 15);
  // "done" also ends the wait, because a quick analysis can finish between two polls without its
  // thread being seen.
  bool seen_thread = eventually([&] {
    auto status = c.get("/api/highlights/" + id).json()["status"];
    return thread_names(server_->pid()).find(expected_thread) != std::string::npos || status == "done";
  });
  EXPECT_TRUE(seen_thread);
  OJson view = wait_final(c, id);
  ASSERT_EQ(view["status"], "done") << view.dump(1);
  EXPECT_EQ(view["progress"], 1.0);
  EXPECT_EQ(view["phase"], "Analysis complete");
  EXPECT_EQ(view["error"], nullptr);
  auto logs = view["logs"];
  // This holds bytes; the two divisions by 1024 below turn it into megabytes for the expected
  // message.
  size_t mb = fs::file_size(clip_);
  char first[160];
  std::snprintf(first, sizeof first, "Opened gameplay.mp4 in place (%.1f MB). No gameplay was uploaded.",
                static_cast<double>(mb) / 1024.0 / 1024.0);
  EXPECT_EQ(message(logs[0]), first);
  EXPECT_EQ(message(logs[1]), "BGMI owned-event analysis started.");
  const auto& candidates = view["result"]["candidates"];
  EXPECT_EQ(message(logs.back()), "Analysis complete: " + std::to_string(candidates.size()) +
                                      " visual candidates returned for ownership verification.");
  // Exactly two: the lobby distractor at 5.5 s must not become a candidate.
  ASSERT_EQ(candidates.size(), 2u) << view["result"].dump(1);
  EXPECT_EQ(candidates[0]["id"], "event-001");
  EXPECT_EQ(candidates[0]["reason"], "knock");
  EXPECT_NEAR(candidates[0]["time"].get<double>(), 3.0, 0.5);
  EXPECT_EQ(candidates[1]["id"], "event-002");
  EXPECT_EQ(candidates[1]["reason"], "elimination");
  EXPECT_NEAR(candidates[1]["time"].get<double>(), 8.0, 0.5);
  EXPECT_EQ(view["result"]["stats"]["coarse_windows"], 48);
  // Every card's still was made before "done" was shown.
  for (const auto& candidate : candidates) {
    // Rebuilds the still's file name. The moment is kept at least 0.05 s before the end and not
    // below 0, then rounded to milliseconds, so 3.0 s gives frame-0000003000.jpg.
    double moment = std::min(candidate["time"].get<double>(), view["result"]["duration"].get<double>() - 0.05);
    char name[48];
    std::snprintf(name, sizeof name, "frame-%010lld.jpg", std::llround(std::max(0.0, moment) * 1000.0));
    fs::path still = work_->path() / id / "frames" / name;
    EXPECT_TRUE(fs::exists(still)) << still;
    // FF D8 is the marker that starts a JPEG, so an empty or partly named file does not pass.
    EXPECT_EQ(read_text(still).substr(0, 2), "\xFF\xD8") << still;
  }

  // The diagnostic file holds the same document; the source stays where it was.
  std::ifstream f(work_->path() / id / "analysis.json");
  OJson saved = OJson::parse(f);
  EXPECT_EQ(saved["filename"], "gameplay.mp4");
  EXPECT_EQ(saved["ign"], "TrovikAce");
  EXPECT_EQ(saved["result"].dump(), view["result"].dump());
  EXPECT_EQ(c.del("/api/highlights/" + id).json()["status"], "deleted");
  EXPECT_TRUE(fs::exists(clip_));
}

TEST_F(Analysis, UploadedVideoGivesTheSameCandidates) {
  HttpClient c(server_->port());
  // The video is the raw request body, and its name travels in the query; the view must show that
  // name, not the one the clip has on disk.
  auto r = c.request("POST", "/api/highlights/analyze?ign=TrovikAce&filename=match.mp4", read_text(clip_));
  ASSERT_EQ(r.status, 200);
  std::string id = r.json()["job_id"];
  OJson view = wait_final(c, id);
  ASSERT_EQ(view["status"], "done") << view["error"];
  EXPECT_EQ(view["result"]["candidates"].size(), 2u);
  EXPECT_EQ(view["filename"], "match.mp4");
}

TEST_F(Analysis, CancellationAtEveryStageLeavesNoChildProcess) {
  HttpClient c(server_->port());
  // The empty stage cancels right after submission, and the others first wait for their phase to
  // show. That wait also ends on "done", since a short phase can pass between two polls.
  for (std::string stage : {"", "Extracting audio", "Scanning BGMI regions", "Verifying temporal BGMI events"}) {
    std::string id = submit(c);
    if (!stage.empty()) {
      eventually([&] {
        auto v = c.get("/api/highlights/" + id).json();
        return v["phase"] == stage || v["status"] == "done";
      });
    }
    // DELETE has two effects: on an unfinished job it asks for cancellation and answers
    // "cancelling", on a finished one it removes the job and answers "deleted". A cancelled job
    // therefore needs the second DELETE below.
    auto answer = c.del("/api/highlights/" + id).json()["status"];
    if (answer == "deleted") continue;  // finished before the cancel arrived
    ASSERT_EQ(answer, "cancelling") << stage;
    OJson view = wait_final(c, id);
    // Verification mostly reuses the scan's frames and takes milliseconds: a cancel that arrives
    // once the engine has returned finds the work complete, and the job ends done.
    if (stage == "Verifying temporal BGMI events" && view["status"] == "done") {
      EXPECT_EQ(c.del("/api/highlights/" + id).json()["status"], "deleted");
      continue;
    }
    EXPECT_EQ(view["status"], "cancelled") << stage;
    EXPECT_EQ(view["phase"], "Cancelled");
    EXPECT_TRUE(view["result"].is_null());
    EXPECT_EQ(message(view["logs"].back()), "Analysis cancelled.");
    EXPECT_TRUE(eventually([&] { return server_->children().empty(); })) << stage;
    // Directories are collected as well as files, so even an empty folder left by a cancelled
    // stage fails the test.
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(work_->path() / id)) {
      if (e.path().filename() != ".trovik-job") files.push_back(e.path().filename());  // the service's marker
    }
    EXPECT_TRUE(files.empty()) << stage << ": " << files.size() << " files";
    EXPECT_EQ(c.del("/api/highlights/" + id).json()["status"], "deleted");
  }
}

TEST_F(Analysis, MissingModelFailsOnlyAfterTheScan) {
  fs::path model = work_->path() / "absent" / "model.onnx";
  // Replaces the server that SetUp started, because the model path is passed in the environment of
  // a new process.
  start_server({{"TROVIK_MODEL_PATH", model.string()}});
  HttpClient c(server_->port());
  std::string id = submit(c);
  OJson view = wait_final(c, id);
  ASSERT_EQ(view["status"], "error");
  EXPECT_EQ(view["error"], "BGMI model is missing: " + model.string());
  EXPECT_EQ(view["phase"], "Analysis failed");
  // A failed job keeps the progress it had reached; it goes neither back to 0 nor on to 1.
  EXPECT_EQ(view["progress"], 0.54);
  EXPECT_EQ(message(view["logs"].back()), "Error: BGMI model is missing: " + model.string());
  bool scanned = false;
  // rfind with position 0 is a prefix test; a line starting with "Checked " is taken as proof that
  // the scan ran.
  for (const auto& l : view["logs"]) scanned = scanned || message(l).rfind("Checked ", 0) == 0;
  EXPECT_TRUE(scanned);
}

TEST_F(Analysis, StoppingTheServiceStopsItsChildren) {
  HttpClient c(server_->port());
  std::string id = submit(c);
  std::vector<pid_t> children;
  eventually([&] {
    children = server_->children();
    return !children.empty();
  });
  ASSERT_FALSE(children.empty()) << "the analysis never ran a decoder";
  int status = server_->stop();
  // The service has to exit by itself; being ended by a signal would make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status));
  for (pid_t child : children) {
    // Signal 0 sends nothing and only asks whether the pid exists. A child that has ended but has
    // not been reaped still counts as existing, hence the wait of up to 3 s.
    EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }, std::chrono::milliseconds(3000))) << child;
  }
}
