// The files the service reads back from a job directory, as a killed service or someone with
// access to the work root may leave them: a start sweeps what killed renders and writers left,
// a FIFO in a document's place never stops the service, and a link in a job directory is never
// followed to serve another file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;

namespace {

class WorkRootFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    video_ = work_.path() / "match.mp4";
    write_small_video(video_);
    write_text(work_ / "secret", "root:$6$not-for-the-page:19000:0:99999:7:::\n");
  }
  fs::path root() const { return work_.path() / "jobs"; }
  static std::string id(char c) { return std::string(32, c); }
  fs::path job_dir(char c) const { return root() / id(c); }
  fs::path montage_dir(char job, char montage) const { return job_dir(job) / "montage" / id(montage); }
  static std::string job_document(const std::string& source) {
    return OJson{{"filename", "m.mp4"},
                 {"ign", "Player1"},
                 {"result", OJson{{"duration", 1.0}, {"candidates", OJson::array({OJson{{"id", "event-001"}, {"time", 0.5}}})}}},
                 {"source_path", source},
                 {"created_at", 1.0}}
        .dump();
  }
  // A finished job's directory, as the service writes it.
  void finished_job(char c) {
    fs::create_directories(job_dir(c));
    write_text(job_dir(c) / "analysis.json", job_document(video_.string()));
  }
  // A finished montage: its MP4 and its record.
  void finished_montage(char job, char montage, const std::string& bytes, double created_at) {
    fs::create_directories(montage_dir(job, montage));
    write_text(montage_dir(job, montage) / "clip.mp4", bytes);
    write_text(montage_dir(job, montage) / "montage.json",
               OJson{{"montage_id", id(montage)}, {"title", "Clip"}, {"filename", "clip.mp4"},
                     {"settings", OJson::object()}, {"size", bytes.size()}, {"length", 1.0},
                     {"created_at", created_at}, {"finished_at", created_at + 1.0}}
                   .dump());
  }
  std::unique_ptr<ServerProcess> start() {
    return std::make_unique<ServerProcess>(std::map<std::string, std::string>{{"TROVIK_WORK_ROOT", root().string()}},
                                           std::vector<std::string>{"TROVIK_LOCAL_API_TOKEN"}, work_ / "console.log");
  }
  static std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  static std::set<std::string> listed_montages(HttpClient& c, char job) {
    std::set<std::string> out;
    auto r = c.get("/api/highlights/" + id(job) + "/montages");
    EXPECT_EQ(r.status, 200) << r.body;
    const OJson listed = r.json();
    for (const auto& m : listed["montages"]) out.insert(m["montage_id"].get<std::string>());
    return out;
  }

  ScratchDir work_{"trovik-work-root-files"};
  fs::path video_;
};

long ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

// What a service killed while rendering and while writing its documents leaves behind: gone after
// the next start, and the montages listed are exactly the ones on the disk.
TEST_F(WorkRootFiles, AStartSweepsKilledRendersAndTheTemporariesOfWritersThatAreGone) {
  finished_job('a');
  finished_montage('a', '1', "a finished montage", 10.0);
  // Killed while encoding: the renderer's hidden files and no record.
  fs::create_directories(montage_dir('a', '2'));
  for (const char* name : {".reel.video-0.mp4", ".reel.audio.m4a", ".reel.title.ass"}) {
    write_text(montage_dir('a', '2') / name, std::string(4096, 'x'));
  }
  // Killed after the MP4 was in place, before its record.
  fs::create_directories(montage_dir('a', '3'));
  write_text(montage_dir('a', '3') / "reel.mp4", "no record");
  // A record whose file is gone.
  finished_montage('a', '4', "removed", 12.0);
  fs::remove(montage_dir('a', '4') / "clip.mp4");
  const long ended = ended_pid();
  const std::string stale_review = ".review.json." + std::to_string(ended) + "-1.tmp";
  const std::string stale_result = ".analysis.json." + std::to_string(ended) + "-2.tmp";
  const std::string live = ".review.json." + std::to_string(::getpid()) + "-3.tmp";  // this test still runs
  for (const auto& name : {stale_review, stale_result, live}) write_text(job_dir('a') / name, "half a document");

  auto server = start();
  HttpClient c(server->port());
  EXPECT_EQ(listed_montages(c, 'a'), (std::set<std::string>{id('1')}));
  EXPECT_EQ(names(job_dir('a') / "montage"), (std::set<std::string>{id('1')}));
  // The marker is the claim of the service that took the job back.
  EXPECT_EQ(names(job_dir('a')), (std::set<std::string>{".trovik-job", "analysis.json", "montage", live}));
  EXPECT_EQ(c.get("/api/highlights").json()["jobs"][0]["montage_count"], 1);
  server.reset();
  EXPECT_NE(read_text(work_ / "console.log")
                .find("Work root: " + id('a') + ": removed 2 temporary files of a stopped service, 3 unfinished "
                      "montages and 0 render leftovers."),
            std::string::npos)
      << read_text(work_ / "console.log");
}

// A FIFO where a document should be: the start goes on, and the job's routes answer.
TEST_F(WorkRootFiles, AFifoInADocumentsPlaceNeverStopsTheService) {
  finished_job('a');
  // A montage record that is a FIFO: the start still comes to listen, and the montage is not listed.
  finished_montage('a', '1', "a finished montage", 10.0);
  fs::remove(montage_dir('a', '1') / "montage.json");
  ASSERT_EQ(::mkfifo((montage_dir('a', '1') / "montage.json").c_str(), 0600), 0);
  auto server = start();
  HttpClient c(server->port());
  EXPECT_EQ(c.get("/health").status, 200);
  EXPECT_EQ(listed_montages(c, 'a'), std::set<std::string>{});
  EXPECT_EQ(c.get("/api/highlights/" + id('a') + "/montages/" + id('1') + "/download").status, 404);
  EXPECT_TRUE(fs::exists(montage_dir('a', '1') / "clip.mp4")) << "what cannot be read is left as it is";
  server.reset();

  ASSERT_EQ(::mkfifo((job_dir('a') / "review.json").c_str(), 0600), 0);
  fs::create_directories(job_dir('b'));
  ASSERT_EQ(::mkfifo((job_dir('b') / "analysis.json").c_str(), 0600), 0);
  // A job file that is a link to a document elsewhere is not this service's job.
  fs::create_directories(job_dir('c'));
  write_text(work_ / "elsewhere.json", job_document(video_.string()));
  fs::create_symlink(work_ / "elsewhere.json", job_dir('c') / "analysis.json");
  server = start();
  HttpClient d(server->port());
  EXPECT_EQ(d.get("/api/highlights/" + id('a')).json()["status"], "done");
  EXPECT_EQ(d.get("/api/highlights/" + id('b')).status, 404);
  EXPECT_EQ(d.get("/api/highlights/" + id('c')).status, 404);
  // A reader blocked on the FIFO would never answer: asked on a connection of its own, with a limit.
  const std::string asked = "GET /api/highlights/" + id('a') + "/review HTTP/1.1\r\nHost: " + d.host() +
                            "\r\nConnection: close\r\n\r\n";
  const std::string answer = HttpClient(server->port()).raw(asked, std::chrono::milliseconds(10000));
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"revision\":0"), std::string::npos) << answer;
  auto saved = d.request("PUT", "/api/highlights/" + id('a') + "/review",
                         R"({"revision": 0, "review": {"decisions": {"event-001": "keep"}}})",
                         {{"Content-Type", "application/json"}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(d.get("/api/highlights/" + id('a') + "/review").json()["revision"], 1);
}

// A montage's MP4 or a cached frame replaced by a link (or by another file): never sent.
TEST_F(WorkRootFiles, ALinkOrAnotherFileInAJobDirectoryIsNeverServed) {
  finished_job('a');
  const std::string montage = "the montage's own bytes";
  finished_montage('a', '1', montage, 10.0);
  fs::create_directories(job_dir('a') / "frames");
  fs::create_symlink(work_ / "secret", job_dir('a') / "frames" / "frame-0000000500.jpg");
  const std::string secret = read_text(work_ / "secret");

  auto server = start();
  HttpClient c(server->port());
  const std::string api = "/api/highlights/" + id('a');
  const std::string by_id = api + "/montages/" + id('1') + "/download";
  ASSERT_EQ(c.get(api + "/montage/download").body, montage);
  ASSERT_EQ(c.get(by_id).body, montage);

  auto frame = c.get(api + "/frame/event-001");
  EXPECT_EQ(frame.status, 200);
  EXPECT_NE(frame.body, secret);
  EXPECT_EQ(frame.body.substr(0, 2), "\xFF\xD8") << "a JPEG made again";
  EXPECT_FALSE(fs::is_symlink(job_dir('a') / "frames" / "frame-0000000500.jpg"));

  const fs::path mp4 = montage_dir('a', '1') / "clip.mp4";
  struct Case {
    const char* what;
    void (*replace)(const fs::path& mp4, const fs::path& secret);
  } cases[] = {
      {"a link to another file", [](const fs::path& file, const fs::path& other) {
         fs::remove(file);
         fs::create_symlink(other, file);
       }},
      {"another file of another size", [](const fs::path& file, const fs::path& other) {
         fs::remove(file);
         fs::copy_file(other, file);
       }},
  };
  for (const auto& k : cases) {
    k.replace(mp4, work_ / "secret");
    for (const std::string& target : {api + "/montage/download", by_id}) {
      auto r = c.get(target);
      EXPECT_EQ(r.status, 404) << k.what << ": " << target;
      EXPECT_EQ(r.body.find("not-for-the-page"), std::string::npos) << k.what << ": " << target;
      if (r.status == 404) {
        EXPECT_EQ(r.json()["detail"], "Montage render not found.") << k.what;
      }
    }
    EXPECT_EQ(listed_montages(c, 'a'), std::set<std::string>{}) << k.what;
  }
  // An upload's source in its job directory replaced by a link.
  auto upload = c.request("POST", "/api/highlights/analyze?ign=Player1&filename=m.mp4", read_text(video_));
  ASSERT_EQ(upload.status, 200) << upload.body;
  const std::string uploaded = upload.json()["job_id"];
  fs::remove(root() / uploaded / "source.mp4");
  fs::create_symlink(work_ / "secret", root() / uploaded / "source.mp4");
  auto source = c.get("/api/highlights/" + uploaded + "/source");
  EXPECT_EQ(source.status, 410);
  EXPECT_EQ(source.body.find("not-for-the-page"), std::string::npos);

  // Also after a restart.
  fs::remove(mp4);
  fs::create_symlink(work_ / "secret", mp4);
  server.reset();
  server = start();
  HttpClient d(server->port());
  EXPECT_EQ(d.get(by_id).status, 404);
  EXPECT_EQ(d.get(api + "/montage/download").body.find("not-for-the-page"), std::string::npos);
  server.reset();
  EXPECT_NE(read_text(work_ / "console.log").find("is not the montage"), std::string::npos);
}
