// Restoring saved reviews, polling jobs and deleting them, over real HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;

namespace {

// One server, work root and video are shared by the whole suite. Some tests expect no job
// directories at all, so every test that creates a job must delete it before it ends.
class Restore : public ::testing::Test {
 protected:
  // The scratch directory comes first because the server's work root and the source path are both
  // built from it. The space in the file name is carried through to the checks on the filename and
  // the log line.
  static void SetUpTestSuite() {
    work_ = new ScratchDir("trovik-restore");
    server_ = new ServerProcess({{"TROVIK_WORK_ROOT", (work_->path() / "jobs").string()}}, {"TROVIK_LOCAL_API_TOKEN"});
    source_ = work_->path() / "media" / "my clip.mp4";
    fs::create_directories(source_.parent_path());
    write_small_video(source_);
  }
  // The server is stopped before the directory it works in is removed.
  static void TearDownTestSuite() {
    delete server_;
    delete work_;
  }
  // Builds a valid document with the given number of candidates, from zero up, each with a unique
  // id: event-1, event-2 and so on.
  static OJson saved_result(size_t candidates = 1) {
    OJson result = OJson::object();
    result["duration"] = 20.0;
    result["fps"] = 30.0;
    result["candidates"] = OJson::array();
    for (size_t i = 0; i < candidates; ++i) {
      // Times rise by 0.01 from 1.0. With 5000 candidates the last is at 50.99, past the duration
      // of 20.0, and the restore still accepts the document.
      result["candidates"].push_back(OJson{{"time", 1.0 + static_cast<double>(i) * 0.01},
                                           {"score", 0.9},
                                           {"reason", "knock"},
                                           {"id", "event-" + std::to_string(i + 1)}});
    }
    return result;
  }
  // An empty path stands for the shared source video; tests of the source checks pass their own.
  static OJson body(const OJson& result, const std::string& path = "") {
    return OJson{{"source_path", path.empty() ? source_.string() : path}, {"ign", "Player1"}, {"result", result}};
  }
  // The error code overload makes a missing jobs directory count as zero: on failure the iterator
  // equals the end iterator and the loop does not run.
  static size_t job_dirs() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(work_->path() / "jobs", ec); it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  static ScratchDir* work_;
  static ServerProcess* server_;
  static fs::path source_;
};
// Static members need one definition outside the class. They hold nothing until SetUpTestSuite
// fills them.
ScratchDir* Restore::work_ = nullptr;
ServerProcess* Restore::server_ = nullptr;
fs::path Restore::source_;

}  // namespace

TEST_F(Restore, RefusedResultsLeaveNoTrace) {
  HttpClient c(server_->port());
  const std::string no_duration = "The saved analysis has no duration.";
  const std::string malformed = "The saved analysis candidates are malformed.";
  struct Case {
    std::string name;
    OJson result;
    std::string detail;
  };
  std::vector<Case> cases;
  // Zero and negative numbers are refused like values of the wrong type. The string "12.5" is not
  // converted to a number, and true does not count as 1.
  for (OJson duration : {OJson(0), OJson(-1.5), OJson("12.5"), OJson(nullptr), OJson(true)}) {
    OJson r = saved_result();
    r["duration"] = duration;
    cases.push_back({"duration " + duration.dump(), r, no_duration});
  }
  OJson missing_duration = saved_result();
  missing_duration.erase("duration");
  cases.push_back({"no duration", missing_duration, no_duration});
  OJson no_candidates = saved_result();
  no_candidates.erase("candidates");
  cases.push_back({"no candidates", no_candidates, malformed});
  // In order: not a list (twice), an entry that is no object, no id, an empty id, an id of 0, an
  // id that is a list, a time given as text, and no time. Zero is refused as an id although other
  // numbers are taken, such as the 3 in the next test.
  for (OJson bad : {OJson::object(), OJson("x"), OJson::array({1}),
                    OJson::array({OJson{{"time", 1.0}}}), OJson::array({OJson{{"id", ""}, {"time", 1.0}}}),
                    OJson::array({OJson{{"id", 0}, {"time", 1.0}}}), OJson::array({OJson{{"id", OJson::array()}, {"time", 1.0}}}),
                    OJson::array({OJson{{"id", "a"}, {"time", "1.0"}}}), OJson::array({OJson{{"id", "a"}}})}) {
    OJson r = saved_result();
    r["candidates"] = bad;
    cases.push_back({"candidates " + bad.dump(), r, malformed});
  }
  // One more than the 5000 that BoundaryCountsAndShortNames restores successfully.
  cases.push_back({"5001 candidates", saved_result(5001), "The saved analysis has too many candidates."});
  for (const auto& k : cases) {
    auto r = c.post_json("/api/highlights/restore", body(k.result));
    EXPECT_EQ(r.status, 422) << k.name;
    EXPECT_EQ(r.json()["detail"], k.detail) << k.name;
  }
  // Checked once after the loop, so it covers all the refusals above: none of them may leave a
  // directory behind.
  EXPECT_EQ(job_dirs(), 0u);
}

// Decisions, trims and frames are keyed by id: an id is one candidate or one other player's kill.
TEST_F(Restore, AnIdTwiceIsRefusedAndNamed) {
  HttpClient c(server_->port());
  // The id is JSON rather than a string so that a case can pass a number.
  const auto entry = [](const OJson& id, double time) { return OJson{{"id", id}, {"time", time}}; };
  // The fold pushes the arguments from left to right; with no arguments the result is an empty
  // list, not null.
  const auto list = [](auto... entries) {
    OJson a = OJson::array();
    (a.push_back(entries), ...);
    return a;
  };
  // The answer repeats only the first 100 of these 300 characters, so a huge id does not come back
  // whole in the message.
  const std::string long_id(300, 'x');
  struct Case {
    std::string name;
    OJson candidates, others;
    std::string named;
  } cases[] = {
      {"twice among the candidates", list(entry("event-001", 1.0), entry("event-002", 2.0), entry("event-001", 3.0)),
       list(), "event-001"},
      {"a candidate's id among the others", list(entry("event-001", 1.0), entry("event-003", 3.0)),
       list(entry("event-002", 2.0), entry("event-003", 4.0)), "event-003"},
      {"twice among the others", list(entry("event-001", 1.0)),
       list(entry("event-002", 2.0), entry("event-002", 5.0)), "event-002"},
      {"a number and its text", list(entry(3, 1.0), entry("3", 2.0)), list(), "3"},
      {"a long id, named by its start", list(entry(long_id, 1.0)), list(entry(long_id, 2.0)),
       std::string(100, 'x')},
  };
  // Each case replaces both lists, so the ids under test are the only ones in the document. The
  // case with 3 and "3" shows that ids are compared as text.
  for (const auto& k : cases) {
    OJson r = saved_result();
    r["candidates"] = k.candidates;
    r["others"] = k.others;
    auto answer = c.post_json("/api/highlights/restore", body(r));
    EXPECT_EQ(answer.status, 422) << k.name;
    EXPECT_EQ(answer.json()["detail"], "Candidate id " + k.named + " appears twice.") << k.name;
  }
  EXPECT_EQ(job_dirs(), 0u);

  // Unique ids pass, and a moment added by hand takes an id no other player's kill holds.
  OJson r = saved_result();
  // The others already hold manual-001. Numbering that looked at the candidates alone would hand
  // out manual-001 again; counting both lists gives manual-002.
  r["candidates"] = OJson::array({entry("event-001", 1.0)});
  r["others"] = OJson::array({entry("event-002", 2.0), entry("manual-001", 3.0)});
  auto ok = c.post_json("/api/highlights/restore", body(r));
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string id = ok.json()["job_id"];
  auto moment = c.post_json("/api/highlights/" + id + "/moments", OJson{{"time", 4.0}});
  ASSERT_EQ(moment.status, 200) << moment.body;
  EXPECT_EQ(moment.json()["id"], "manual-002");
  // Leaves the shared work root empty for the tests that count job directories.
  c.del("/api/highlights/" + id);
}

// Each source trips a single check or shows which of two comes first, so the expected answers fix
// the order of the checks as well as their wording.
TEST_F(Restore, SourceChecksInOrder) {
  HttpClient c(server_->port());
  ScratchDir dir;
  // A directory with an allowed extension: it must be refused for its type, not let through for
  // its name.
  fs::create_directories(dir / "folder.mp4");
  write_text(dir / "notes.txt", "hello");
  write_text(dir / "empty.mp4", "");
  write_small_video(dir / "real.mkv");
  write_text(dir / "text.mp4", "a text file named like a video");
  write_text(dir / "random.mkv", std::string(4096, '\x1a'));
  // The link has an allowed extension but its target does not, and the expected 415 shows that the
  // target's name is the one judged.
  fs::create_symlink(dir / "notes.txt", dir / "link.mp4");
  // Two links that point at each other can never be resolved. The expected answer is the same 404
  // as for a missing file, not a server error.
  fs::create_symlink(dir / "loop-a.mp4", dir / "loop-b.mp4");
  fs::create_symlink(dir / "loop-b.mp4", dir / "loop-a.mp4");
  fs::create_symlink(dir / "real.mkv", dir / "good-link.avi");
  // Opening a pipe for reading blocks until something writes to it, so the type has to be refused
  // without a blocking open.
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  // The expected order is absolute path, existence, regular file, extension, size, then readable
  // video. /dev/null shows part of it: it has no allowed extension either, yet the answer is that
  // it is not a file.
  struct Case {
    std::string path;
    int status;
    std::string detail;
  } cases[] = {
      {"relative/clip.mp4", 422, "The gameplay path must be absolute."},
      {(dir / "missing.mp4").string(), 404, "The selected gameplay file no longer exists."},
      {(dir / "loop-a.mp4").string(), 404, "The selected gameplay file no longer exists."},
      {(dir / "notes.txt").string() + std::string(1, '\0') + ".mp4", 404, "The selected gameplay file no longer exists."},
      {(dir / "folder.mp4").string(), 422, "The selected gameplay source is not a file."},
      {(dir / "pipe.mp4").string(), 422, "The selected gameplay source is not a file."},
      {"/dev/null", 422, "The selected gameplay source is not a file."},
      {(dir / "notes.txt").string(), 415, "Select an MP4, MOV, MKV, WebM, AVI, or M4V gameplay video."},
      {(dir / "link.mp4").string(), 415, "Select an MP4, MOV, MKV, WebM, AVI, or M4V gameplay video."},
      {(dir / "empty.mp4").string(), 422, "The selected gameplay video is empty."},
      {(dir / "text.mp4").string(), 422, "The selected file holds no video that can be read."},
      {(dir / "random.mkv").string(), 422, "The selected file holds no video that can be read."},
  };
  // The path with a NUL byte would end at notes.txt if it were cut there as a C string, and that
  // file exists. The expected 404 shows that it is not cut.
  for (const auto& k : cases) {
    auto r = c.post_json("/api/highlights/restore", body(saved_result(), k.path));
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.json()["detail"], k.detail) << k.path;
  }
  EXPECT_EQ(job_dirs(), 0u);
  // A link to an allowed video resolves to its target, whose name the job carries.
  auto ok = c.post_json("/api/highlights/restore", body(saved_result(), (dir / "good-link.avi").string()));
  ASSERT_EQ(ok.status, 200);
  auto view = c.get("/api/highlights/" + ok.json()["job_id"].get<std::string>()).json();
  EXPECT_EQ(view["filename"], "real.mkv");
  c.del("/api/highlights/" + ok.json()["job_id"].get<std::string>());
}

TEST_F(Restore, RestoredJobKeepsEveryKeyAndWritesTheFile) {
  HttpClient c(server_->port());
  OJson result = saved_result(2);
  // The inner keys are out of alphabetical order and the value is a Greek capital omega in UTF-8,
  // so both key order and non-ASCII text are tested on the way through.
  result["zeta_extra"] = OJson{{"b", 1}, {"a", "\xCE\xA9"}};
  // A whole number written as a float has to come back as 12.0, not 12.
  result["candidates"][0]["custom"] = 12.0;
  OJson request = body(result);
  // The surrounding spaces must be gone from the stored name, while the omega stays.
  request["ign"] = "  \xCE\xA9x  ";
  auto r = c.post_json("/api/highlights/restore", request);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json()["job_id"];
  // The id is 32 lowercase hex digits without dashes; the 4 at index 12 is the version digit of a
  // random UUID.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');

  auto view = c.get("/api/highlights/" + id).json();
  EXPECT_EQ(view["status"], "done");
  EXPECT_EQ(view["progress"], 1.0);
  EXPECT_EQ(view["phase"], "Restored from the last review");
  EXPECT_EQ(view["ign"], "\xCE\xA9x");
  EXPECT_EQ(view["filename"], "my clip.mp4");
  EXPECT_EQ(view["result"], result);
  EXPECT_EQ(view["result"].dump(), result.dump()) << "key order must survive";
  // The view offers neither a render that was not started nor the full source path; only the file
  // name is shown.
  EXPECT_FALSE(view.contains("render"));
  EXPECT_FALSE(view.contains("source_path"));
  ASSERT_EQ(view["logs"].size(), 1u);
  // Skips the first ten characters of the log line, which this test does not check.
  EXPECT_EQ(view["logs"][0].get<std::string>().substr(10),
            "Restored the saved review of my clip.mp4; no rescan was needed.");

  std::string file = read_text(work_->path() / "jobs" / id / "analysis.json");
  EXPECT_EQ(file.rfind("{\n  \"filename\": \"my clip.mp4\",\n  \"ign\": \"\\u03a9x\",\n  \"result\": {\n    \"duration\": 20.0,", 0), 0u)
      << file.substr(0, 200);
  EXPECT_NE(file.find("\"zeta_extra\": {\n      \"b\": 1,\n      \"a\": \"\\u03a9\"\n    }"), std::string::npos);
  EXPECT_NE(file.back(), '\n');
  // Parsing undoes the indentation and the escapes, so the dump must equal what was sent.
  EXPECT_EQ(OJson::parse(file)["result"].dump(), result.dump());

  auto deleted = c.del("/api/highlights/" + id);
  EXPECT_EQ(deleted.json(), OJson::parse(R"({"status":"deleted"})"));
  // The job's directory goes with the job, but the source video stays. A second delete then
  // answers 404, as the id is no longer known.
  EXPECT_FALSE(fs::exists(work_->path() / "jobs" / id));
  EXPECT_TRUE(fs::exists(source_)) << "a source named by path is never touched";
  EXPECT_EQ(c.del("/api/highlights/" + id).status, 404);
  EXPECT_EQ(c.get("/api/highlights/" + id).status, 404);
}

// A restart takes back at most 5000 candidates and others together: a moment added past that
// would lose the whole job at the next start.
TEST_F(Restore, AMomentBeyondTheBoundCountsOthersToo) {
  HttpClient c(server_->port());
  // 4000 candidates and 1000 others make exactly 5000, which the restore accepts. The added moment
  // would be number 5001, although the candidates alone are far below the bound.
  OJson result = saved_result(4000);
  result["others"] = OJson::array();
  for (size_t i = 0; i < 1000; ++i) {
    result["others"].push_back(OJson{{"time", 2.0}, {"score", 0.9}, {"reason", "knock"},
                                     {"id", "other-" + std::to_string(i + 1)}});
  }
  auto restored = c.post_json("/api/highlights/restore", body(result));
  ASSERT_EQ(restored.status, 200) << restored.body;
  const std::string id = restored.json()["job_id"];
  auto added = c.post_json("/api/highlights/" + id + "/moments", OJson{{"time", 3.0}});
  EXPECT_EQ(added.status, 422) << added.body;
  EXPECT_EQ(added.json()["detail"], "The analysis has too many candidates.");
  c.del("/api/highlights/" + id);
}

// Tests the accepted side of the limits: exactly 5000 candidates and none at all, the latter kept
// as an empty list.
TEST_F(Restore, BoundaryCountsAndShortNames) {
  HttpClient c(server_->port());
  auto many = c.post_json("/api/highlights/restore", body(saved_result(5000)));
  ASSERT_EQ(many.status, 200);
  auto empty = c.post_json("/api/highlights/restore", body(saved_result(0)));
  ASSERT_EQ(empty.status, 200);
  auto view = c.get("/api/highlights/" + empty.json()["job_id"].get<std::string>()).json();
  EXPECT_EQ(view["result"]["candidates"], OJson::array());

  OJson spaced = body(saved_result());
  // The length is checked before trimming: " ab " has four characters, passes and is stored as
  // "ab", while "ab" itself is refused below. At the other end 65 characters are too many.
  spaced["ign"] = " ab ";
  auto ok = c.post_json("/api/highlights/restore", spaced);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(c.get("/api/highlights/" + ok.json()["job_id"].get<std::string>()).json()["ign"], "ab");
  spaced["ign"] = "ab";
  EXPECT_EQ(c.post_json("/api/highlights/restore", spaced).status, 422);
  spaced["ign"] = std::string(65, 'x');
  EXPECT_EQ(c.post_json("/api/highlights/restore", spaced).status, 422);
  // A valid name again, so the refusal can only come from the result being a list.
  spaced["ign"] = "abc";
  spaced["result"] = OJson::array();
  EXPECT_EQ(c.post_json("/api/highlights/restore", spaced).status, 422);
  // Only the three accepted restores created jobs; the refused ones have no id to delete.
  for (const auto& r : {many, empty, ok}) c.del("/api/highlights/" + r.json()["job_id"].get<std::string>());
}

TEST_F(Restore, AFileNameThatIsNotUtf8StaysReadable) {
  HttpClient c(server_->port());
  ScratchDir dir;
  // The bytes ff and fe can never occur in valid UTF-8, but a Linux file name may hold them.
  write_small_video(dir / "bad\xff\xfe name.mp4");
  // A JSON request cannot carry those bytes, so the request names an ASCII link, and the server
  // meets the real name when it resolves it.
  fs::create_symlink(dir / "bad\xff\xfe name.mp4", dir / "link.mp4");
  auto r = c.post_json("/api/highlights/restore", body(saved_result(), (dir / "link.mp4").string()));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = r.json()["job_id"];
  auto status = c.get("/api/highlights/" + id);
  ASSERT_EQ(status.status, 200);
  auto view = status.json();
  // Each invalid byte becomes one replacement character, U+FFFD, which is EF BF BD in UTF-8. Two
  // bad bytes therefore give two of them, and the rest of the name is kept.
  EXPECT_EQ(view["filename"], "bad\xEF\xBF\xBD\xEF\xBF\xBD name.mp4");
  std::string file = read_text(work_->path() / "jobs" / id / "analysis.json");
  EXPECT_NE(file.find("\"filename\": \"bad\\ufffd\\ufffd name.mp4\""), std::string::npos) << file.substr(0, 80);
  c.del("/api/highlights/" + id);
}

TEST_F(Restore, DeleteWhileTheDirectoryIsAlreadyGone) {
  HttpClient c(server_->port());
  auto r = c.post_json("/api/highlights/restore", body(saved_result()));
  std::string id = r.json()["job_id"];
  // Removed behind the server's back: deleting the job must still succeed when there is nothing
  // left on disk.
  fs::remove_all(work_->path() / "jobs" / id);
  EXPECT_EQ(c.del("/api/highlights/" + id).json()["status"], "deleted");
}

// A review is kept only for a finished job: a restart keeps nothing of one that failed.
TEST_F(Restore, AReviewOfAJobThatDidNotFinishIsRefused) {
  HttpClient c(server_->port());
  const fs::path text = work_->path() / "media" / "notes.mp4";
  // The extension is allowed but the content is not a video, so the analysis starts, hands out a
  // job id and then ends in an error.
  write_text(text, "not a video");
  const std::string failed =
      c.post_json("/api/highlights/analyze-path", OJson{{"source_path", text.string()}, {"ign", "Player1"}})
          .json()["job_id"];
  // The analysis runs in the background, so its state is polled. The assertion is fatal because
  // the checks below mean nothing until the job has failed.
  ASSERT_TRUE(eventually([&] { return c.get("/api/highlights/" + failed).json()["status"] == "error"; }));
  const std::string done = c.post_json("/api/highlights/restore", body(saved_result())).json()["job_id"];
  // Revision 0 is what a review that was never saved reports, and event-1 is the id saved_result()
  // gives its only candidate.
  const OJson save = {{"revision", 0}, {"review", {{"decisions", {{"event-1", "keep"}}}}}};

  auto refused = c.request("PUT", "/api/highlights/" + failed + "/review", save.dump(),
                           {{"Content-Type", "application/json"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["detail"], "Analysis must finish before its review is saved.");
  // The refused save must not have advanced the revision.
  EXPECT_EQ(c.get("/api/highlights/" + failed + "/review").json()["revision"], 0);
  // The same body is accepted for the finished job, so the 409 above came from the job's state and
  // not from the request.
  auto saved = c.request("PUT", "/api/highlights/" + done + "/review", save.dump(), {{"Content-Type", "application/json"}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  c.del("/api/highlights/" + failed);
  c.del("/api/highlights/" + done);
}

// A restore's body is bounded (16 MiB): a larger one is refused before it is parsed, a large one
// within the bound is kept as sent.
TEST_F(Restore, TheBodyIsBounded) {
  HttpClient c(server_->port());
  OJson big = saved_result();
  // 12 MiB in a single string, well inside the bound; it must come back at its full length.
  big["notes"] = std::string(12 * 1024 * 1024, 'n');
  auto kept = c.post_json("/api/highlights/restore", body(big));
  ASSERT_EQ(kept.status, 200) << kept.body.substr(0, 200);
  const std::string id = kept.json()["job_id"];
  EXPECT_EQ(c.get("/api/highlights/" + id).json()["result"]["notes"].get<std::string>().size(), 12u * 1024 * 1024);
  OJson too_big = saved_result();
  // 17 MiB, so the body exceeds the bound through this string alone.
  too_big["notes"] = std::string(17 * 1024 * 1024, 'n');
  // Answered before the body is read: the client hears it while still sending.
  const std::string text = body(too_big).dump();
  // The request is written by hand so that its Content-Length announces the full size up front and
  // the raw answer can be inspected, status line included.
  const std::string raw = c.raw("POST /api/highlights/restore HTTP/1.1\r\nHost: " + c.host() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                                "\r\n\r\n" + text);
  EXPECT_EQ(raw.rfind("HTTP/1.1 413 ", 0), 0u) << raw.substr(0, 200);
  EXPECT_NE(raw.find("The request body is too large."), std::string::npos) << raw.substr(0, 300);
  c.del("/api/highlights/" + id);
}
