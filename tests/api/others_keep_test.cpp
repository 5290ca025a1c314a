// Other players' kills over real HTTP: a restored document keeps its others (and the feed and group
// of its candidates), the keep route moves one back among the candidates in time order, refuses an
// id that is not among the others, and what it moved stays moved after a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/subprocess.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;

namespace {

// Fills the fixed fields too, a false headshot and a null weapon, because the first test compares
// whole entries with what the server returns, not only the names.
OJson feed(const std::string& killer, const std::string& action, const std::string& victim) {
  return OJson{{"text", killer + " " + action + " " + victim}, {"killer", killer}, {"action", action},
               {"headshot", false}, {"weapon", nullptr}, {"victim", victim}, {"confidence", 0.9}};
}

// The group is passed as JSON rather than as a string, so that an entry of the others can carry
// null where a candidate carries a fight's name.
OJson candidate(const std::string& id, double time, const OJson& line, const OJson& group) {
  return OJson{{"time", time}, {"score", 0.9}, {"reason", "elimination"}, {"id", id}, {"feed", line}, {"group", group}};
}

// The times interleave on purpose: candidates at 2.0 and 9.0, others at 4.0 and 6.5. Moving
// event-003 (6.5) must therefore land it between the two candidates, where neither an append nor a
// prepend would pass. Each call builds a fresh document, so a test can edit its own and still
// compare with an unedited one.
OJson saved_result() {
  return OJson{
      {"duration", 12.0},
      {"candidates",
       OJson::array({candidate("event-001", 2.0, feed("TrovikAce", "knocked out", "Owl"), "fight-001"),
                     candidate("event-004", 9.0, feed("TrovikAce", "finished", "Owl"), "fight-001")})},
      {"others", OJson::array({candidate("event-002", 4.0, feed("ShadowAce", "eliminated", "Fox"), nullptr),
                               candidate("event-003", 6.5, feed("ShadowAce", "eliminated", "Cat"), nullptr)})},
      {"stats", OJson{{"strong_candidates", 2}, {"others", 2}}}};
}

// Keeps the order of the list, so comparing the result checks both which entries are present and
// how they are sorted. It expects string ids: the conversion throws on an id that is a number.
std::vector<std::string> ids(const OJson& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c["id"]);
  return out;
}

// Each test gets its own scratch directory, video and server process, so jobs left behind by one
// test cannot reach another.
class OthersKeep : public ::testing::Test {
 protected:
  // The generated clip lasts 12 seconds, the duration saved_result() states. If ffmpeg fails, the
  // fatal assertion ends the setup before a server starts, and the test body is not run.
  void SetUp() override {
    work_ = std::make_unique<ScratchDir>("trovik-others");
    video_ = work_->path() / "match.mp4";
    auto r = trovik::core::Subprocess::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "testsrc=size=320x180:rate=30:duration=12", "-c:v", "libx264", "-preset",
                                            "ultrafast", "-y", video_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    start();
  }
  // Also serves as the restart within a test. The reset comes first because a plain assignment
  // would construct the new process while the old one still ran on the same work root. That root
  // stays the same across calls, which is how the new server finds the earlier jobs.
  void start() {
    server_.reset();
    server_ = std::make_unique<ServerProcess>(std::map<std::string, std::string>{{"TROVIK_WORK_ROOT",
                                                                                 (work_->path() / "jobs").string()}},
                                              std::vector<std::string>{"TROVIK_LOCAL_API_TOKEN"});
  }
  // Returns the raw response without checking it, since callers expect refusals as well as
  // successes.
  HttpResponse restore(HttpClient& c, const OJson& result) {
    return c.post_json("/api/highlights/restore",
                       OJson{{"source_path", video_.string()}, {"ign", "TrovikAce"}, {"result", result}});
  }

  // Members are destroyed in reverse order, so the server goes before the scratch directory it
  // works in. Keep work_ declared ahead of server_.
  std::unique_ptr<ScratchDir> work_;
  fs::path video_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace

TEST_F(OthersKeep, MovesOneBackInTimeOrderRefusesOthersAndSurvivesARestart) {
  HttpClient c(server_->port());
  auto restored = restore(c, saved_result());
  ASSERT_EQ(restored.status, 200) << restored.body;
  const std::string base = "/api/highlights/" + restored.json()["job_id"].get<std::string>();

  // The restore kept the others and every candidate's feed and group as they were.
  OJson result = c.get(base).json()["result"];
  // Whole entries are compared here, so a lost feed, a changed group or a null turned into a
  // missing key would fail.
  EXPECT_EQ(result["others"], saved_result()["others"]);
  EXPECT_EQ(result["candidates"], saved_result()["candidates"]);

  auto kept = c.post_json(base + "/others/event-003/keep", OJson::object());
  ASSERT_EQ(kept.status, 200) << kept.body;
  // The route answers with the moved entry itself, unchanged; event-003 is at index 1 of the
  // others.
  EXPECT_EQ(kept.json(), saved_result()["others"][1]);

  result = c.get(base).json()["result"];
  // By time this is 2.0, 6.5, 9.0.
  EXPECT_EQ(ids(result["candidates"]), (std::vector<std::string>{"event-001", "event-003", "event-004"}));
  EXPECT_EQ(ids(result["others"]), (std::vector<std::string>{"event-002"}));
  // The count in the stats has to follow the move, from 2 to 1.
  EXPECT_EQ(result["stats"]["others"], 1);
  // An other player's kill still has its preview frame, like every card.
  auto other_frame = c.get(base + "/frame/event-002");
  EXPECT_EQ(other_frame.status, 200) << other_frame.body;
  EXPECT_EQ(other_frame.headers["content-type"], "image/jpeg");

  // These run after the successful move, which is what makes event-003 a refusal now. The last row
  // uses a well-formed id of 32 characters that belongs to no job, so the job is what is reported
  // missing, not the kill.
  struct Refusal {
    std::string target;
    int status;
    std::string detail;
  } refusals[] = {
      {base + "/others/event-003/keep", 404, "No other player's kill has this id."},  // already moved
      {base + "/others/event-001/keep", 404, "No other player's kill has this id."},  // a candidate already
      {base + "/others/nothing/keep", 404, "No other player's kill has this id."},
      {"/api/highlights/" + std::string(32, 'b') + "/others/event-002/keep", 404, "Highlight job not found."},
  };
  for (const auto& r : refusals) {
    auto answer = c.post_json(r.target, OJson::object());
    EXPECT_EQ(answer.status, r.status) << r.target << ": " << answer.body;
    EXPECT_EQ(answer.json()["detail"], r.detail) << r.target;
  }

  // After a restart the job comes back from analysis.json as it was left.
  start();
  // The restart replaced the server object, so the port is read again and the old client is no
  // longer used.
  HttpClient again(server_->port());
  result = again.get(base).json()["result"];
  EXPECT_EQ(ids(result["candidates"]), (std::vector<std::string>{"event-001", "event-003", "event-004"}));
  EXPECT_EQ(ids(result["others"]), (std::vector<std::string>{"event-002"}));
  // The restored job must still accept changes, not only be readable: moving the last entry
  // empties the others.
  ASSERT_EQ(again.post_json(base + "/others/event-002/keep", OJson::object()).status, 200);
  EXPECT_TRUE(again.get(base).json()["result"]["others"].empty());
}

TEST_F(OthersKeep, RestoreChecksOthersFeedAndGroupAndCountsOthersInItsBound) {
  HttpClient c(server_->port());
  const std::string malformed = "The saved analysis candidates are malformed.";
  struct Case {
    const char* name;
    OJson result;
    int status;
    std::string detail;
  };
  std::vector<Case> cases;
  // Replaces one value, addressed by JSON pointer, in a fresh document. For example
  // "/others/1/time" overwrites the 6.5 of event-003 and leaves the rest valid, so a refusal can
  // only come from that one value.
  auto with = [](const char* pointer, const OJson& value) {
    OJson r = saved_result();
    r[OJson::json_pointer(pointer)] = value;
    return r;
  };
  cases.push_back({"others not a list", with("/others", "many"), 422, malformed});
  cases.push_back({"an other without an id", with("/others/0/id", ""), 422, malformed});
  cases.push_back({"an other without a time", with("/others/1/time", "soon"), 422, malformed});
  cases.push_back({"a feed that is a number", with("/candidates/0/feed", 3), 422, malformed});
  cases.push_back({"a group that is a list", with("/candidates/0/group", OJson::array()), 422, malformed});
  OJson crowded = saved_result();
  // The two candidates stay, so 4999 others make 5001 entries, one above the bound. Neither list
  // exceeds 5000 alone, so the case fails unless both are counted together.
  crowded["others"] = OJson::array();
  for (int i = 0; i < 4999; ++i) crowded["others"].push_back(OJson{{"id", "o-" + std::to_string(i)}, {"time", 1.0}});
  cases.push_back({"5001 with the others", crowded, 422, "The saved analysis has too many candidates."});
  OJson old = saved_result();
  // Here the key is absent, which is accepted, unlike the first case, where it is present with the
  // wrong type.
  old.erase("others");
  cases.push_back({"a document from before others", old, 200, ""});
  cases.push_back({"null feed and group", with("/candidates/0/feed", nullptr), 200, ""});
  for (const auto& k : cases) {
    auto r = restore(c, k.result);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body.substr(0, 300);
    // Accepted cases have an empty detail and are checked by status alone.
    if (!k.detail.empty()) {
      EXPECT_EQ(r.json()["detail"], k.detail) << k.name;
    }
  }
}

// The changes of a restored result write back what they do not change as it was sent: keys this
// version does not know, their order, an id written as a number, whole numbers.
TEST_F(OthersKeep, ChangesKeepEveryUnknownKeyAndItsOrderAsSent) {
  OJson sent = OJson::object();
  // The keys are deliberately out of alphabetical order, here and in the names zeta_first and
  // omega_last, so any sorting on the way shows up in the dump.
  sent["zeta_first"] = OJson{{"b", 1}, {"a", OJson::array({1, 2.5})}};
  OJson plain = saved_result();
  sent["candidates"] = plain["candidates"];
  sent["candidates"][0]["note"] = "kept";
  // The id must stay 7 and not become "7", and the time must stay 11 and not become 11.0.
  sent["candidates"].push_back(OJson{{"note", "an id that is a number"}, {"time", 11}, {"id", 7}});
  sent["duration"] = 12;
  sent["others"] = plain["others"];
  sent["others"][1]["zz"] = OJson{{"y", nullptr}};
  sent["stats"] = OJson{{"others", 2}, {"strong_candidates", 2}, {"later", true}};
  sent["omega_last"] = "Ω";

  HttpClient c(server_->port());
  auto restored = restore(c, sent);
  ASSERT_EQ(restored.status, 200) << restored.body;
  const std::string base = "/api/highlights/" + restored.json()["job_id"].get<std::string>();
  // The dumps are compared as text because JSON equality treats 12 and 12.0 as the same number.
  EXPECT_EQ(c.get(base).json()["result"].dump(), sent.dump());

  ASSERT_EQ(c.post_json(base + "/others/event-003/keep", OJson::object()).status, 200);
  auto added = c.post_json(base + "/moments", OJson{{"time", 7.0}});
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json()["id"], "manual-001");

  OJson expected = sent;
  // Copied before the erase below removes it from the expected others.
  OJson moved = sent["others"][1];
  expected["others"].erase(1);
  auto& list = expected["candidates"];
  // The candidates were at 2.0, 9.0 and 11. The moved kill (6.5) goes to index 1 and then the
  // added moment (7.0) to index 2, giving 2.0, 6.5, 7.0, 9.0, 11. The two inserts depend on this
  // order.
  list.insert(list.begin() + 1, moved);
  list.insert(list.begin() + 2, added.json());
  // Assigning to an existing key keeps its place in the object. Only this count changes;
  // strong_candidates stays 2 although two candidates were added.
  expected["stats"]["others"] = 1;
  EXPECT_EQ(c.get(base).json()["result"].dump(), expected.dump());

  // And analysis.json holds the same, as a restart reads it back.
  start();
  HttpClient again(server_->port());
  EXPECT_EQ(again.get(base).json()["result"].dump(), expected.dump());
}
