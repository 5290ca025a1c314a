// What no order of events may break: a delete racing a frame or a change of the result, frames
// of a stuck source beside a healthy job, a source swapped for a FIFO, a stop while children
// run, analyses beyond the limit. ffmpeg is a gate (tests/fixtures/programs/fake_gate.cpp) that holds each run until the
// test releases it, then runs the real ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "app/core/subprocess.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string real_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return name;
}

class JobSafety : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new ScratchDir("trovik-safety-media");
    clip_ = media_->path() / "clip.mp4";
    auto r = trovik::core::Subprocess::run(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30:duration=3",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
         "-c:a", "aac", "-shortest", "-y", clip_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() { delete media_; }

  // gate_match: only runs whose source path contains it wait for the release ("" = every run).
  void start_server(const std::string& gate_match, std::map<std::string, std::string> env = {}) {
    fs::create_directories(gate_ / "bin");
    if (!fs::exists(gate_ / "bin" / "ffmpeg")) fs::create_symlink(fixture_program("fake_gate"), gate_ / "bin" / "ffmpeg");
    env["TROVIK_WORK_ROOT"] = (work_.path() / "jobs").string();
    env["PATH"] = (gate_ / "bin").string() + ":" + std::getenv("PATH");
    env["FAKE_GATE_DIR"] = gate_.path().string();
    // Frames from the ffmpeg child, so that the gate holds them.
    env["TROVIK_PREVIEW_DECODER"] = "ffmpeg";
    env["FAKE_GATE_EXEC"] = real_program("ffmpeg");
    if (!gate_match.empty()) env["FAKE_GATE_MATCH"] = gate_match;
    server_ = std::make_unique<ServerProcess>(env, std::vector<std::string>{"TROVIK_LOCAL_API_TOKEN"});
  }
  // The pids of the gated runs so far.
  std::vector<pid_t> gated() const {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator(gate_.path())) {
      std::string name = e.path().filename();
      if (name.rfind("started-", 0) == 0) pids.push_back(static_cast<pid_t>(std::stol(name.substr(8))));
    }
    return pids;
  }
  void release() const { write_text(gate_ / "release", ""); }
  std::string restore(const fs::path& source, int candidates = 1) {
    OJson list = OJson::array();
    for (int i = 0; i < candidates; ++i) list.push_back(OJson{{"time", 0.5 + 0.25 * i}, {"id", "c" + std::to_string(i)}});
    HttpClient c(server_->port());
    auto r = c.post_json("/api/highlights/restore",
                         OJson{{"source_path", source.string()}, {"ign", "Player"},
                               {"result", OJson{{"duration", 3.0}, {"candidates", list}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["job_id"];
  }
  fs::path job_dir(const std::string& id) const { return work_.path() / "jobs" / id; }
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  static ScratchDir* media_;
  static fs::path clip_;
  ScratchDir work_{"trovik-safety"};
  ScratchDir gate_{"trovik-gate"};
  std::unique_ptr<ServerProcess> server_;
};
ScratchDir* JobSafety::media_ = nullptr;
fs::path JobSafety::clip_;

}  // namespace

// The delete answers only once the frame being made has stopped and the directory is gone;
// nothing recreates it afterwards.
TEST_F(JobSafety, AFrameRacingADeleteNeverOutlivesItsJob) {
  start_server("");
  std::string id = restore(clip_);
  auto frame = std::async(std::launch::async, [&] {
    HttpClient mine(server_->port());
    return mine.get("/api/highlights/" + id + "/frame/c0");
  });
  ASSERT_TRUE(eventually([&] { return gated().size() == 1; })) << "the frame's ffmpeg never started";
  pid_t ffmpeg = gated()[0];
  HttpClient c(server_->port());
  EXPECT_EQ(c.del("/api/highlights/" + id).json()["status"], "deleted");
  EXPECT_FALSE(alive(ffmpeg)) << "the job was deleted while its frame's ffmpeg still ran";
  EXPECT_FALSE(fs::exists(job_dir(id)));
  auto answer = frame.get();
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.json()["detail"], "Highlight job not found.");
  release();
  EXPECT_FALSE(fs::exists(job_dir(id)));
  EXPECT_EQ(c.get("/api/highlights/" + id + "/frame/c0").status, 404);
}

// Moments added and others' kills kept, fired together with a delete: once "deleted" is answered
// the directory stays gone (nothing writes it again), and a restart takes none of the jobs back.
TEST_F(JobSafety, ResultChangesRacingADeleteNeverBringTheJobBack) {
  start_server("");
  HttpClient c(server_->port());
  // Connected beforehand and let go together, so the requests meet inside the service.
  std::vector<std::unique_ptr<HttpClient>> racers;
  for (int i = 0; i < 5; ++i) {
    racers.push_back(std::make_unique<HttpClient>(server_->port()));
    ASSERT_EQ(racers.back()->get("/health").status, 200);
  }
  for (int round = 0; round < 50; ++round) {
    OJson others = OJson::array({OJson{{"id", "o1"}, {"time", 1.0}}, OJson{{"id", "o2"}, {"time", 2.0}}});
    auto made = c.post_json("/api/highlights/restore",
                            OJson{{"source_path", clip_.string()}, {"ign", "Player"},
                                  {"result", OJson{{"duration", 3.0}, {"candidates", OJson::array()}, {"others", others}}}});
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = made.json()["job_id"];
    const std::string base = "/api/highlights/" + id;
    const std::pair<std::string, OJson> changes[] = {{base + "/moments", OJson{{"time", 0.5}}},
                                                     {base + "/moments", OJson{{"time", 1.5}}},
                                                     {base + "/others/o1/keep", OJson::object()},
                                                     {base + "/others/o2/keep", OJson::object()}};
    std::latch go(5);
    std::vector<std::future<HttpResponse>> answers;
    for (int i = 0; i < 5; ++i) {
      answers.push_back(std::async(std::launch::async, [&, i] {
        go.arrive_and_wait();
        if (i == 4) return racers[i]->del(base);
        return racers[i]->post_json(changes[i].first, changes[i].second);
      }));
    }
    for (int i = 0; i < 4; ++i) {
      const int status = answers[i].get().status;
      EXPECT_TRUE(status == 200 || status == 404) << "round " << round << ": " << status;
    }
    auto deleted = answers[4].get();
    ASSERT_EQ(deleted.json()["status"], "deleted") << deleted.body;
    EXPECT_EQ(c.get(base).status, 404);
    ASSERT_FALSE(fs::exists(job_dir(id))) << "round " << round << ": the deleted job's directory is back";
  }
  racers.clear();
  server_.reset();
  start_server("");
  EXPECT_EQ(HttpClient(server_->port()).get("/api/highlights").json()["jobs"].size(), 0u);
}

// Five requests on a stuck source run at most two extractions; a healthy job's frame is made
// meanwhile, and the stuck ones complete once their source answers.
TEST_F(JobSafety, FramesOfAStuckSourceNeverHoldUpAnotherJob) {
  start_server("stuck");
  fs::copy_file(clip_, work_.path() / "stuck.mp4");
  std::string stuck = restore(work_.path() / "stuck.mp4", 5);
  std::string healthy = restore(clip_);
  std::vector<std::future<HttpResponse>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(std::async(std::launch::async, [&, i] {
      HttpClient mine(server_->port());
      return mine.get("/api/highlights/" + stuck + "/frame/c" + std::to_string(i));
    }));
  }
  ASSERT_TRUE(eventually([&] { return gated().size() == 2; }));
  auto other = std::async(std::launch::async, [&] {
    HttpClient mine(server_->port());
    return mine.get("/api/highlights/" + healthy + "/frame/c0");
  });
  // Only a failure waits this long; then the gate opens so that nothing hangs.
  bool served = other.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(served) << "the healthy job's frame waited for the stuck source";
  EXPECT_EQ(gated().size(), 2u) << "more than two extractions ran on one job";
  release();
  EXPECT_EQ(other.get().status, 200);
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 200);
}

// A source swapped after the job was made is not the job's source any more, whatever it is now.
TEST_F(JobSafety, AFrameOfASourceSwappedForAFifoIsRefusedAtOnce) {
  start_server("never-gated");
  fs::copy_file(clip_, work_.path() / "swapped.mp4");
  std::string id = restore(work_.path() / "swapped.mp4");
  fs::remove(work_.path() / "swapped.mp4");
  ASSERT_EQ(::mkfifo((work_.path() / "swapped.mp4").c_str(), 0600), 0);
  HttpClient c(server_->port());
  auto r = c.get("/api/highlights/" + id + "/frame/c0");
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.json()["detail"], "The source video is no longer available.");
  EXPECT_TRUE(server_->children().empty());
}

TEST_F(JobSafety, StoppingTheServiceStopsFrameExtractions) {
  start_server("");
  std::string id = restore(clip_);
  auto frame = std::async(std::launch::async, [&] {
    try {
      HttpClient mine(server_->port());
      mine.get("/api/highlights/" + id + "/frame/c0");
    } catch (const std::exception&) {
      // The service went away mid-request, as it should.
    }
  });
  ASSERT_TRUE(eventually([&] { return gated().size() == 1; }));
  pid_t ffmpeg = gated()[0];
  int status = server_->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(alive(ffmpeg)) << "the frame's ffmpeg outlived the service";
  frame.get();
  release();
}

// With room for one analysis, the next ones wait in line, say so, and a queued one that is
// deleted ends at once without ever running.
TEST_F(JobSafety, AnalysesBeyondTheLimitWaitTheirTurn) {
  start_server("", {{"TROVIK_MAX_ANALYSES", "1"}});
  HttpClient c(server_->port());
  auto submit = [&] {
    auto r = c.post_json("/api/highlights/analyze-path", OJson{{"source_path", clip_.string()}, {"ign", "TrovikAce"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["job_id"].get<std::string>();
  };
  auto view = [&](const std::string& id) { return c.get("/api/highlights/" + id).json(); };
  std::string first = submit();
  ASSERT_TRUE(eventually([&] { return gated().size() == 1; })) << "the first analysis never ran ffmpeg";
  std::string second = submit();
  std::string third = submit();
  EXPECT_EQ(view(first)["status"], "processing");
  for (const auto& [id, place] : {std::pair{second, 1}, std::pair{third, 2}}) {
    OJson v = view(id);
    EXPECT_EQ(v["status"], "queued");
    EXPECT_EQ(v["phase"], "Queued: number " + std::to_string(place) + " in line");
    EXPECT_EQ(v["logs"].back().get<std::string>().substr(10),
              "Waiting for a free analysis slot (1 at once): number " + std::to_string(place) + " in line.");
  }

  EXPECT_EQ(c.del("/api/highlights/" + second).json()["status"], "cancelling");
  OJson cancelled = view(second);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["phase"], "Cancelled");
  EXPECT_EQ(cancelled["logs"].back().get<std::string>().substr(10), "Analysis cancelled.");
  EXPECT_EQ(view(third)["phase"], "Queued: number 1 in line");
  EXPECT_EQ(c.del("/api/highlights/" + second).json()["status"], "deleted");
  EXPECT_EQ(gated().size(), 1u) << "an analysis that waited in line ran";

  release();
  ASSERT_TRUE(eventually([&] { return view(third)["status"] != "queued"; }, 120s));
  EXPECT_TRUE(eventually([&] {
    std::string s = view(third)["status"];
    return s != "queued" && s != "processing";
  }, 120s));
  OJson ran = view(third);
  bool started = false;
  for (const auto& line : ran["logs"]) started = started || line.get<std::string>().substr(10) == "BGMI owned-event analysis started.";
  EXPECT_TRUE(started) << ran.dump();
}
