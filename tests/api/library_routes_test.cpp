// The review page's routes over real HTTP: the list of jobs, the source with byte ranges, moments
// added by hand, cancelling a render, jobs taken back after a restart, the page's files and the
// signed links that stand in for the token on media requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>
#include <thread>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/subprocess.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;

namespace {

// Runs the service as a separate process for each test and talks to it over HTTP, so what a test
// sees is what a client would see. The suite shares one generated 12 s video, while each test gets
// its own work directory and so begins with no jobs. Most tests call restore() for a finished job
// without an analysis, then use its routes or look into its directory under root(). Calling
// start() again replaces the process over the same directory, which is how a restart is played;
// the new process needs a new HttpClient, since the port is read from server_.
class Library : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because encoding the video for each test would repeat the same
  // work. Tests that need to remove or change a source therefore work on a copy of it.
  static void SetUpTestSuite() {
    media_ = new ScratchDir("trovik-library-media");
    // The space in the name is deliberate input: the job list and the status have to report "match
    // one.mp4" unchanged.
    video_ = media_->path() / "match one.mp4";
    // Twelve seconds at 30 frames a second, with a key frame at least every 30 frames. The length
    // matches the duration in result(), so its moments at 2.0 and 9.0 lie inside the real video.
    auto r = trovik::core::Subprocess::run(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30:duration=12",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-y", video_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() { delete media_; }

  void SetUp() override {
    work_ = std::make_unique<ScratchDir>("trovik-library");
    start();
  }
  // Starts the service, or restarts it when one is running. The work root stays the same between
  // calls, so whatever the earlier process stored is there for the next one.
  void start(const std::map<std::string, std::string>& extra = {}) {
    // The old process has to go first. Assigning the new one straight to server_ would construct
    // it before the old one was destroyed, and two services would share the work root for a
    // moment.
    server_.reset();
    std::map<std::string, std::string> env{{"TROVIK_WORK_ROOT", root().string()}};
    // A map insert keeps the keys already present, so extra can add variables such as the token
    // but cannot change the work root.
    env.insert(extra.begin(), extra.end());
    server_ = std::make_unique<ServerProcess>(env, std::vector<std::string>{"TROVIK_LOCAL_API_TOKEN"});
  }
  // A subdirectory of the scratch directory, so a test can put its own files, such as the
  // generated tone, beside the jobs rather than among them.
  fs::path root() const { return work_->path() / "jobs"; }
  // The smallest analysis result the tests need: two moments with different scores, far enough
  // apart to be separate clips, and a key named "extra" that must come through later rewrites of
  // the file.
  static OJson result(double duration = 12.0) {
    return OJson{{"duration", duration},
                 {"candidates", OJson::array({OJson{{"time", 2.0}, {"score", 0.9}, {"id", "event-001"}},
                                              OJson{{"time", 9.0}, {"score", 0.7}, {"id", "event-002"}}})},
                 {"extra", "kept"}};
  }
  // Makes a finished job from a ready result and returns its id. It uses EXPECT because the ASSERT
  // macros return without a value, which a function returning a string does not allow.
  std::string restore(HttpClient& c, const fs::path& source = video_) {
    auto r = c.post_json("/api/highlights/restore",
                         OJson{{"source_path", source.string()}, {"ign", "Player1"}, {"result", result()}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["job_id"];
  }

  // A plain pointer, since the directory is made in SetUpTestSuite and has to be deleted in
  // TearDownTestSuite instead of at the end of the program.
  static ScratchDir* media_;
  static fs::path video_;
  // Declared before server_, so it is destroyed after it: the service has ended by the time its
  // work directory's owner goes away.
  std::unique_ptr<ScratchDir> work_;
  std::unique_ptr<ServerProcess> server_;
};
ScratchDir* Library::media_ = nullptr;
fs::path Library::video_;

}  // namespace

TEST_F(Library, ListsJobsNewestFirst) {
  HttpClient c(server_->port());
  auto empty = c.get("/api/highlights");
  ASSERT_EQ(empty.status, 200);
  // Comparing the whole document pins the empty case down to an empty array, not null or a missing
  // key.
  EXPECT_EQ(empty.json(), OJson::parse(R"({"jobs": []})"));
  std::string first = restore(c);
  // The same video restored twice gives two jobs, each with its own id, so equal creation data
  // cannot merge them.
  std::string second = restore(c);
  auto list = c.get("/api/highlights").json()["jobs"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["job_id"], second);
  EXPECT_EQ(list[1]["job_id"], first);
  // The vector comparison covers the order of the keys as well as their names, so adding, dropping
  // or moving a field in a list entry fails here.
  std::vector<std::string> keys;
  for (auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "status", "filename", "created_at", "candidate_count", "moment_count", "montage_count", "duration", "thumbnail_candidate"}));
  EXPECT_EQ(list[0]["status"], "done");
  EXPECT_EQ(list[0]["filename"], "match one.mp4");
  EXPECT_EQ(list[0]["candidate_count"], 2);
  EXPECT_EQ(list[0]["duration"], 12.0);
  EXPECT_EQ(list[0]["thumbnail_candidate"], "event-001");  // the earliest moment
  // The address exists for GET, so another method gets 405 rather than 404. There is no way to
  // delete all jobs at once through it.
  EXPECT_EQ(c.del("/api/highlights").status, 405);
}

// The list counts what the review shows: a fight (candidates sharing a group) is one moment,
// moments added by hand and other players' kills kept anyway count once they are among the
// candidates, and the count holds across changes and a restart.
TEST_F(Library, TheListCountsTheMomentsTheReviewShows) {
  HttpClient c(server_->port());
  // Four candidates make three moments: event-001 and event-002 share fight-001 and count once,
  // event-003 has a null group and counts by itself, and fight-002 has a single member. The entry
  // under "others" is not counted yet.
  OJson saved{{"duration", 12.0},
              {"candidates", OJson::array({OJson{{"id", "event-001"}, {"time", 2.0}, {"group", "fight-001"}},
                                           OJson{{"id", "event-002"}, {"time", 3.0}, {"group", "fight-001"}},
                                           OJson{{"id", "event-003"}, {"time", 6.0}, {"group", nullptr}},
                                           OJson{{"id", "event-004"}, {"time", 8.0}, {"group", "fight-002"}}})},
              {"others", OJson::array({OJson{{"id", "other-001"}, {"time", 10.0}}})}};
  auto r = c.post_json("/api/highlights/restore", OJson{{"source_path", video_.string()}, {"ign", "Player1"}, {"result", saved}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json()["job_id"];
  // Finds this job's entry through the client it is given, so it serves before and after the
  // restart. A job missing from the list yields a null value, and the comparison then fails with a
  // readable message.
  auto entry = [&](HttpClient& client) {
    const OJson list = client.get("/api/highlights").json();
    for (const auto& j : list["jobs"])
      if (j["job_id"] == id) return j;
    return OJson();
  };
  EXPECT_EQ(entry(c)["candidate_count"], 4);
  EXPECT_EQ(entry(c)["moment_count"], 3);
  // A moment added by hand belongs to no fight, so the count goes from 3 to 4.
  ASSERT_EQ(c.post_json("/api/highlights/" + id + "/moments", OJson{{"time", 11.0}}).status, 200);
  EXPECT_EQ(entry(c)["moment_count"], 4);
  // Keeping another player's kill puts it among the candidates, which takes the count from 4 to 5.
  auto kept = c.post_json("/api/highlights/" + id + "/others/other-001/keep", OJson::object());
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(entry(c)["moment_count"], 5);
  start();
  HttpClient again(server_->port());
  EXPECT_EQ(entry(again)["moment_count"], 5) << "taken back after a restart";
}

// Fetches the whole source once as a baseline, then asks for it under different Range headers and
// compares each part with the same bytes read from disk.
TEST_F(Library, SourceAnswersByteRanges) {
  HttpClient c(server_->port());
  std::string id = restore(c);
  const auto size = fs::file_size(video_);
  std::string bytes = read_text(video_);
  auto whole = c.get("/api/highlights/" + id + "/source");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-type"), "video/mp4");

  // Both ends are inclusive offsets. "bytes=-10" means the last ten bytes, so it runs from size -
  // 10 to size - 1, and an end past the file is cut back to size - 1. A start equal to the size is
  // already one past the last byte, and a suffix of zero bytes selects nothing, so both get 416.
  struct Case {
    std::string range;
    int status;
    std::uint64_t first, last;  // of a 206
  } cases[] = {
      {"bytes=0-99", 206, 0, 99},
      {"bytes=100-", 206, 100, size - 1},
      {"bytes=-10", 206, size - 10, size - 1},
      {"bytes=10-999999999", 206, 10, size - 1},
      {"bytes=" + std::to_string(size) + "-", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      {"bytes=5-2", 200, 0, 0},        // malformed: the whole file
      {"bytes=0-1,5-6", 200, 0, 0},    // several ranges: the whole file
      {"items=0-1", 200, 0, 0},
  };
  for (const auto& k : cases) {
    auto r = c.get("/api/highlights/" + id + "/source", {{"Range", k.range}});
    ASSERT_EQ(r.status, k.status) << k.range;
    if (k.status == 206) {
      // The end offset is part of the range, hence the + 1: "bytes=0-99" is 100 bytes.
      EXPECT_EQ(r.body, bytes.substr(k.first, k.last - k.first + 1)) << k.range;
      EXPECT_EQ(r.header("content-range"),
                "bytes " + std::to_string(k.first) + "-" + std::to_string(k.last) + "/" + std::to_string(size))
          << k.range;
    } else if (k.status == 416) {
      // With 416 there is no range to name, so the header has a star in its place and still tells
      // the client the real size.
      EXPECT_EQ(r.header("content-range"), "bytes */" + std::to_string(size)) << k.range;
      EXPECT_TRUE(r.json().contains("detail"));
    } else {
      // A Range header that is malformed, has several parts or uses another unit is ignored, and
      // the answer is an ordinary 200 with the full length.
      EXPECT_EQ(r.body.size(), size) << k.range;
    }
  }
  // The id has the length of a real one but belongs to no job, so the answer is the service's own
  // message about an unknown job.
  EXPECT_EQ(c.get("/api/highlights/" + std::string(32, 'a') + "/source").json()["detail"], "Highlight job not found.");
}

TEST_F(Library, SourceThatIsGoneOrNotAFileIsRefused) {
  // A copy, because the test removes the source and the shared video is needed by the other tests.
  fs::path copy = media_->path() / "copy.mp4";
  fs::copy_file(video_, copy, fs::copy_options::overwrite_existing);
  HttpClient c(server_->port());
  std::string id = restore(c, copy);
  // Removed only after the restore, so the job exists and is finished while its source is missing.
  // That is 410, unlike the 404 for an unknown job.
  fs::remove(copy);
  auto gone = c.get("/api/highlights/" + id + "/source");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.json()["detail"], "The source video is no longer available.");
  // A FIFO in its place is refused at once instead of blocking the service.
  ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits until something opens it for writing, and nothing
  // here ever does. The health request that follows shows that the service still answers.
  EXPECT_EQ(c.get("/api/highlights/" + id + "/source").status, 410);
  EXPECT_EQ(c.get("/health").status, 200);
  // The media directory outlives this test, so the FIFO must not stay in it.
  fs::remove(copy);
}

// A job serves, shows and renders only the file it was made from: a path that now names another
// file (a link to a secret, another video, the same file rewritten) is refused everywhere, and
// the original put back is served again.
TEST_F(Library, ASourceReplacedAfterItsJobWasMadeIsNeverUsed) {
  fs::path source = media_->path() / "b.mp4";
  fs::path kept = media_->path() / "b.kept";
  fs::path other = media_->path() / "other.mp4";
  fs::copy_file(video_, source, fs::copy_options::overwrite_existing);
  fs::path secret = media_->path() / "secret.txt";
  // The text is easy to recognise, so a response body can be searched for it.
  write_text(secret, "root:$6$not-for-the-browser");
  HttpClient c(server_->port());
  std::string id = restore(c, source);
  const std::string api = "/api/highlights/" + id;
  ASSERT_EQ(c.get(api + "/source").status, 200);
  // Renaming moves the original file itself, not a copy of it. Putting it back at the end
  // therefore restores the very file the job was made from.
  fs::rename(source, kept);

  const OJson montage = {{"clips", OJson::array({OJson{{"id", "event-001"}, {"start", 0.0}, {"end", 5.0}}})}};
  auto replace = [&](const std::string& how) {
    fs::remove(source);
    if (how == "link to a secret") fs::create_symlink(secret, source);
    if (how == "another video") {
      fs::copy_file(video_, other, fs::copy_options::overwrite_existing);
      fs::rename(other, source);
    }
    if (how == "rewritten in place") {
      fs::copy_file(kept, source);
      std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
      // Overwrites the last byte and leaves the length unchanged, so the size gives no hint of the
      // rewrite.
      f.seekp(-1, std::ios::end);
      f.put('\0');
    }
  };
  for (std::string how : {"link to a secret", "another video", "rewritten in place"}) {
    replace(how);
    auto served = c.get(api + "/source");
    EXPECT_EQ(served.status, 410) << how;
    // The status alone would not show a leak, so the body of the refusal is searched for the
    // secret's text as well.
    EXPECT_EQ(served.body.find("not-for-the-browser"), std::string::npos) << how;
    EXPECT_EQ(c.get(api + "/frame/event-002").status, 410) << how;
    // The request itself is accepted. The replaced source shows up when the render runs, so the
    // refusal has to be read from the render's state below.
    ASSERT_EQ(c.post_json(api + "/montage", montage).status, 200) << how;
    OJson render;
    // Waits for a final state, at most 600 pauses of 50 ms, about 30 s plus the requests. "queued"
    // has to be waited out too, or a render that has not begun would be taken for a finished one.
    for (int i = 0; i < 600; ++i) {
      render = c.get(api + "/montage").json();
      if (render["status"] != "processing" && render["status"] != "queued") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(render["status"], "error") << how;
    EXPECT_EQ(render["error"], "The source video is no longer available.") << how;
    // A montage that failed leaves no directory of its own behind.
    std::error_code ec;
    // Either the directory was never made or it is empty. The form with an error code does not
    // throw if the directory disappears between the two calls, and it answers false on an error,
    // so the check fails instead of passing by accident.
    EXPECT_TRUE(!fs::exists(root() / id / "montage") || fs::is_empty(root() / id / "montage", ec)) << how;
  }
  // Once the original file is back under its old name, the same job works again, so the refusals
  // above did not mark it as broken for good.
  fs::remove(source);
  fs::rename(kept, source);
  EXPECT_EQ(c.get(api + "/source").status, 200);
  EXPECT_EQ(c.get(api + "/frame/event-001").status, 200);
}

// Two tabs save one review: the second save based on the first's revision is refused with the
// current review and changes nothing; the review outlives a restart and goes with its job.
TEST_F(Library, ReviewsAreKeptByTheServiceWithRevisions) {
  HttpClient c(server_->port());
  std::string id = restore(c);
  const std::string review = "/api/highlights/" + id + "/review";
  auto empty = c.get(review);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // A job has a review from the start: revision 0 with an empty object. A client can therefore
  // save without a special case for the first time.
  EXPECT_EQ(empty.json()["revision"], 0);
  EXPECT_EQ(empty.json()["review"], OJson::object());

  // One entry for each part of a review the service checks, plus "page", a key it does not
  // interpret and has to return as it came.
  const OJson first = {{"decisions", {{"event-001", "keep"}, {"event-002", "reject"}}},
                       {"trims", {{"event-001", {0.5, 4.0}}}},
                       {"montage", {{"aspect", "9:16"}}},
                       {"page", "kept as sent"}};
  // Each save names the revision it was based on. Here 0 matches what is stored, so the review is
  // replaced and the revision becomes 1.
  auto saved = c.request("PUT", review, OJson{{"revision", 0}, {"review", first}}.dump(),
                         {{"Content-Type", "application/json"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["revision"], 1);
  EXPECT_EQ(saved.json()["review"], first);

  // The other tab still holds revision 0.
  const OJson stale = {{"decisions", {{"event-002", "keep"}}}};
  // Based on revision 0 while 1 is stored, so it is refused with 409. The answer carries the
  // current review, which lets the page go on without asking again.
  auto conflict = c.request("PUT", review, OJson{{"revision", 0}, {"review", stale}}.dump(),
                            {{"Content-Type", "application/json"}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.json()["detail"], "The review was changed elsewhere; here is the current one.");
  EXPECT_EQ(conflict.json()["current"]["revision"], 1);
  EXPECT_EQ(conflict.json()["current"]["review"], first);
  // Read again through the normal route to show that the refused save did not write anything.
  EXPECT_EQ(c.get(review).json()["review"], first);

  // Apart from the entry with -1, each body names the current revision 1, so the refusal comes
  // from its content and not from a conflict. The cases are an unknown decision, a trim that ends
  // before it starts, a trim with one number, "added" as a string, a negative revision, a review
  // that is an array, and finally a body past the size limit, which gets 413 instead of 422.
  struct Bad {
    std::string body;
    int status;
  } bad[] = {
      {R"({"revision": 1, "review": {"decisions": {"event-001": "maybe"}}})", 422},
      {R"({"revision": 1, "review": {"trims": {"event-001": [4.0, 1.0]}}})", 422},
      {R"({"revision": 1, "review": {"trims": {"event-001": [1.0]}}})", 422},
      {R"({"revision": 1, "review": {"added": "no"}})", 422},
      {R"({"revision": -1, "review": {}})", 422},
      {R"({"revision": 1, "review": []})", 422},
      {R"({"revision": 1, "review": {"page": ")" + std::string(2 * 1024 * 1024, 'x') + R"("}})", 413},
  };
  for (const auto& b : bad) {
    auto r = c.request("PUT", review, b.body, {{"Content-Type", "application/json"}});
    // The last body is more than 2 MiB long, so a failure prints just its first 120 characters.
    EXPECT_EQ(r.status, b.status) << b.body.substr(0, 120);
  }
  // Still 1 after all the refused bodies: a save that fails validation does not use up a revision.
  EXPECT_EQ(c.get(review).json()["revision"], 1);

  start();
  HttpClient again(server_->port());
  auto kept = again.get(review);
  ASSERT_EQ(kept.status, 200);
  EXPECT_EQ(kept.json()["revision"], 1);
  EXPECT_EQ(kept.json()["review"], first);
  // Deleting the job takes its review along: the route answers 404 afterwards, and the job's
  // directory is gone from disk.
  EXPECT_EQ(again.del("/api/highlights/" + id).status, 200);
  EXPECT_EQ(again.get(review).status, 404);
  EXPECT_FALSE(fs::exists(root() / id));
}

TEST_F(Library, MomentAddedByHandIsStoredAndServedLikeTheOthers) {
  HttpClient c(server_->port());
  std::string id = restore(c);
  const std::string base = "/api/highlights/" + id;
  // Three decimals go in and two are kept, so 5.556 is stored as 5.56.
  auto added = c.post_json(base + "/moments", OJson{{"time", 5.556}});
  ASSERT_EQ(added.status, 200) << added.body;
  OJson candidate = added.json();
  EXPECT_EQ(candidate["id"], "manual-001");
  EXPECT_EQ(candidate["reason"], "manual");
  EXPECT_DOUBLE_EQ(candidate["time"].get<double>(), 5.56);
  // Ids are numbered in the order of adding, not by time: this moment at 1.0 comes before the
  // first one in the video and is still manual-002.
  EXPECT_EQ(c.post_json(base + "/moments", OJson{{"time", 1.0}}).json()["id"], "manual-002");

  // In time order, in the status view and in analysis.json (written again, other keys kept).
  auto ids = [](const OJson& result) {
    std::vector<std::string> out;
    for (const auto& x : result["candidates"]) out.push_back(x["id"]);
    return out;
  };
  // The order by time: 1.0, 2.0, 5.56 and 9.0.
  std::vector<std::string> expected{"manual-002", "event-001", "manual-001", "event-002"};
  OJson status = c.get(base).json();
  EXPECT_EQ(ids(status["result"]), expected);
  // Read from disk and not through the service, because this file is what a restarted service has
  // to work from.
  OJson file = OJson::parse(read_text(root() / id / "analysis.json"));
  EXPECT_EQ(ids(file["result"]), expected);
  EXPECT_EQ(file["result"]["extra"], "kept");
  // The stored path is the canonical one, with links resolved, whatever form the request used.
  EXPECT_EQ(file["source_path"], fs::canonical(video_).string());

  // A moment added by hand has frames like a detected one. The offset is relative to the moment
  // and may be negative, so this asks for a frame near 4.56 s.
  auto frame = c.get(base + "/frame/manual-001?offset=-1");
  ASSERT_EQ(frame.status, 200) << frame.body;
  EXPECT_EQ(frame.header("content-type"), "image/jpeg");

  // The recorded duration is 12.0, so 12.5 is refused with a message of its own. A negative or
  // missing time fails the general validation, whose detail is a list, and an unknown job is 404.
  struct Refusal {
    std::string target;
    OJson body;
    int status;
    std::string detail;  // empty: a validation list
  } refusals[] = {
      {base + "/moments", OJson{{"time", 12.5}}, 422, "The moment lies past the end of the video."},
      {base + "/moments", OJson{{"time", -1}}, 422, ""},
      {base + "/moments", OJson{{"when", 3}}, 422, ""},
      {"/api/highlights/" + std::string(32, 'b') + "/moments", OJson{{"time", 1}}, 404, "Highlight job not found."},
  };
  for (const auto& k : refusals) {
    auto r = c.post_json(k.target, k.body);
    ASSERT_EQ(r.status, k.status) << k.body.dump();
    if (k.detail.empty()) EXPECT_TRUE(r.json()["detail"].is_array()) << r.body;
    else EXPECT_EQ(r.json()["detail"], k.detail);
  }
  // The refused requests left the candidates as they were.
  EXPECT_EQ(ids(c.get(base).json()["result"]), expected);
}

TEST_F(Library, RenderCancelNeedsARunningRender) {
  HttpClient c(server_->port());
  std::string id = restore(c);
  // Before any render has been started there is nothing to cancel, which is 404. Once there has
  // been one, a cancel that comes too late is 409, as the end of the test checks.
  auto none = c.del("/api/highlights/" + id + "/montage");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["detail"], "Montage render has not been started.");
  auto start = c.post_json("/api/highlights/" + id + "/montage",
                           OJson{{"clips", OJson::array({OJson{{"id", "event-001"}, {"start", 0.0}, {"end", 5.0}}})},
                                 {"settings", OJson{{"aspect", "9:16"}}}});
  ASSERT_EQ(start.status, 200) << start.body;
  auto cancel = c.del("/api/highlights/" + id + "/montage");
  // The render runs while the test goes on, so it can end before the DELETE arrives. Both outcomes
  // are valid: 200 must lead to "cancelled", and otherwise the answer must be 409.
  if (cancel.status == 200) {
    EXPECT_EQ(cancel.json()["status"], "cancelling");
    ASSERT_TRUE(eventually([&] { return c.get("/api/highlights/" + id + "/montage").json()["status"] != "processing"; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(c.get("/api/highlights/" + id + "/montage").json()["status"], "cancelled");
  } else {
    EXPECT_EQ(cancel.status, 409);  // it finished first
  }
  // The job itself is untouched.
  EXPECT_EQ(c.get("/api/highlights/" + id).json()["status"], "done");
  // By now the render is over, cancelled or finished, so another cancel is refused in either case.
  EXPECT_EQ(c.del("/api/highlights/" + id + "/montage").status, 409);
}

// A finished montage is one of the job's files: after a restart it is listed, the render routes
// show it as done, and it downloads without another render.
TEST_F(Library, MontagesOutliveARestart) {
  HttpClient c(server_->port());
  std::string id = restore(c);
  auto started = c.post_json("/api/highlights/" + id + "/montage",
                             OJson{{"title", "Chicken dinner"},
                                   {"clips", OJson::array({OJson{{"id", "event-001"}, {"start", 0.0}, {"end", 4.0}}})},
                                   {"settings", OJson{{"aspect", "9:16"}}}});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string montage = started.json()["montage_id"];
  // Rendering happens in the background, so the test polls for up to two minutes. The next line
  // then requires "done", since an error would also end the wait.
  ASSERT_TRUE(eventually([&] { return c.get("/api/highlights/" + id + "/montage").json()["status"] != "processing"; },
                         std::chrono::milliseconds(120000)));
  ASSERT_EQ(c.get("/api/highlights/" + id + "/montage").json()["status"], "done");
  // The file and the list are kept in memory before the restart, so the new process can be
  // compared with exactly what the old one served.
  const std::string bytes = c.get("/api/highlights/" + id + "/montage/download").body;
  const OJson listed = c.get("/api/highlights/" + id + "/montages").json();

  start();
  HttpClient d(server_->port());
  auto render = d.get("/api/highlights/" + id + "/montage").json();
  EXPECT_EQ(render["status"], "done");
  EXPECT_EQ(render["montage_id"], montage);
  // The name comes from the title, with the space turned into a hyphen.
  EXPECT_EQ(render["filename"], "Chicken-dinner.mp4");
  EXPECT_EQ(d.get("/api/highlights/" + id + "/montage/download").body, bytes);
  // The same file is reachable in two ways, as the job's current render and by its montage id.
  // Both must find it after the restart.
  EXPECT_EQ(d.get("/api/highlights/" + id + "/montages/" + montage + "/download").body, bytes);
  EXPECT_EQ(d.get("/api/highlights/" + id + "/montages").json(), listed);
  EXPECT_EQ(d.get("/api/highlights").json()["jobs"][0]["montage_count"], 1);
}

// One request makes the reel: the kept moments, rendered vertical, among the job's montages.
TEST_F(Library, OneRequestMakesTheReel) {
  HttpClient c(server_->port());
  std::string id = restore(c);
  const std::string api = "/api/highlights/" + id;
  // Both moments are rejected, so their scores of 0.9 and 0.7 do not help them: a rejected moment
  // does not return to the reel because it scores well.
  ASSERT_EQ(c.request("PUT", api + "/review",
                      R"({"revision": 0, "review": {"decisions": {"event-001": "reject", "event-002": "reject"}}})",
                      {{"Content-Type", "application/json"}}).status, 200);
  auto empty = c.post_json(api + "/reel", OJson::object());
  EXPECT_EQ(empty.status, 409);
  EXPECT_EQ(empty.json()["detail"], "No moment is kept, and none scores high enough for a reel.");
  // The first save raised the revision to 1, so this one has to be based on 1 or it would be
  // refused as a conflict.
  ASSERT_EQ(c.request("PUT", api + "/review",
                      R"({"revision": 1, "review": {"decisions": {"event-001": "reject", "event-002": "keep"}}})",
                      {{"Content-Type", "application/json"}}).status, 200);
  auto started = c.post_json(api + "/reel", OJson{{"title", "Clutch"}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["clips"], 1);
  ASSERT_TRUE(eventually([&] { return c.get(api + "/montage").json()["status"] != "processing"; },
                         std::chrono::milliseconds(180000)));
  auto render = c.get(api + "/montage").json();
  ASSERT_EQ(render["status"], "done") << render.dump();
  // The kill lies at 9.0 and the clip runs from 5.0 to 11.0: four seconds before it and two after,
  // inside the 12 s video.
  EXPECT_EQ(render["plan"], OJson::parse(R"([{"start": 5.0, "end": 11.0, "ids": ["event-002"]}])"));
  auto listed = c.get(api + "/montages").json()["montages"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["montage_id"], started.json()["montage_id"]);
  EXPECT_EQ(listed[0]["settings"]["aspect"], "auto");  // framed by the recording's shape
  // Title card, clip, one crossfade, and the kill's 0.8 s at half speed.
  EXPECT_EQ(listed[0]["settings"]["slow_motion"], OJson::parse(R"({"speed": 0.5, "seconds": 0.8})"));
  // 2.0 for the title, 6.0 for the clip and 0.3 lost to the crossfade make 7.7. Playing 0.8 s at
  // half speed takes 1.6 s and so adds 0.8, which gives 8.5. The tolerance leaves room for
  // rounding to whole frames.
  EXPECT_NEAR(listed[0]["length"].get<double>(), 2.0 + 6.0 - 0.3 + 0.8, 0.2);
  // Measures the rendered file itself, found by the montage id and file name from the list,
  // instead of trusting what the service reports about it.
  auto probe = trovik::core::Subprocess::run(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,pix_fmt", "-of", "csv=p=0",
       (root() / id / "montage" / listed[0]["montage_id"].get<std::string>() / listed[0]["filename"].get<std::string>()).string()});
  // The trailing newline is cut off and the first nine characters compared, so the pixel format
  // that follows is not part of the check. The 320x180 source is wide, and the reel has to come
  // out upright at 1080x1920.
  EXPECT_EQ(probe.out.substr(0, probe.out.find_last_not_of("\n") + 1).substr(0, 9), "1080,1920") << probe.out;
}

// The reel takes a length and a preset: its answer's plan says what it took and why, a length
// beyond the preset's longest is refused before any work, and the render has the preset's size.
TEST_F(Library, ReelTakesALengthAndAPreset) {
  HttpClient c(server_->port());
  // The class name is needed here: the new variable is already in scope in its own initializer and
  // hides the function.
  OJson result = Library::result();
  // Feed details on the first kill, with the headshot flag set. The reason in the plan below has
  // to mention it.
  result["candidates"][0]["feed"] = OJson{{"text", "You eliminated Rex by headshot"}, {"killer", "You"},
                                          {"action", "eliminated"}, {"headshot", true}, {"weapon", nullptr},
                                          {"victim", "Rex"}, {"confidence", 0.9}};
  // Scores 0.3 and lies near the end of the video. It is there to be left out of the plan.
  result["candidates"].push_back(OJson{{"time", 11.5}, {"score", 0.3}, {"id", "weak"}});
  auto restored = c.post_json("/api/highlights/restore",
                              OJson{{"source_path", video_.string()}, {"ign", "Player1"}, {"result", result}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  const std::string api = "/api/highlights/" + restored.json()["job_id"].get<std::string>();
  // The length asked for is checked against the preset before a render starts, so 90 against a
  // limit of 60 is answered at once, and the list checked next is still empty.
  auto too_long = c.post_json(api + "/reel", OJson{{"preset", "status"}, {"length_seconds", 90}});
  EXPECT_EQ(too_long.status, 422) << too_long.body;
  EXPECT_EQ(too_long.json()["detail"], "The montage would last 90 s, longer than the 60 s that WhatsApp Status allows.");
  EXPECT_EQ(c.get(api + "/montages").json()["montages"], OJson::array());
  EXPECT_EQ(c.post_json(api + "/reel", OJson{{"preset", "tiktok"}}).status, 422);

  auto started = c.post_json(api + "/reel", OJson{{"preset", "status"}, {"length_seconds", 20}});
  ASSERT_EQ(started.status, 200) << started.body;
  // The plan comes with the answer to the request, while the render may still be running, so it
  // can be checked before waiting.
  const OJson plan = started.json()["plan"];
  EXPECT_EQ(plan["length_seconds"], 20.0);
  ASSERT_EQ(plan["picks"].size(), 1u) << plan.dump();
  // Two kills 7 s apart are a streak; the weak moment is below the threshold.
  EXPECT_EQ(plan["picks"][0]["ids"], OJson::parse(R"(["event-001", "event-002"])"));
  EXPECT_EQ(plan["picks"][0]["reason"], "double kill · headshot");
  EXPECT_EQ(plan["picks"][0]["kills"], 2);
  EXPECT_GT(plan["picks"][0]["highlight"].get<double>(), 210.0);
  // The length asked for is an upper limit, not a target that must be filled.
  EXPECT_LE(plan["planned_seconds"].get<double>(), 20.0);
  ASSERT_TRUE(eventually([&] { return c.get(api + "/montage").json()["status"] != "processing"; },
                         std::chrono::milliseconds(180000)));
  auto render = c.get(api + "/montage").json();
  ASSERT_EQ(render["status"], "done") << render.dump();
  auto listed = c.get(api + "/montages").json()["montages"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["settings"]["preset"], "status");
  // The plan is a promise about the result: the rendered length has to agree with the planned one
  // to within 0.1 s.
  EXPECT_NEAR(listed[0]["length"].get<double>(), plan["planned_seconds"].get<double>(), 0.1);
}

TEST_F(Library, FinishedJobsAreTakenBackAfterARestart) {
  HttpClient c(server_->port());
  std::string restored = restore(c);
  ASSERT_EQ(c.post_json("/api/highlights/" + restored + "/moments", OJson{{"time", 4.0}}).status, 200);
  // Read before the service stops, to show that a job taken back keeps its original creation time
  // instead of getting the time of the restart.
  double created = c.get("/api/highlights/" + restored).json()["created_at"];
  server_.reset();

  // An unfinished analysis of this service (its marker, no analysis.json), an upload written
  // before the source was recorded, a path-based job of that older form (its source cannot be
  // known), and a stranger's directories (one with a job id's name but no marker).
  fs::create_directories(root() / std::string(32, '1'));
  // The marker tells the service that the directory is its own. Together with the missing
  // analysis.json it makes this one an unfinished job, which may be removed.
  write_text(root() / std::string(32, '1') / ".trovik-job", "");
  write_text(root() / std::string(32, '1') / "source.mp4", "partial upload");
  fs::create_directories(root() / std::string(32, '5'));
  write_text(root() / std::string(32, '5') / "source.mp4", "not made by this service");
  const std::string old_upload(32, '2'), old_path(32, '3');
  fs::create_directories(root() / old_upload);
  // The video lies inside the job's directory, so the source can be found even though the document
  // below names no source path.
  fs::copy_file(video_, root() / old_upload / "source.mp4");
  OJson old_doc{{"filename", "old.mp4"}, {"ign", "Old"}, {"result", result()}};
  write_text(root() / old_upload / "analysis.json", old_doc.dump());
  fs::create_directories(root() / old_path);
  // The same document without a video beside it. Nothing tells where its source was, so the job
  // cannot be offered, but its directory is not deleted either.
  write_text(root() / old_path / "analysis.json", old_doc.dump());
  fs::create_directories(root() / "not-a-job");

  // The directories were prepared while no service was running, so what happens to them is the
  // work of this start.
  start();
  HttpClient d(server_->port());
  auto back = d.get("/api/highlights/" + restored).json();
  EXPECT_EQ(back["status"], "done");
  EXPECT_EQ(back["filename"], "match one.mp4");
  EXPECT_EQ(back["ign"], "Player1");
  EXPECT_DOUBLE_EQ(back["created_at"].get<double>(), created);
  // The two moments from the restored result and the one added by hand before the restart.
  EXPECT_EQ(back["result"]["candidates"].size(), 3u);
  EXPECT_EQ(d.get("/api/highlights/" + restored + "/frame/manual-001").status, 200);

  EXPECT_EQ(d.get("/api/highlights/" + old_upload).json()["status"], "done");
  EXPECT_EQ(d.get("/api/highlights/" + old_upload + "/source").body.size(), fs::file_size(video_));
  EXPECT_EQ(d.get("/api/highlights/" + old_path).status, 404);
  EXPECT_TRUE(fs::exists(root() / old_path));       // left alone
  EXPECT_FALSE(fs::exists(root() / std::string(32, '1')));  // removed
  EXPECT_TRUE(fs::exists(root() / "not-a-job"));
  EXPECT_TRUE(fs::exists(root() / std::string(32, '5') / "source.mp4"));
  // The restored job and the old upload. None of the other directories may show up as a job.
  EXPECT_EQ(d.get("/api/highlights").json()["jobs"].size(), 2u);

  // Deleting a taken-back upload job removes its directory with the upload.
  EXPECT_EQ(d.del("/api/highlights/" + old_upload).json()["status"], "deleted");
  EXPECT_FALSE(fs::exists(root() / old_upload));
}

TEST_F(Library, SecondServiceOnTheSameWorkRootLeavesItAlone) {
  // Made while the fixture's service is already running, so the second service is the one that
  // meets this directory at its start.
  fs::create_directories(root() / std::string(32, '4'));
  // Runs beside the fixture's service on the same root. Sharing it must not keep the second one
  // from starting or answering.
  ServerProcess second({{"TROVIK_WORK_ROOT", root().string()}}, {"TROVIK_LOCAL_API_TOKEN"});
  HttpClient c(second.port());
  EXPECT_EQ(c.get("/health").status, 200);
  EXPECT_TRUE(fs::exists(root() / std::string(32, '4')));
}

TEST_F(Library, PageFilesAreServedSafely) {
  HttpClient c(server_->port());
  auto page = c.get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos);
  std::string csp = page.header("content-security-policy");
  // The policy starts from nothing and then allows scripts from the service's own origin.
  // Loosening either part in the page's header fails here.
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");

  auto script = c.get("/static/app.js");
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
  // The tag is sent back as it was received, with its quotes. An empty one would make the
  // conditional requests below meaningless, so the test stops there.
  std::string tag = script.header("etag");
  ASSERT_FALSE(tag.empty());
  auto again = c.get("/static/app.js", {{"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  // The header may hold a list, and a tag with the weak prefix W/ still matches the same tag
  // without it.
  EXPECT_EQ(c.get("/static/app.js", {{"If-None-Match", "W/" + tag + ", \"x\""}}).status, 304);
  EXPECT_EQ(c.get("/static/app.js", {{"If-None-Match", "\"other\""}}).status, 200);

  // Ways to reach something other than a page file: the bare directory, parent steps both encoded
  // and plain, a hidden name, names that do not exist and a directory outside /static. All get the
  // same 404, so the answer does not tell which reason applied.
  for (std::string target : {"/static/", "/static/..%2F..%2FCMakeLists.txt", "/static/%2e%2e", "/static/.hidden.js",
                             "/static/missing.js", "/static/index.txt", "/static/../README.md", "/web/app.js"}) {
    auto r = c.get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("import"), std::string::npos) << target;
  }
}

TEST_F(Library, SignedLinksStandInForTheTokenOnTheirJobsMediaOnly) {
  const std::string token = "s3cret-token";
  // Replaces the service from SetUp, which had no token, with one that requires it.
  start({{"TROVIK_LOCAL_API_TOKEN", token}});
  HttpClient c(server_->port());
  const Headers with_token{{"x-local-app-token", token}};
  // Two jobs, so that a link made for one can be tried on the other. restore() does not fit here,
  // because it sends no token header.
  std::string ids[2];
  for (auto& id : ids) {
    auto r = c.post_json("/api/highlights/restore",
                         OJson{{"source_path", video_.string()}, {"ign", "Player1"}, {"result", result()}}, with_token);
    ASSERT_EQ(r.status, 200);
    id = r.json()["job_id"];
  }
  const std::string api = "/api/highlights/" + ids[0];
  EXPECT_EQ(c.get(api + "/media").status, 401);
  // With a valid token an unknown job is an ordinary 404; without one, as just above, the request
  // ends at 401.
  EXPECT_EQ(c.get("/api/highlights/" + std::string(32, 'f') + "/media", with_token).status, 404);
  auto link = c.get(api + "/media", with_token);
  ASSERT_EQ(link.status, 200) << link.body;
  const std::string query = link.json()["query"];
  const long long expires = link.json()["expires_at"];
  EXPECT_EQ(query.find(token), std::string::npos);
  // The link has the form media=<expiry>.<signature>. Searching backwards from position 0 can
  // match at the very start alone, so this is a test for the prefix.
  EXPECT_EQ(query.rfind("media=" + std::to_string(expires) + ".", 0), 0u) << query;
  EXPECT_GT(expires, static_cast<long long>(std::time(nullptr)));
  const std::string other = c.get("/api/highlights/" + ids[1] + "/media", with_token).json()["query"];

  // The same signature with another expiry, or cut short, is worthless.
  std::string signature = query.substr(query.find('.'));
  std::string later = "media=" + std::to_string(expires + 3600) + signature;
  std::string tampered = query;
  // Replaces the last character with one that is certain to differ: '1' if it was '0', otherwise
  // '0'.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  const std::string frame = api + "/frame/event-001";
  // A link opens the frames and the source of its own job and nothing else. Other query parameters
  // may stand before it. The remaining cases spoil the link, leave it out, or use a good one on a
  // route that is not media.
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", frame + "?" + query, 200},
      {"GET", frame + "?offset=0.5&" + query, 200},
      {"GET", api + "/source?" + query, 200},
      {"GET", frame, 401},
      {"GET", frame + "?" + tampered, 401},
      {"GET", frame + "?" + later, 401},
      {"GET", frame + "?" + query.substr(0, query.size() - 1), 401},
      {"GET", frame + "?media=", 401},
      {"GET", frame + "?" + other, 401},                          // another job's link
      {"GET", api + "?" + query, 401},                            // the status is no media
      {"GET", api + "/media?" + query, 401},                      // a link never makes another
      {"GET", "/api/highlights?" + query, 401},
      {"DELETE", api + "?" + query, 401},
      {"POST", api + "/moments?" + query, 401},
  };
  for (const auto& k : cases) {
    // The POST carries a valid body, so its 401 comes from the missing token and not from
    // validation.
    auto res = c.request(k.method, k.target, k.method == "POST" ? "{\"time\": 1}" : "",
                         k.method == "POST" ? Headers{{"Content-Type", "application/json"}} : Headers{});
    EXPECT_EQ(res.status, k.status) << k.method << " " << k.target;
  }
  // A player seeks with Range requests and cannot add the token header, so ranges have to work
  // with the link alone.
  auto ranged = c.get(api + "/source?" + query, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body.size(), 10u);
  // Nothing is set that a browser would send to another port.
  EXPECT_TRUE(link.header("set-cookie").empty());

  // A restarted service has a new secret: the old links end with it.
  server_.reset();
  // The token is the same as before, so the old link fails because of the restart and not because
  // of a changed token.
  start({{"TROVIK_LOCAL_API_TOKEN", token}});
  HttpClient again(server_->port());
  EXPECT_EQ(again.get(frame + "?" + query).status, 401);
  // A link made by the new process works at once, which shows that the 401 above was about the old
  // link and not the job.
  EXPECT_EQ(again.get(frame + "?" + std::string(again.get(api + "/media", with_token).json()["query"])).status, 200);
  // The page itself is outside the guard.
  EXPECT_EQ(again.get("/").status, 200);
}

namespace {

// A few seconds of a tone as a WAV file's bytes.
std::string wav_bytes(const fs::path& dir) {
  // Written into the directory the caller passes. The test gives it the scratch directory and not
  // the job root, so the tone does not lie among the jobs.
  const fs::path file = dir / "tone.wav";
  auto r = trovik::core::Subprocess::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                          "sine=frequency=440:duration=4", "-y", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return read_text(file);
}

// A missing directory gives an empty list instead of an exception, so "no directory" and "nothing
// in it" compare equal. The names are sorted because a directory has no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Both the opening and each step report through ec, and an error ends the loop.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A music file uploaded into a finished job: checked as the music rules say, named by the path
// the montage and the reel take, kept across a restart and deleted with the job.
TEST_F(Library, MusicUploadedIntoAJobIsKeptWithItAndGoesWithIt) {
  HttpClient c(server_->port());
  const std::string id = restore(c);
  const std::string api = "/api/highlights/" + id;
  const std::string wav = wav_bytes(work_->path());
  // The refusals in turn: an unknown job, a suffix that is not music, a name that is nothing but a
  // suffix, no name at all, and an empty file under a good name.
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string detail;
  } refused[] = {
      {"/api/highlights/" + std::string(32, '0') + "/music?filename=a.wav", "x", 404, "Highlight job not found."},
      {api + "/music?filename=notes.txt", "x", 422, "Choose an MP3, M4A, AAC, WAV, FLAC, OGG or Opus music file."},
      {api + "/music?filename=.mp3", "x", 422, "Choose an MP3, M4A, AAC, WAV, FLAC, OGG or Opus music file."},
      {api + "/music", "x", 422, "Choose an MP3, M4A, AAC, WAV, FLAC, OGG or Opus music file."},
      {api + "/music?filename=a.mp3", "", 422, "The uploaded music file is empty."},
  };
  for (const auto& k : refused) {
    auto r = c.request("POST", k.target, k.body, {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.json()["detail"], k.detail) << k.target;
  }
  // A declared length past the limit is refused before a byte is written.
  auto too_long = c.raw("POST " + api + "/music?filename=a.mp3 HTTP/1.1\r\nHost: " + c.host() +
                        "\r\nContent-Length: 209715201\r\n\r\nabc");
  // 209715201 is 200 * 1024 * 1024 + 1, one byte past the limit. Three bytes follow the header, so
  // the answer has to come from the declared length without waiting for the rest.
  EXPECT_NE(too_long.find("HTTP/1.1 422"), std::string::npos) << too_long;
  EXPECT_NE(too_long.find("The music file is larger than 200 MB."), std::string::npos) << too_long;
  // Neither the refused uploads nor the oversized one left a file, not even a partial one.
  EXPECT_EQ(names_in(root() / id / "music"), std::vector<std::string>{});

  // What a service killed during an upload left is swept when the next one starts.
  fs::create_directories(root() / id / "music");
  write_text(root() / id / "music" / ".old.mp3.999999-0.part", "half a song");
  // The name decodes to C:/Music/My Beat.WAV. Its directory part is dropped and the last component
  // kept, with its space and its capital letters.
  auto r = c.request("POST", api + "/music?filename=C%3A%2FMusic%2FMy%20Beat.WAV", wav);
  ASSERT_EQ(r.status, 200) << r.body;
  // The service reports the resolved path, so the expected one is resolved too; otherwise a link
  // in the scratch path would make them differ.
  const fs::path stored = fs::canonical(root() / id) / "music" / "My Beat.WAV";
  EXPECT_EQ(r.json(), (OJson{{"path", stored.string()}, {"filename", "My Beat.WAV"}, {"size", wav.size()}}));
  EXPECT_EQ(read_text(stored), wav);
  // The upload is the only file left: the old partial one is swept and the new one has left no
  // temporary file behind.
  EXPECT_EQ(names_in(stored.parent_path()), std::vector<std::string>{"My Beat.WAV"});

  // The reel takes it at the level and with the ducking asked for, and is named in the title's script.
  auto reel = c.post_json(api + "/reel", OJson{{"title", "राहुल का डिनर"}, {"threshold", 0.0}, {"music_path", stored.string()},
                                              {"music_gain_db", -10.0}, {"music_duck", false}});
  ASSERT_EQ(reel.status, 200) << reel.body;
  ASSERT_TRUE(eventually([&] { return c.get(api + "/montage").json()["status"] != "processing"; },
                         std::chrono::milliseconds(180000)));
  auto render = c.get(api + "/montage").json();
  ASSERT_EQ(render["status"], "done") << render.dump();
  // The title keeps its letters, and its spaces become hyphens, behind the prefix "reel-".
  EXPECT_EQ(render["filename"], "reel-राहुल-का-डिनर.mp4");
  auto listed = c.get(api + "/montages").json()["montages"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["settings"]["music"], (OJson{{"path", stored.string()}, {"gain_db", -10.0}, {"duck", false}}));
  auto download = c.get(api + "/montage/download");
  ASSERT_EQ(download.status, 200);
  // The name is not ASCII, so the header carries it as percent-encoded UTF-8. Each of the five
  // characters in the first word takes three bytes, which gives five groups of three.
  EXPECT_NE(download.header("content-disposition").find(
                "filename*=UTF-8''reel-%E0%A4%B0%E0%A4%BE%E0%A4%B9%E0%A5%81%E0%A4%B2-"),
            std::string::npos)
      << download.header("content-disposition");

  // After a restart the file is still the job's: a montage takes it.
  start();
  HttpClient d(server_->port());
  auto montage = d.post_json(api + "/montage", OJson{{"clips", OJson::array({OJson{{"id", "event-001"}, {"start", 0.0}, {"end", 4.0}}})},
                                                     {"settings", OJson{{"quality", "small"}, {"music", OJson{{"path", stored.string()}}}}}});
  EXPECT_EQ(montage.status, 200) << montage.body;
  // Waits until the render is over before deleting the job, so the deletion is checked without a
  // render still at work in the directory.
  ASSERT_TRUE(eventually([&] { return d.get(api + "/montage").json()["status"] != "processing"; },
                         std::chrono::milliseconds(180000)));
  EXPECT_EQ(d.request("DELETE", api).json()["status"], "deleted");
  // The music lived inside the job's directory, so it goes with the job.
  EXPECT_FALSE(fs::exists(stored.parent_path()));
}

// "~/" in a path the page sends is the home of the user the service runs as, for a recording
// and for a music file; "~other/" is not.
TEST_F(Library, PathsFromTheHomeOfTheServicesUser) {
  // Looks the home directory up in the user database by effective user id, so the expectation does
  // not depend on the HOME variable.
  const struct passwd* me = ::getpwuid(::geteuid());
  const fs::path home_dir = me && me->pw_dir ? me->pw_dir : "";
  std::string pattern = (home_dir / ".trovik-api-test-XXXXXX").string();
  // mkdtemp fills in the X characters in the string itself, so pattern holds the real name
  // afterwards. Without a home directory that can be written to, the test is skipped instead of
  // failing.
  if (home_dir.empty() || !::mkdtemp(pattern.data())) GTEST_SKIP() << "the home directory " << home_dir << " is not writable";
  const fs::path mine(pattern);
  // The directory lies in a real home and not in a scratch directory. The destructor removes it
  // even when a failed ASSERT leaves the test early, and the error code keeps it from throwing.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { std::error_code ec; fs::remove_all(dir, ec); }
  } cleanup{mine};
  fs::copy_file(video_, mine / "match.mp4");
  // Not real audio: the test is about how the path is read, so it waits for the render to end but
  // does not ask whether it succeeded.
  write_text(mine / "beat.mp3", "not checked for sound");
  // The last component of the generated path behind "~/", which names the same directory as mine.
  const std::string tilde = "~/" + mine.filename().string();

  HttpClient c(server_->port());
  auto restored = c.post_json("/api/highlights/restore", OJson{{"source_path", tilde + "/match.mp4"}, {"ign", "Player1"}, {"result", result()}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  const std::string api = "/api/highlights/" + restored.json()["job_id"].get<std::string>();
  EXPECT_EQ(c.get(api).json()["filename"], "match.mp4");
  // "~nobody/" is not expanded to that user's home. It stays a path without a leading slash and is
  // refused as not absolute.
  auto other = c.post_json("/api/highlights/analyze-path", OJson{{"source_path", "~nobody/match.mp4"}, {"ign", "Player1"}});
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.json()["detail"], "The gameplay path must be absolute.");

  // The two calls below differ in the music path alone, so a different answer can come from
  // nothing else in the request.
  auto montage = [&](const std::string& music) {
    return c.post_json(api + "/montage", OJson{{"clips", OJson::array({OJson{{"id", "event-001"}, {"start", 0.0}, {"end", 4.0}}})},
                                               {"settings", OJson{{"music", OJson{{"path", music}}}}}});
  };
  auto elsewhere = montage("~nobody/beat.mp3");
  EXPECT_EQ(elsewhere.status, 422);
  EXPECT_EQ(elsewhere.json()["detail"], "The music file path must be absolute.");
  auto started = montage(tilde + "/beat.mp3");
  EXPECT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(eventually([&] { return c.get(api + "/montage").json()["status"] != "processing"; },
                         std::chrono::milliseconds(180000)));
  // The settings show the path as the page sent it, with its "~/", and not the expanded one.
  EXPECT_EQ(c.get(api + "/montages").json()["montages"][0]["settings"]["music"]["path"], tilde + "/beat.mp3");
}
