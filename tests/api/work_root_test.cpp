// What the service takes back from its work root at start, and what it sweeps: a job file it
// cannot read is skipped (the service starts), a recovered job's source gets a restore's checks,
// and only directories this service made and no running service holds are removed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "app/core/subprocess.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;

namespace {

class WorkRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    video_ = work_.path() / "match.mp4";
    auto r = trovik::core::Subprocess::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "testsrc=size=160x90:rate=10:duration=2", "-c:v", "libx264", "-preset",
                                            "ultrafast", "-y", video_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  fs::path root() const { return work_.path() / "jobs"; }
  fs::path job_dir(char digit) const { return root() / std::string(32, digit); }
  // A finished job's directory whose analysis.json names this source and holds this result.
  void finished_job(char digit, const std::string& source, const std::string& result_text) {
    fs::create_directories(job_dir(digit));
    write_text(job_dir(digit) / "analysis.json",
               "{\"filename\":\"m.mp4\",\"ign\":\"Player1\",\"result\":" + result_text + ",\"source_path\":" +
                   OJson(source).dump() + ",\"created_at\":1.0}");
  }
  static std::string good_result() { return R"({"duration":2.0,"candidates":[{"id":"event-001","time":1.0}]})"; }
  std::unique_ptr<ServerProcess> start() {
    return std::make_unique<ServerProcess>(std::map<std::string, std::string>{{"TROVIK_WORK_ROOT", root().string()}},
                                           std::vector<std::string>{"TROVIK_LOCAL_API_TOKEN"}, work_ / "console.log");
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  ScratchDir work_{"trovik-work-root"};
  fs::path video_;
};

}  // namespace

TEST_F(WorkRoot, AJobFileItCannotReadIsSkippedOnceAndTheServiceStarts) {
  // A result nested 100,000 deep used to take the service down at every start.
  finished_job('a', video_.string(), std::string(100000, '[') + std::string(100000, ']'));
  finished_job('b', video_.string(), good_result());
  auto server = start();
  HttpClient c(server->port());
  EXPECT_EQ(c.get("/health").status, 200);
  EXPECT_EQ(c.get("/api/highlights/" + std::string(32, 'a')).status, 404);
  EXPECT_EQ(c.get("/api/highlights/" + std::string(32, 'b')).json()["status"], "done");
  server.reset();
  const std::string console = read_text(work_ / "console.log");
  EXPECT_EQ(count(console, "Work root: left " + std::string(32, 'a') + " alone: JSON nested too deeply"), 1u)
      << console;
  EXPECT_TRUE(fs::exists(job_dir('a') / "analysis.json")) << "what cannot be read is left as it is";
}

TEST_F(WorkRoot, ARecoveredJobsSourceMustPassTheChecksOfARestore) {
  write_text(work_.path() / "notes.txt", "not a video");
  fs::create_symlink("/etc/shadow", work_.path() / "shadow.mp4");
  finished_job('1', "/etc/shadow", good_result());
  finished_job('2', (work_.path() / "shadow.mp4").string(), good_result());
  finished_job('3', (work_.path() / "notes.txt").string(), good_result());
  finished_job('4', "relative/match.mp4", good_result());
  finished_job('5', video_.string(), good_result());
  auto server = start();
  HttpClient c(server->port());
  for (char digit : {'1', '2', '3', '4'}) {
    const std::string id(32, digit);
    EXPECT_EQ(c.get("/api/highlights/" + id).status, 404) << digit;
    EXPECT_EQ(c.get("/api/highlights/" + id + "/source").status, 404) << digit;
  }
  auto source = c.get("/api/highlights/" + std::string(32, '5') + "/source");
  EXPECT_EQ(source.status, 200);
  EXPECT_EQ(source.body.size(), fs::file_size(video_));
  EXPECT_EQ(c.get("/api/highlights").json()["jobs"].size(), 1u);
}

TEST_F(WorkRoot, OnlyDirectoriesThisServiceMadeAndNoServiceHoldsAreSwept) {
  // Made by a service and abandoned: removed. Made by a service that still runs (it holds the
  // marker's lock): left. Not made by this service (no marker): left.
  fs::create_directories(job_dir('c'));
  write_text(job_dir('c') / ".trovik-job", "");
  fs::create_directories(job_dir('d'));
  write_text(job_dir('d') / ".trovik-job", "");
  write_text(job_dir('d') / "source.mp4", "an upload still arriving at another service");
  fs::create_directories(job_dir('e'));
  write_text(job_dir('e') / "source.mp4", "someone else's");
  int held = ::open((job_dir('d') / ".trovik-job").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto server = start();
  HttpClient c(server->port());
  EXPECT_EQ(c.get("/health").status, 200);
  EXPECT_FALSE(fs::exists(job_dir('c')));
  EXPECT_TRUE(fs::exists(job_dir('d') / "source.mp4"));
  EXPECT_TRUE(fs::exists(job_dir('e') / "source.mp4"));

  // Two services on one work root: the second one's upload, still arriving while the first
  // restarts (and sweeps), stays.
  auto second = start();
  HttpClient uploader(second->port());
  const std::string partial = "POST /api/highlights/analyze?ign=Player1&filename=m.mp4 HTTP/1.1\r\nHost: " +
                              uploader.host() + "\r\nContent-Length: 1000000\r\n\r\npartial";
  std::thread sending([&] { uploader.raw(partial, std::chrono::milliseconds(6000)); });
  auto uploads = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root())) n += fs::exists(e.path() / "source.mp4") ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return uploads() == 3; }));  // d, e and the upload
  server.reset();
  server = start();  // the first service again: it owns the work root and sweeps
  EXPECT_EQ(HttpClient(server->port()).get("/health").status, 200);
  EXPECT_EQ(uploads(), 3u) << "the second service's upload was swept";
  sending.join();
  ::close(held);
}

// Two services on one work root: a restarting service takes back its own finished jobs and an
// older version's (giving that directory a locked marker), never a finished job of the other
// service that still runs, which alone serves, changes and deletes it.
TEST_F(WorkRoot, AFinishedJobOfAServiceStillRunningIsNeverTakenBack) {
  finished_job('b', video_.string(), good_result());  // an older version's: no marker
  auto first = start();
  auto second = std::make_unique<ServerProcess>(std::map<std::string, std::string>{{"TROVIK_WORK_ROOT", root().string()}},
                                                std::vector<std::string>{"TROVIK_LOCAL_API_TOKEN"},
                                                work_ / "second.log");
  auto restore = [&](ServerProcess& server) {
    auto r = HttpClient(server.port())
                 .post_json("/api/highlights/restore", OJson{{"source_path", video_.string()}, {"ign", "Player1"},
                                                             {"result", OJson::parse(good_result())}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["job_id"].get<std::string>();
  };
  const std::string own = restore(*first);
  const std::string others = restore(*second);
  // What a render of the running service has under way in its job is not the restart's to sweep.
  const fs::path rendering = root() / others / "montage" / std::string(32, 'e');
  fs::create_directories(rendering);
  write_text(rendering / ".reel-video-0.mp4", "part");
  first.reset();
  first = start();
  EXPECT_TRUE(fs::exists(rendering / ".reel-video-0.mp4"));
  HttpClient a(first->port());
  HttpClient b(second->port());
  EXPECT_EQ(a.get("/api/highlights/" + own).json()["status"], "done");
  EXPECT_EQ(a.get("/api/highlights/" + std::string(32, 'b')).json()["status"], "done");
  EXPECT_EQ(a.get("/api/highlights/" + others).status, 404);
  EXPECT_EQ(a.get("/api/highlights").json()["jobs"].size(), 2u);
  // Both taken-back directories are held, the older one by a marker made for it.
  for (const fs::path& dir : {root() / own, job_dir('b')}) {
    int fd = ::open((dir / ".trovik-job").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << dir;
    if (fd < 0) continue;
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << dir << ": its lock is free";
    ::close(fd);
  }

  EXPECT_EQ(b.del("/api/highlights/" + others).json()["status"], "deleted");
  EXPECT_EQ(a.post_json("/api/highlights/" + others + "/moments", OJson{{"time", 1.5}}).status, 404);
  EXPECT_FALSE(fs::exists(root() / others));
  first.reset();
  const std::string console = read_text(work_ / "console.log");
  EXPECT_NE(console.find("took back 2 finished analyses"), std::string::npos) << console;
}

// A work root the service cannot write into: said once at start, and every request that would
// write there is answered with what failed and why, not a bare "Internal Server Error".
TEST_F(WorkRoot, AnUnwritableWorkRootIsNamedAtStartAndInEveryRefusal) {
  // Root may write anywhere; an immutable directory stops it too (ext4 and most others).
  auto attr = trovik::core::Subprocess::run({"chattr", "+i", root().string()});
  if (attr.exit_code != 0) GTEST_SKIP() << "chattr +i is not available here: " << attr.err;
  struct Unlock {
    fs::path dir;
    ~Unlock() { trovik::core::Subprocess::run({"chattr", "-i", dir.string()}); }
  } unlock{root()};
  auto server = start();
  HttpClient c(server->port());
  const std::string expected =
      "The service cannot write a job directory in " + root().string() + ": Operation not permitted.";
  auto local = c.post_json("/api/highlights/analyze-path", OJson{{"source_path", video_.string()}, {"ign", "Player1"}});
  EXPECT_EQ(local.status, 500);
  EXPECT_EQ(local.json()["detail"], expected);
  auto restored = c.post_json("/api/highlights/restore", OJson{{"source_path", video_.string()}, {"ign", "Player1"},
                                                               {"result", OJson::parse(good_result())}});
  EXPECT_EQ(restored.status, 500);
  EXPECT_EQ(restored.json()["detail"], expected);
  auto upload = c.request("POST", "/api/highlights/analyze?ign=Player1&filename=m.mp4", "video bytes");
  EXPECT_EQ(upload.status, 500);
  EXPECT_EQ(upload.json()["detail"], expected);
  server.reset();
  const std::string console = read_text(work_ / "console.log");
  EXPECT_EQ(count(console, "Work root: " + root().string() + " is not writable (Operation not permitted)"), 1u)
      << console;
}
