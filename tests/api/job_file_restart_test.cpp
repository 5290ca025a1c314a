// What a job's analysis.json must hold for the job to come back after a restart: the real bytes
// of a source path that is not UTF-8, and a result whose ids are unique (one that is not is
// left alone, with its reason logged).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/core/base64.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;
namespace gp = trovik::gameplay;

namespace {

class JobFile : public ::testing::Test {
 protected:
  fs::path root() const { return work_.path() / "jobs"; }
  std::unique_ptr<ServerProcess> start() {
    return std::make_unique<ServerProcess>(std::map<std::string, std::string>{{"TROVIK_WORK_ROOT", root().string()}},
                                           std::vector<std::string>{"TROVIK_LOCAL_API_TOKEN"}, work_ / "console.log");
  }
  static bool settled(HttpClient& c, const std::string& route) {
    const std::string status = c.get(route).json().value("status", "");
    return status != "queued" && status != "processing";
  }

  ScratchDir work_{"trovik-job-file"};
};

}  // namespace

// A recording named with bytes that are not UTF-8, opened through a link whose name is: the job
// file names the resolved path, so its bytes must survive the document.
TEST_F(JobFile, ASourcePathThatIsNotUtf8KeepsItsJobAcrossARestart) {
  const fs::path media = work_.path() / "media";
  fs::create_directories(media);
  gp::Scenario scenario;
  scenario.events = {{3.0, gp::Reason::knock}};
  gp::ClipOptions options;
  options.duration = 8.0;
  gp::make_gameplay_clip(media / "clip.mp4", options, scenario);
  const fs::path source = media / "x\xff\xfey.mp4";
  fs::rename(media / "clip.mp4", source);
  fs::create_symlink(source, media / "link.mp4");

  auto server = start();
  std::string id, montage, bytes;
  OJson review, result;
  {
    HttpClient c(server->port());
    auto started = c.post_json("/api/highlights/analyze-path",
                               OJson{{"source_path", (media / "link.mp4").string()}, {"ign", "TrovikAce"}});
    ASSERT_EQ(started.status, 200) << started.body;
    id = started.json()["job_id"];
    const std::string api = "/api/highlights/" + id;
    ASSERT_TRUE(eventually([&] { return settled(c, api); }, std::chrono::seconds(120)));
    ASSERT_EQ(c.get(api).json()["status"], "done") << c.get(api).body.substr(0, 400);
    ASSERT_FALSE(c.get(api).json()["result"]["candidates"].empty());
    // A change of the result writes the job file again.
    ASSERT_EQ(c.post_json(api + "/moments", OJson{{"time", 6.0}}).status, 200);
    result = c.get(api).json()["result"];

    review = {{"decisions", {{"event-001", "keep"}}}, {"trims", {{"event-001", {1.0, 5.0}}}}};
    ASSERT_EQ(c.request("PUT", api + "/review", OJson{{"revision", 0}, {"review", review}}.dump(),
                        {{"Content-Type", "application/json"}})
                  .status,
              200);
    auto render = c.post_json(api + "/montage",
                              OJson{{"clips", OJson::array({OJson{{"id", "event-001"}, {"start", 1.0}, {"end", 5.0}}})},
                                    {"settings", OJson{{"draft", true}}}});
    ASSERT_EQ(render.status, 200) << render.body;
    montage = render.json()["montage_id"];
    ASSERT_TRUE(eventually([&] { return settled(c, api + "/montage"); }, std::chrono::seconds(120)));
    ASSERT_EQ(c.get(api + "/montage").json()["status"], "done") << c.get(api + "/montage").body;
    bytes = c.get(api + "/montage/download").body;
    ASSERT_FALSE(bytes.empty());
  }
  // What people read stays as it was; the bytes are kept beside it.
  const OJson file = OJson::parse(read_text(root() / id / "analysis.json"));
  EXPECT_EQ(file["source_path"], (media / "x\xEF\xBF\xBD\xEF\xBF\xBDy.mp4").string());
  EXPECT_EQ(trovik::core::base64_decode(file.value("source_path_bytes", "")), source.string());

  server.reset();
  server = start();
  HttpClient d(server->port());
  const std::string api = "/api/highlights/" + id;
  auto view = d.get(api);
  ASSERT_EQ(view.status, 200) << read_text(work_ / "console.log");
  EXPECT_EQ(view.json()["status"], "done");
  EXPECT_EQ(view.json()["result"], result);
  auto kept = d.get(api + "/review").json();
  EXPECT_EQ(kept["revision"], 1);
  EXPECT_EQ(kept["review"], review);
  EXPECT_EQ(d.get(api + "/montage").json()["montage_id"], montage);
  EXPECT_EQ(d.get(api + "/montage/download").body, bytes);
  EXPECT_EQ(d.get(api + "/source").body.size(), fs::file_size(source));
  EXPECT_EQ(d.get(api + "/frame/manual-001").status, 200);
}

// Older versions could write an id twice (a kept kill beside its copy): such a job file is still
// the player's work and is taken back as written, while a restore of the same document is refused.
TEST_F(JobFile, AJobFileWithAnIdTwiceIsStillTakenBack) {
  const fs::path video = work_.path() / "match.mp4";
  write_small_video(video);
  const std::string twice(32, 'a');
  fs::create_directories(root() / twice);
  const OJson result{{"duration", 2.0},
                     {"candidates", OJson::array({OJson{{"id", "event-001"}, {"time", 1.0}}})},
                     {"others", OJson::array({OJson{{"id", "event-001"}, {"time", 1.5}}})}};
  OJson doc{{"filename", "match.mp4"},
            {"ign", "Player1"},
            {"result", result},
            {"source_path", video.string()},
            {"created_at", 1.0}};
  write_text(root() / twice / "analysis.json", doc.dump());
  auto server = start();
  HttpClient c(server->port());
  EXPECT_EQ(c.get("/api/highlights/" + twice).json()["status"], "done");
  auto restored = c.post_json("/api/highlights/restore",
                              OJson{{"source_path", video.string()}, {"ign", "Player1"}, {"result", result}});
  EXPECT_EQ(restored.status, 422);
  EXPECT_EQ(restored.json()["detail"], "Candidate id event-001 appears twice.");
}
