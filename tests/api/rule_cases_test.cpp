// The shared table of fights and names (tests/fixtures/rule_cases.json) through the service over
// real HTTP: the reel's plan of each review of kept fights, and the upload route's answer to each
// name. tests/web/rule_cases.test.mjs runs the same table through the page's modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/core/subprocess.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;

namespace {

// Parses the file anew on each call and returns it by value. A loop over one of its members needs
// a named copy that outlives the loop.
OJson table() { return OJson::parse(read_text(fs::path(TROVIK_REPO_ROOT) / "tests" / "fixtures" / "rule_cases.json")); }

// Encodes every byte, even plain letters ("a" becomes %61), so no character of a name can be taken
// for query syntax. The bytes are read as unsigned because a negative char would widen to
// something like FFFFFFCE instead of CE. The buffer holds the percent sign, two digits and the
// terminating NUL.
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", ch);
    out += hex;
  }
  return out;
}

class RuleCases : public ::testing::Test {
 protected:
  // Generates a two-minute clip for the fights to be planned on. The model path points into the
  // fresh scratch directory, where nothing here creates such a file.
  void SetUp() override {
    work_ = std::make_unique<ScratchDir>("trovik-rule-cases");
    video_ = work_->path() / "match.mp4";
    auto r = trovik::core::Subprocess::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "testsrc=size=64x64:rate=5:duration=120", "-c:v", "libx264", "-preset",
                                            "ultrafast", "-y", video_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    server_ = std::make_unique<ServerProcess>(
        std::map<std::string, std::string>{{"TROVIK_WORK_ROOT", (work_->path() / "jobs").string()},
                                           {"TROVIK_MODEL_PATH", (work_->path() / "no-model.onnx").string()}},
        std::vector<std::string>{"TROVIK_LOCAL_API_TOKEN"});
  }
  // Destroyed in reverse order, so the server stops before its directory is removed.
  std::unique_ptr<ScratchDir> work_;
  fs::path video_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace

TEST_F(RuleCases, TheReelPlansEveryFightOfTheTable) {
  HttpClient c(server_->port());
  const OJson cases = table();
  for (const auto& k : cases["fights"]) {
    const std::string name = k["name"];
    OJson candidates = OJson::array(), decisions = OJson::object();
    for (const auto& m : k["moments"]) {
      candidates.push_back(OJson{{"id", m["id"]}, {"time", m["time"]}, {"score", 0.9}, {"reason", "elimination"},
                                 {"group", m["group"]}});
      // Every moment is kept, so the plan depends on times and groups, not on choices in the
      // review.
      decisions[m["id"].get<std::string>()] = "keep";
    }
    OJson result{{"duration", cases["duration"]}, {"candidates", candidates}};
    // Passed on only when the table has it, so the other fights test a document without the key.
    if (k.contains("non_gameplay")) result["non_gameplay"] = k["non_gameplay"];
    auto restored = c.post_json("/api/highlights/restore",
                                OJson{{"source_path", video_.string()}, {"ign", "TrovikAce"}, {"result", result}});
    ASSERT_EQ(restored.status, 200) << name << ": " << restored.body;
    const std::string api = "/api/highlights/" + restored.json()["job_id"].get<std::string>();
    // The review has to be saved before the reel is started, since the reel is planned from the
    // kept moments. Each job is new, so the first save names revision 0.
    ASSERT_EQ(c.request("PUT", api + "/review", OJson{{"revision", 0}, {"review", {{"decisions", decisions}}}}.dump(),
                        {{"Content-Type", "application/json"}}).status, 200) << name;
    auto started = c.post_json(api + "/reel", OJson::object());
    ASSERT_EQ(started.status, 200) << name << ": " << started.body;
    OJson plan = c.get(api + "/montage").json()["plan"];
    // The order of ids within a clip is not part of the rule, so they are sorted before comparing;
    // the table must list them sorted too. The order of the clips still counts.
    for (auto& clip : plan) {
      std::vector<std::string> ids = clip["ids"];
      std::sort(ids.begin(), ids.end());
      clip["ids"] = ids;
    }
    EXPECT_EQ(plan, k["plan"]) << name;
    c.del(api + "/montage");
  }
}

TEST_F(RuleCases, TheUploadRouteTakesEveryNameOfTheTableAsThePageDoes) {
  HttpClient c(server_->port());
  const OJson cases = table();  // kept alive for the loop: a temporary's member would not be
  for (const auto& k : cases["names"]) {
    const std::string name = k["name"];
    // The body is not a video, yet an accepted name gets 200: this answer depends on the name and
    // the file name, not on the content.
    auto r = c.request("POST", "/api/highlights/analyze?ign=" + percent_encoded(name) + "&filename=clip.mp4", "data");
    if (k["accepted"].get<bool>()) {
      EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 422) << name << ": " << r.body;
      EXPECT_EQ(r.json()["detail"], "Enter your BGMI player name so clips can be limited to your own events.") << name;
    }
  }
}
