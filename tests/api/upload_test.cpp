// Uploads streamed into a job directory, over real HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;

namespace {

// Sends uploads to a real server process and checks both the HTTP answer and what lies in the work
// root. The fixture gives each test a fresh server and directory, so a count of job directories
// starts at zero. An accepted body ends up as source.mp4 in a directory named after the job id.
// The tests follow uploads through refusal, success, a lost client and a stopped service, and the
// last one runs a server of its own because it needs a limit of one upload.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::make_unique<ScratchDir>("trovik-upload");
    // The model path names a file that is never created, so it adds nothing to the count in
    // job_dirs().
    server_ = std::make_unique<ServerProcess>(
        std::map<std::string, std::string>{{"TROVIK_WORK_ROOT", work_->path().string()},
                                           {"TROVIK_MODEL_PATH", (work_->path() / "no-model.onnx").string()}},
        std::vector<std::string>{"TROVIK_LOCAL_API_TOKEN"});
  }
  // Counts whatever lies directly under the work root, files as well as directories, so nothing
  // else may be put there.
  size_t job_dirs() const {
    size_t n = 0;
    for (auto it = fs::directory_iterator(work_->path()); it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  // Members are destroyed in reverse order, so server_ goes before the directory it works in; keep
  // the two in this order.
  std::unique_ptr<ScratchDir> work_;
  std::unique_ptr<ServerProcess> server_;
};

// Puts the values in as they are, so callers must percent-encode blanks, colons and slashes
// themselves.
std::string upload_target(const std::string& ign, const std::string& filename) {
  return "/api/highlights/analyze?ign=" + ign + "&filename=" + filename;
}

}  // namespace

TEST_F(Upload, RefusalsBeforeTheBodyCreateNothing) {
  HttpClient c(server_->port());
  // The first name trims to "ab", which is too short. The second row lacks name and filename, and
  // the answer is about the name, so that is checked first. The long filename has 296 + 4 = 300
  // characters and is refused in spite of its extension.
  struct Case {
    std::string target;
    std::string body;
    Headers headers;
    int status;
    std::string detail;
  } cases[] = {
      {upload_target("%20ab%20", "clip.mp4"), "data", {}, 422,
       "Enter your BGMI player name so clips can be limited to your own events."},
      {"/api/highlights/analyze", "data", {}, 422,
       "Enter your BGMI player name so clips can be limited to your own events."},
      {upload_target("Player", "clip.txt"), "data", {}, 415, "Upload an MP4, MOV, MKV, WebM, AVI, or M4V gameplay video."},
      {upload_target("Player", std::string(296, 'a') + ".mp4"), "data", {}, 415,
       "Upload an MP4, MOV, MKV, WebM, AVI, or M4V gameplay video."},
      {upload_target("Player", "clip.mp4"), "", {}, 422, "The uploaded video is empty."},
  };
  for (const auto& k : cases) {
    auto r = c.request("POST", k.target, k.body, k.headers);
    EXPECT_EQ(r.status, k.status) << k.target.substr(0, 80);
    EXPECT_EQ(r.json()["detail"], k.detail) << k.target.substr(0, 80);
  }
  auto bad_length = c.raw("POST " + upload_target("Player", "clip.mp4") +
                          " HTTP/1.1\r\nHost: " + c.host() + "\r\nContent-Length: twelve\r\n\r\nabcdefghijkl");
  EXPECT_NE(bad_length.find("HTTP/1.1 400"), std::string::npos) << bad_length;
  EXPECT_NE(bad_length.find("The upload has an invalid content length."), std::string::npos);
  // 50 GB is 50 * 1024^3 = 53687091200 bytes, so this length is one byte over. Only three bytes
  // follow, so the refusal rests on the declared length.
  auto too_long = c.raw("POST " + upload_target("Player", "clip.mp4") +
                        " HTTP/1.1\r\nHost: " + c.host() + "\r\nContent-Length: 53687091201\r\n\r\nabc");
  EXPECT_NE(too_long.find("HTTP/1.1 413"), std::string::npos) << too_long;
  EXPECT_NE(too_long.find("The gameplay video exceeds the 50 GB local upload limit."), std::string::npos);
  EXPECT_EQ(job_dirs(), 0u);
}

TEST_F(Upload, StoresTheBodyAndStartsTheJob) {
  HttpClient c(server_->port());
  // The size is 3158073 bytes, and divided by 1048576 that is 3.01, logged below as "3.0 MB";
  // counted in millions it would read 3.2.
  std::string video(3 * 1024 * 1024 + 12345, 'v');
  // The filename decodes to "C:/games/dir/My Match.MP4", of which only the last part is kept for
  // display. The extension counts in capitals too, and the blanks around the player name are
  // trimmed.
  auto r = c.request("POST", upload_target("%20Player%20One%20", "C%3A%2Fgames%2Fdir%2FMy%20Match.MP4"), video);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json()["job_id"];
  EXPECT_EQ(r.header("x-highlight-job-id"), id);
  fs::path stored = work_->path() / id / "source.mp4";
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(read_text(stored), video);
  auto view = c.get("/api/highlights/" + id).json();
  EXPECT_EQ(view["filename"], "My Match.MP4");
  EXPECT_EQ(view["ign"], "Player One");
  EXPECT_EQ(view["logs"][0].get<std::string>().substr(10), "Uploaded 3.0 MB. Preparing BGMI scan.");

  // The file is no video: the worker ends the job in "error" with the message logged.
  ASSERT_TRUE(eventually([&] { return c.get("/api/highlights/" + id).json()["status"] == "error"; }));
  // Fetched again because the earlier copy dates from before the job ended.
  view = c.get("/api/highlights/" + id).json();
  EXPECT_EQ(view["phase"], "Analysis failed");
  std::string error = view["error"];
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(view["logs"].back().get<std::string>().substr(10), "Error: " + error);
  EXPECT_TRUE(view["result"].is_null());

  auto gone = c.del("/api/highlights/" + id);
  EXPECT_EQ(gone.json()["status"], "deleted");
  // The directory must be gone by the time the answer arrives, so there is no waiting here.
  EXPECT_FALSE(fs::exists(work_->path() / id));
}

TEST_F(Upload, EmptyFilenameAndChunkedBodies) {
  HttpClient c(server_->port());
  // A chunked body declares no length, so it must not be taken for an empty upload. An empty
  // filename gets a default and is not refused for its missing extension.
  std::string chunked = "POST /api/highlights/analyze?ign=Player&filename= HTTP/1.1\r\nHost: " + c.host() + "\r\n"
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                        "5\r\nhello\r\n0\r\n\r\n";
  auto raw = c.raw(chunked);
  ASSERT_NE(raw.find("HTTP/1.1 200"), std::string::npos) << raw;
  auto id = OJson::parse(raw.substr(raw.find("\r\n\r\n") + 4))["job_id"].get<std::string>();
  EXPECT_EQ(c.get("/api/highlights/" + id).json()["filename"], "gameplay.mp4");
  EXPECT_EQ(read_text(work_->path() / id / "source.mp4"), "hello");
}

TEST_F(Upload, AClientThatGoesAwayLeavesNoDirectory) {
  HttpClient c(server_->port());
  // Announces 10000000 bytes but sends 1048576, so the server is still waiting for the rest when
  // the connection closes.
  std::string partial = "POST " + upload_target("Player", "clip.mp4") +
                        " HTTP/1.1\r\nHost: " + c.host() + "\r\nContent-Length: 10000000\r\n\r\n" + std::string(1 << 20, 'x');
  c.raw(partial, std::chrono::milliseconds(300));  // closes the connection after a moment
  EXPECT_TRUE(eventually([&] { return job_dirs() == 0; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(c.get("/health").status, 200);
}

// The process ends without running destructors: the half-stored upload must still go.
TEST_F(Upload, StoppingTheServiceDuringAnUploadLeavesNoDirectory) {
  const int port = server_->port();
  std::string partial = "POST " + upload_target("Player", "clip.mp4") + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nContent-Length: 10000000\r\n\r\n" + std::string(1 << 20, 'x');
  // raw() blocks until the service closes the connection, so it needs its own thread while the
  // test watches the disk.
  std::thread sender([&] {
    HttpClient mine(port);
    mine.raw(partial, std::chrono::milliseconds(30000));  // returns once the service closes
  });
  // Waits for stored bytes and not just for a directory, since stopping any earlier would leave
  // nothing to clean up.
  bool stored = eventually([&] {
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(work_->path(), ec)) {
      if (fs::exists(dir.path() / "source.mp4") && fs::file_size(dir.path() / "source.mp4", ec) > 0) return true;
    }
    return false;
  });
  EXPECT_TRUE(stored) << "the upload never reached the disk";
  server_->stop();
  // Joined only after the stop, because the stop is what lets raw() return early.
  sender.join();
  EXPECT_EQ(job_dirs(), 0u);
}

// Each upload holds a directory and a buffer while it arrives: beyond TROVIK_MAX_UPLOADS at once,
// the next is told to try again (and nothing is made for it).
TEST(UploadLimit, BeyondTheBoundTheNextUploadIsToldToTryAgain) {
  ScratchDir work("trovik-upload-limit");
  ServerProcess server({{"TROVIK_WORK_ROOT", work.path().string()}, {"TROVIK_MAX_UPLOADS", "1"}},
                       {"TROVIK_LOCAL_API_TOKEN"});
  HttpClient first(server.port());
  const std::string trickle = "POST " + upload_target("Player", "a.mp4") + " HTTP/1.1\r\nHost: " + first.host() +
                              "\r\nContent-Length: 100000\r\n\r\nfirst bytes";
  // Sends 11 of the 100000 bytes announced and then waits up to three seconds, which keeps the
  // only upload slot taken.
  std::thread arriving([&] { first.raw(trickle, std::chrono::milliseconds(3000)); });
  // The first directory shows that the slot is in use; without this wait the second upload could
  // get in first.
  ASSERT_TRUE(eventually([&] { return fs::exists(work.path()) && !fs::is_empty(work.path()); }));
  HttpClient second(server.port());
  auto refused = second.request("POST", upload_target("Player", "b.mp4"), "video bytes");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.json()["detail"], "Too many uploads are arriving at once; try again in a moment.");
  EXPECT_EQ(refused.header("retry-after"), "5");
  size_t dirs = 0;
  for (auto it = fs::directory_iterator(work.path()); it != fs::directory_iterator(); ++it) ++dirs;
  // The one directory belongs to the first upload, so the refused one made none.
  EXPECT_EQ(dirs, 1u);
  arriving.join();
  // Once the first has gone, an upload is taken again.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(work.path()); }));
  EXPECT_EQ(second.request("POST", upload_target("Player", "b.mp4"), "video bytes").status, 200);
}
