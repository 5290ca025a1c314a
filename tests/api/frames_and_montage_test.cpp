// Preview frames and montage export of restored jobs, over real HTTP with real ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/core/subprocess.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;

namespace {

// Drives one running server over HTTP and checks its answers against the files it leaves on disk.
// The suite makes a scratch directory, starts the server with its jobs directory inside it, and
// generates a 20 s test video that most jobs use as their source. Each test makes its own job,
// mostly by restoring a ready-made analysis result, which skips the analysis, and then asks for
// frames, strips, montages or clip exports. Renders run in the background, so a test polls the
// job's montage route until the status leaves "processing" before it reads the outcome. Server and
// directory are shared, so jobs of earlier tests may still be there.
class Review : public ::testing::Test {
 protected:
  // The scratch directory has to come first, because both the server's work root and the source
  // path are built from it.
  static void SetUpTestSuite() {
    work_ = new ScratchDir("trovik-review");
    server_ = new ServerProcess({{"TROVIK_WORK_ROOT", (work_->path() / "jobs").string()}}, {"TROVIK_LOCAL_API_TOKEN"});
    source_ = work_->path() / "source.mp4";
    // The figures here are relied on by the tests: 20 s sets the last frame moment (19.950) and
    // the clip limit, and 320x180 sets the tile size of a strip. With -g 30 at 30 frames a second
    // there is a keyframe at least once a second.
    auto r = trovik::core::Subprocess::run(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30:duration=20",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
         "-c:a", "aac", "-shortest", "-y", source_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The server goes before the directory, because its jobs live inside that directory.
  static void TearDownTestSuite() {
    delete server_;
    delete work_;
  }
  // Restores a result as a job on the shared source and returns the job's id. It checks with
  // EXPECT, since gtest's ASSERT macros return without a value and do not compile in a function
  // that returns a string.
  static std::string restore(const OJson& result) {
    HttpClient c(server_->port());
    auto r = c.post_json("/api/highlights/restore",
                         OJson{{"source_path", source_.string()}, {"ign", "Player"}, {"result", result}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["job_id"];
  }
  // The duration is what the job claims, not what the file has: tests pass 1.0 or 100.0 over the
  // same 20 s source to move the limits without making another video.
  static OJson result_with(const OJson& candidates, std::optional<double> duration = 20.0) {
    OJson result = OJson::object();
    if (duration) {
      result["duration"] = *duration;
    } else {
      result["duration_missing"] = true;
    }
    result["candidates"] = candidates;
    return result;
  }
  static fs::path job_dir(const std::string& id) { return work_->path() / "jobs" / id; }
  // gtest builds a new fixture object for each test, so what the whole suite shares has to be
  // static. The two pointers are owned here, from SetUpTestSuite to TearDownTestSuite.
  static ScratchDir* work_;
  static ServerProcess* server_;
  static fs::path source_;
};
ScratchDir* Review::work_ = nullptr;
ServerProcess* Review::server_ = nullptr;
fs::path Review::source_;

// The id is taken as JSON rather than as a string, so that a result can also carry a numeric id
// such as 7.
OJson candidate(const OJson& id, double time) { return OJson{{"time", time}, {"id", id}}; }

}  // namespace

// A frame's moment is the candidate's time plus the offset, held between 0 and 0.05 s before the
// end, and its file is named by that moment in milliseconds, padded to ten digits.
TEST_F(Review, FrameMomentsAreClampedAndCachedByMillisecond) {
  std::string id = restore(result_with(OJson::array({candidate("event-001", 0.5), candidate("event-002", 19.99),
                                                     candidate(7, 3.0)})));
  HttpClient c(server_->port());
  // Traced: 0.5 - 10 = -9.5 becomes 0; 19.99 + 4 = 23.99 becomes 19.95, so 19950; 3.0 - 0.5 = 2.5
  // gives 2500. "4" and "4.0" must lead to the same file, and the numeric id 7 is addressed as the
  // text "7".
  struct Case {
    std::string candidate;
    std::string offset;
    std::string file;
  } cases[] = {
      {"event-001", "-10", "frame-0000000000.jpg"},
      {"event-002", "4", "frame-0000019950.jpg"},
      {"event-002", "4.0", "frame-0000019950.jpg"},
      {"7", "-0.5", "frame-0000002500.jpg"},
      {"event-001", "", "frame-0000000500.jpg"},
  };
  for (const auto& k : cases) {
    // An empty offset drops the query altogether, which tests the default of the candidate's own
    // time rather than an empty parameter.
    std::string target = "/api/highlights/" + id + "/frame/" + k.candidate + (k.offset.empty() ? "" : "?offset=" + k.offset);
    auto r = c.get(target);
    ASSERT_EQ(r.status, 200) << target << " " << r.body;
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.header("cache-control"), "private, max-age=3600");
    // FF D8 are the two bytes that open a JPEG.
    EXPECT_EQ(r.body.substr(0, 2), "\xFF\xD8");
    fs::path file = job_dir(id) / "frames" / k.file;
    ASSERT_TRUE(fs::exists(file)) << k.file;
    EXPECT_EQ(read_text(file), r.body);
  }
  // A cached frame is served again as it is: replace it with a marker and ask again.
  fs::path cached = job_dir(id) / "frames" / "frame-0000000500.jpg";
  write_text(cached, "cached-bytes");
  EXPECT_EQ(c.get("/api/highlights/" + id + "/frame/event-001").body, "cached-bytes");
  // An empty file is made again.
  write_text(cached, "");
  // Existence alone is not a cache hit: a zero-length file has to be replaced by a real JPEG, told
  // here by its first two bytes.
  EXPECT_EQ(c.get("/api/highlights/" + id + "/frame/event-001").body.substr(0, 2), "\xFF\xD8");

  EXPECT_EQ(c.get("/api/highlights/" + id + "/frame/event-009").json()["detail"], "Analyzed candidate not found.");
  EXPECT_EQ(c.get("/api/highlights/nope/frame/event-001").json()["detail"], "Highlight job not found.");
  // The upper limit of the offset is 4: that value passes in the cases above, while 4.01 is
  // refused instead of being clamped.
  EXPECT_EQ(c.get("/api/highlights/" + id + "/frame/event-001?offset=4.01").status, 422);
}

TEST_F(Review, ResultWithoutDurationShowsTheStartAndConcurrentRequestsShareOneFile) {
  // The candidate's 6.0 s plus the offset of 2 gives 8.0 s, far past the claimed duration, so all
  // four requests end at the same capped moment and compete for the same file.
  std::string id = restore(result_with(OJson::array({candidate("a", 6.0)}), 1.0));
  // duration 1.0 caps every moment at 0.95 s.
  HttpClient c(server_->port());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them; no lock is needed. The index is captured by value because the loop
  // goes on changing it.
  std::vector<HttpResponse> answers(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      HttpClient mine(server_->port());
      answers[static_cast<size_t>(i)] = mine.get("/api/highlights/" + id + "/frame/a?offset=2");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, answers[0].body);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(job_dir(id) / "frames")) names.push_back(e.path().filename());
  // The whole directory listing is compared with a single name, so a second frame file would fail
  // this as well as a leftover temporary one.
  EXPECT_EQ(names, std::vector<std::string>{"frame-0000000950.jpg"}) << "no temporary file may be left";
}

// Tile times run evenly from time + from to time + to, both ends included, with a step of (to -
// from) / (count - 1). Each time is then clamped like a single frame's moment.
TEST_F(Review, AStripIsOneRowOfTilesWithTheirTimes) {
  std::string id = restore(result_with(OJson::array({candidate("mid", 10.0), candidate("end", 19.5)})));
  HttpClient c(server_->port());
  // For mid at 10.0, -2 to 2 in 5 tiles steps by 1 s, and -0.5 to 0.5 in 4 tiles steps by a third:
  // 9.500, 9.833, 10.167, 10.500. Without a query there are 8 tiles from -10 to +4, 2 s apart. For
  // end, 19.5 + 4 = 23.5 is clamped to 19.950.
  struct Case {
    std::string target;
    int tiles;
    std::string times;
  } cases[] = {
      {"mid?from=-2&to=2&count=5", 5, "8.000,9.000,10.000,11.000,12.000"},
      {"mid", 8, "0.000,2.000,4.000,6.000,8.000,10.000,12.000,14.000"},
      {"mid?from=-0.5&to=0.5&count=4", 4, "9.500,9.833,10.167,10.500"},
      {"end?from=0&to=4&count=2", 2, "19.500,19.950"},
  };
  for (const auto& k : cases) {
    auto r = c.get("/api/highlights/" + id + "/strip/" + k.target);
    ASSERT_EQ(r.status, 200) << k.target << " " << r.body;
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.header("cache-control"), "private, max-age=3600");
    EXPECT_EQ(r.header("x-strip-times"), k.times) << k.target;
    fs::path sheet = work_->path() / "strip.jpg";
    write_text(sheet, r.body);
    // ffprobe prints "width,height" and a newline, so five tiles must read 1600,180. The image is
    // measured because the header alone would not show how many tiles were drawn.
    auto probe = trovik::core::Subprocess::run(
        {"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", sheet.string()});
    // 320x180 tiles of the 320x180 source, side by side.
    EXPECT_EQ(probe.out, std::to_string(320 * k.tiles) + ",180\n") << k.target;
  }
  // Empty and reversed ranges, counts of 1 and 13, a fractional count, and ends beyond -10 or +4
  // are all refused rather than clamped. The candidate exists, so each 422 comes from the query
  // alone.
  for (const std::string bad : {"from=1&to=1", "from=2&to=-2", "count=1", "count=13", "from=-11", "to=4.5",
                                "count=2.5"}) {
    auto r = c.get("/api/highlights/" + id + "/strip/mid?" + bad);
    EXPECT_EQ(r.status, 422) << bad << " " << r.body;
  }
  EXPECT_EQ(c.get("/api/highlights/" + id + "/strip/nobody").status, 404);
}

// The service's descriptors that name the file.
int open_in_service(pid_t pid, const fs::path& file) {
  int count = 0;
  std::error_code ec;
  // If the process's descriptor directory cannot be opened, the error code makes this an empty
  // range and the count stays 0 instead of throwing.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_error;
    // Each entry is a link to the open file's resolved path, hence the canonical form on the other
    // side. A descriptor can close between listing and reading; link_error then leaves it out.
    // fs::canonical throws for a missing file, so the file must still exist when this is called.
    if (fs::read_symlink(entry.path(), link_error) == fs::canonical(file) && !link_error) ++count;
  }
  return count;
}

TEST_F(Review, TheJobsDecoderStaysOpenForItsFramesAndADeleteClosesIt) {
  // A private copy of the source, because jobs of other tests may hold the shared one open and
  // would be counted too.
  fs::path own = work_->path() / "own-source.mp4";
  fs::copy_file(source_, own, fs::copy_options::overwrite_existing);
  HttpClient c(server_->port());
  // Posted directly, since restore() names the shared source.
  auto restored = c.post_json("/api/highlights/restore",
                              OJson{{"source_path", own.string()}, {"ign", "Player"},
                                    {"result", result_with(OJson::array({candidate("a", 4.0)}))}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  std::string id = restored.json()["job_id"];
  ASSERT_EQ(c.get("/api/highlights/" + id + "/frame/a?offset=-2").status, 200);
  EXPECT_GT(open_in_service(server_->pid(), own), 0) << "the decoder is kept for the next frame";
  EXPECT_EQ(c.del("/api/highlights/" + id).json()["status"], "deleted");
  // Checked once, straight after the answer and without polling: the decoder has to be closed by
  // the time the delete is answered.
  EXPECT_EQ(open_in_service(server_->pid(), own), 0) << "a deleted job's source is still open";
}

TEST_F(Review, UnfinishedJobsGive409) {
  HttpClient c(server_->port());
  // The body is no video, but the upload is still accepted as a job, and the next requests arrive
  // while it is being processed.
  auto up = c.request("POST", "/api/highlights/analyze?ign=Player&filename=x.mp4", "garbage");
  std::string id = up.json()["job_id"];
  // The candidate id is made up, yet the answer is 409: the job's state is tested before the
  // candidate is looked up.
  auto frame = c.get("/api/highlights/" + id + "/frame/whatever");
  EXPECT_EQ(frame.status, 409);
  EXPECT_EQ(frame.json()["detail"], "Analysis must finish before candidate frames are requested.");
  auto montage = c.post_json("/api/highlights/" + id + "/montage",
                             OJson{{"clips", OJson::array({OJson{{"id", "x"}, {"start", 0}, {"end", 3}}})}});
  EXPECT_EQ(montage.status, 409);
  EXPECT_EQ(montage.json()["detail"], "Analysis must finish before montage export.");
  // Waits for the analysis to end so that it does not run on into the next test on the shared
  // server.
  EXPECT_TRUE(eventually([&] { return c.get("/api/highlights/" + id).json()["status"] != "processing"; }));
}

TEST_F(Review, ClipTestsInOrder) {
  // The times sit around a clip of 10.0 to 13.0 to find the tolerance: an event may lie 0.1 s
  // outside (9.9 and 13.1 pass) but not 0.2 s (9.8 and 13.2 fail).
  std::string id = restore(result_with(OJson::array({candidate("e1", 11.5), candidate("e2", 9.9),
                                                     candidate("e3", 13.1), candidate("e4", 9.8),
                                                     candidate("e5", 13.2)})));
  HttpClient c(server_->port());
  auto clip = [](const std::string& cid, double start, double end) {
    return OJson{{"id", cid}, {"start", start}, {"end", end}};
  };
  // A status of 0 marks clips that pass all clip tests. Some cases break two rules to fix the
  // order: 13.0 to 10.0 is also shorter than 3 s but is reported as an invalid range, and the
  // second e1 runs from 50.0 to 1.0 but is reported as a repeat. Past the end is 10.2 s long, so
  // its length is not what fails.
  struct Case {
    std::string name;
    OJson clips;
    int status;
    std::string detail;
  } cases[] = {
      {"length 3.0", OJson::array({clip("e1", 10.0, 13.0)}), 0, ""},
      {"length 2.9", OJson::array({clip("e1", 10.0, 12.9)}), 422, "Clip e1 must be between 3 and 15 seconds."},
      {"past the end", OJson::array({clip("e1", 10.0, 20.2)}), 422, "Clip e1 extends past the source video."},
      {"inverted", OJson::array({clip("e1", 13.0, 10.0)}), 422, "Clip e1 has an invalid time range."},
      {"unknown", OJson::array({clip("zz", 10.0, 13.0)}), 422, "Clip zz is not an analyzed BGMI event."},
      {"event 9.9 in", OJson::array({clip("e2", 10.0, 13.0)}), 0, ""},
      {"event 13.1 in", OJson::array({clip("e3", 10.0, 13.0)}), 0, ""},
      {"event 9.8 out", OJson::array({clip("e4", 10.0, 13.0)}), 422, "Clip e4 does not contain its verified event."},
      {"event 13.2 out", OJson::array({clip("e5", 10.0, 13.0)}), 422, "Clip e5 does not contain its verified event."},
      {"repeat before times", OJson::array({clip("e1", 10.0, 13.0), clip("e1", 50.0, 1.0)}), 422,
       "Clip e1 was submitted more than once."},
  };
  for (const auto& k : cases) {
    // The settings make every request fail at the music test, after all clip tests.
    OJson body{{"clips", k.clips}, {"settings", OJson{{"music", OJson{{"path", "relative.mp3"}}}}}};
    auto r = c.post_json("/api/highlights/" + id + "/montage", body);
    EXPECT_EQ(r.status, 422) << k.name;
    EXPECT_EQ(r.json()["detail"], k.status ? k.detail : "The music file path must be absolute.") << k.name;
  }
  // These fail on the shape of the request, before the clip tests. The 101 clips all carry the
  // same id, yet the answer is not the sentence about a repeat.
  struct Invalid {
    std::string name;
    OJson body;
  } invalid[] = {
      {"no clips", OJson{{"clips", OJson::array()}}},
      {"101 clips", OJson{{"clips", OJson(std::vector<OJson>(101, clip("e1", 10.0, 13.0)))}}},
      {"transition_ms 1001", OJson{{"clips", OJson::array({clip("e1", 10.0, 13.0)})}, {"settings", OJson{{"transition_ms", 1001}}}}},
      {"fps 24", OJson{{"clips", OJson::array({clip("e1", 10.0, 13.0)})}, {"settings", OJson{{"fps", "24"}}}}},
      {"draft not a boolean", OJson{{"clips", OJson::array({clip("e1", 10.0, 13.0)})}, {"settings", OJson{{"draft", "maybe"}}}}},
      {"numeric id", OJson{{"clips", OJson::array({OJson{{"id", 5}, {"start", 1}, {"end", 4}}})}}},
      {"end 0", OJson{{"clips", OJson::array({clip("e1", 0.0, 0.0)})}}},
  };
  for (const auto& k : invalid) {
    auto r = c.post_json("/api/highlights/" + id + "/montage", k.body);
    EXPECT_EQ(r.status, 422) << k.name;
    // Shape errors come as a list in "detail", where the clip tests give one sentence; a client
    // has to handle both.
    EXPECT_TRUE(r.json()["detail"].is_array()) << k.name;
  }
  // After all those refusals the job still has no render: a refused request must not leave one
  // behind.
  EXPECT_EQ(c.get("/api/highlights/" + id + "/montage").json()["detail"], "Montage render has not been started.");
  EXPECT_EQ(c.get("/api/highlights/" + id + "/montage/download").json()["detail"], "Montage render not found.");
}

TEST_F(Review, RenderFollowDownloadAndKeepEveryMontage) {
  std::string id = restore(result_with(OJson::array({candidate("event-001", 2.0), candidate("event-002", 12.0)})));
  HttpClient c(server_->port());
  // The title has nothing usable in a file name, so the montage gets the default name
  // bgmi-kill-montage.mp4.
  OJson body{{"title", "!!! ???"},
             {"clips", OJson::array({OJson{{"id", "event-001"}, {"start", 0.5}, {"end", 4.0}},
                                     OJson{{"id", "event-002"}, {"start", 10.0}, {"end", 13.5}}})},
             {"settings", OJson{{"aspect", "1:1"}, {"transition", "crossfade"}, {"transition_ms", 300}}}};
  auto started = c.post_json("/api/highlights/" + id + "/montage", body);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["status"], "processing");
  const std::string first = started.json()["montage_id"];
  EXPECT_EQ(first.size(), 32u);
  // While it runs: a repeated id is still a 422, a valid request a 409, a download a 409.
  OJson repeated = body;
  repeated["clips"][1]["id"] = "event-001";
  auto view = c.get("/api/highlights/" + id + "/montage").json();
  // The render may already be over on a fast machine. The checks are skipped then, because a valid
  // request would start a second render instead of meeting a 409. The repeat gets its 422 even
  // now, so clips are tested before the running render is.
  if (view["status"] == "processing") {
    EXPECT_EQ(c.post_json("/api/highlights/" + id + "/montage", repeated).status, 422);
    EXPECT_EQ(c.post_json("/api/highlights/" + id + "/montage", body).json()["detail"],
              "A montage render is already running.");
    EXPECT_EQ(c.get("/api/highlights/" + id + "/montage/download").status, 409);
  }
  ASSERT_TRUE(eventually([&] { return c.get("/api/highlights/" + id + "/montage").json()["status"] != "processing"; },
                         std::chrono::milliseconds(120000)));
  view = c.get("/api/highlights/" + id + "/montage").json();
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["progress"], 1.0);
  EXPECT_EQ(view["phase"], "Montage ready");
  EXPECT_EQ(view["filename"], "bgmi-kill-montage.mp4");
  // The first ten characters of a log line are a prefix that the comparison leaves out.
  EXPECT_EQ(view["logs"][0].get<std::string>().substr(10), "Rendering 2 reviewed event clips.");
  // The job's own view carries the same object as the montage route, field for field.
  EXPECT_EQ(c.get("/api/highlights/" + id).json()["render"], view);

  auto download = c.get("/api/highlights/" + id + "/montage/download");
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.header("content-type"), "video/mp4");
  EXPECT_NE(download.header("content-disposition").find("attachment; filename=\"bgmi-kill-montage.mp4\""), std::string::npos);
  EXPECT_EQ(view["montage_id"], first);
  EXPECT_EQ(view["time_left"], 0.0);
  // Each montage has a directory named by its id, which is what lets two montages with the same
  // file name exist side by side.
  fs::path output = job_dir(id) / "montage" / first / "bgmi-kill-montage.mp4";
  EXPECT_EQ(download.body, read_text(output));

  // A second render with the same title keeps the first: both are listed, newest first, and the
  // single-render routes follow the latest.
  body["clips"] = OJson::array({OJson{{"id", "event-001"}, {"start", 0.5}, {"end", 4.0}}});
  // Assigned whole, so the crossfade of the first request is gone as well as its aspect.
  body["settings"] = OJson{{"aspect", "9:16"}};
  auto again = c.post_json("/api/highlights/" + id + "/montage", body);
  ASSERT_EQ(again.status, 200);
  const std::string second = again.json()["montage_id"];
  EXPECT_NE(second, first);
  ASSERT_TRUE(eventually([&] { return c.get("/api/highlights/" + id + "/montage").json()["status"] != "processing"; },
                         std::chrono::milliseconds(120000)));
  auto list = c.get("/api/highlights/" + id + "/montages").json()["montages"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["montage_id"], second);
  EXPECT_EQ(list[1]["montage_id"], first);
  EXPECT_EQ(list[1]["settings"]["aspect"], "1:1");
  EXPECT_EQ(list[0]["settings"]["aspect"], "9:16");
  for (const auto& m : list) {
    EXPECT_EQ(m["status"], "done");
    EXPECT_EQ(m["filename"], "bgmi-kill-montage.mp4");
    EXPECT_EQ(m["size"], fs::file_size(job_dir(id) / "montage" / m["montage_id"].get<std::string>() / "bgmi-kill-montage.mp4"));
  }
  // One clip from 0.5 to 4.0 is 3.5 s; the margin leaves room for whole frames and audio packets.
  EXPECT_NEAR(list[0]["length"].get<double>(), 3.5, 0.15);
  EXPECT_GT(list[1]["length"].get<double>(), list[0]["length"].get<double>());
  EXPECT_EQ(read_text(output), download.body) << "the first montage was touched by the second";
  EXPECT_EQ(c.get("/api/highlights/" + id + "/montage").json()["montage_id"], second);
  EXPECT_EQ(c.get("/api/highlights/" + id + "/montages/" + first + "/download").body, download.body);
  EXPECT_EQ(c.get("/api/highlights/" + id).json()["render"]["montage_id"], second);
  // Relies on the list giving the newest job first, since earlier tests may have left jobs on the
  // same server.
  EXPECT_EQ(c.get("/api/highlights").json()["jobs"][0]["montage_count"], 2);

  // Deleting the latest: the single-render routes fall back to the one left.
  EXPECT_EQ(c.del("/api/highlights/" + id + "/montages/" + second).status, 200);
  // A repeated delete is a 404, not a second success.
  EXPECT_EQ(c.del("/api/highlights/" + id + "/montages/" + second).status, 404);
  EXPECT_EQ(c.get("/api/highlights/" + id + "/montages/" + second + "/download").status, 404);
  EXPECT_FALSE(fs::exists(job_dir(id) / "montage" / second));
  EXPECT_EQ(c.get("/api/highlights/" + id + "/montage").json()["montage_id"], first);
  EXPECT_EQ(c.get("/api/highlights/" + id + "/montages").json()["montages"].size(), 1u);
  EXPECT_EQ(c.get("/api/highlights").json()["jobs"][0]["montage_count"], 1);
  // Removed behind the server's back: the montage's record remains, so the download has to notice
  // the missing file itself.
  fs::remove(output);
  EXPECT_EQ(c.get("/api/highlights/" + id + "/montage/download").json()["detail"], "Montage file is no longer available.");
}

// Clips that overlap in the source are rendered once: the output is as long as the merged plan,
// not as the clips asked for.
TEST_F(Review, OverlappingClipsShowTheirFootageOnce) {
  std::string id = restore(result_with(OJson::array({candidate("event-001", 2.0), candidate("event-002", 12.0)})));
  HttpClient c(server_->port());
  // The clips share 4.0 to 5.0 s, so the merged plan runs from 0.5 to 13.5, which is 13.0 s, one
  // second less than 4.5 + 9.5.
  OJson body{{"title", "double"},
             {"clips", OJson::array({OJson{{"id", "event-001"}, {"start", 0.5}, {"end", 5.0}},
                                     OJson{{"id", "event-002"}, {"start", 4.0}, {"end", 13.5}}})}};
  auto started = c.post_json("/api/highlights/" + id + "/montage", body);
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(eventually([&] { return c.get("/api/highlights/" + id + "/montage").json()["status"] != "processing"; },
                         std::chrono::milliseconds(120000)));
  auto view = c.get("/api/highlights/" + id + "/montage").json();
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["plan"], OJson::parse(R"([{"start": 0.5, "end": 13.5, "ids": ["event-001", "event-002"]}])"));
  bool said = false;
  // The lines are searched as a whole because neither the position of the message nor its prefix
  // matters here.
  for (const auto& line : view["logs"]) {
    said = said || line.get<std::string>().find("Merged event-001 and event-002 into one clip (0.50-13.50 s)") !=
                       std::string::npos;
  }
  EXPECT_TRUE(said) << view["logs"].dump();
  auto listed = c.get("/api/highlights/" + id + "/montages").json()["montages"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NEAR(listed[0]["length"].get<double>(), 13.0, 0.15) << "4.5 s + 9.5 s would be 14 s";
}

// A title that names a file of the job (an upload is stored as source.mp4) leaves that file alone.
TEST_F(Review, AMontageTitledLikeAJobFileLeavesTheFileAlone) {
  std::string id = restore(result_with(OJson::array({candidate("e1", 2.0)})));
  // The job was restored on the shared source outside its directory, so this text is not what the
  // render reads; it stands where an upload would.
  write_text(job_dir(id) / "source.mp4", "the uploaded recording");
  HttpClient c(server_->port());
  OJson body{{"title", "source"}, {"clips", OJson::array({OJson{{"id", "e1"}, {"start", 1.0}, {"end", 4.0}}})}};
  ASSERT_EQ(c.post_json("/api/highlights/" + id + "/montage", body).status, 200);
  // Checked now and again after the render, so neither starting nor finishing may write over the
  // file.
  EXPECT_EQ(read_text(job_dir(id) / "source.mp4"), "the uploaded recording");
  ASSERT_TRUE(eventually([&] { return c.get("/api/highlights/" + id + "/montage").json()["status"] != "processing"; },
                         std::chrono::milliseconds(120000)));
  EXPECT_EQ(c.get("/api/highlights/" + id + "/montage").json()["status"], "done");
  EXPECT_EQ(read_text(job_dir(id) / "source.mp4"), "the uploaded recording");
  auto download = c.get("/api/highlights/" + id + "/montage/download");
  ASSERT_EQ(download.status, 200);
  EXPECT_NE(download.header("content-disposition").find("filename=\"source.mp4\""), std::string::npos);
  // An MP4 opens with a four-byte size and then the box type "ftyp", which tells the rendered
  // video from the planted text of the same name.
  EXPECT_EQ(download.body.substr(4, 4), "ftyp");
}

TEST_F(Review, DeletingDuringARenderCancelsIt) {
  std::string id = restore(result_with(OJson::array({candidate("e1", 5.0)})));
  HttpClient c(server_->port());
  // From 1.0 to 16.0 is 15 s, the longest clip allowed, to keep the render busy while the delete
  // arrives.
  OJson body{{"clips", OJson::array({OJson{{"id", "e1"}, {"start", 1.0}, {"end", 16.0}}})},
             {"settings", OJson{{"aspect", "9:16"}, {"quality", "high"}}}};
  ASSERT_EQ(c.post_json("/api/highlights/" + id + "/montage", body).status, 200);
  // A 15 s portrait render takes far longer than this request.
  auto first = c.del("/api/highlights/" + id).json()["status"];
  EXPECT_EQ(first, "cancelling");
  // The steps below make sense only if the delete met a running render; with another answer just
  // the final directory check is left.
  if (first == "cancelling") {
    ASSERT_TRUE(eventually([&] { return c.get("/api/highlights/" + id + "/montage").json()["status"] != "processing"; }));
    auto view = c.get("/api/highlights/" + id + "/montage").json();
    EXPECT_EQ(view["status"], "cancelled");
    EXPECT_EQ(view["phase"], "Cancelled");
    EXPECT_EQ(c.get("/api/highlights/" + id + "/montage/download").status, 409);
    // The status can change before the render's child process has gone, so this is polled too.
    EXPECT_TRUE(eventually([&] { return server_->children().empty(); }));
    // Only the render stopped: the job is whole, its frames are still served.
    EXPECT_EQ(c.get("/api/highlights/" + id).json()["status"], "done");
    EXPECT_EQ(c.get("/api/highlights/" + id + "/frame/e1").status, 200);
    // The first delete stopped the render and kept the job; with nothing running, the second one
    // removes the job and its directory.
    EXPECT_EQ(c.del("/api/highlights/" + id).json()["status"], "deleted");
  }
  EXPECT_FALSE(fs::exists(job_dir(id)));
}

// A preset's longest length is held when the montage is asked for: the refusal names both
// lengths, and nothing is rendered or written; one that fits starts.
TEST_F(Review, APresetRefusesALongerMontageBeforeAnyWork) {
  OJson candidates = OJson::array();
  OJson clips = OJson::array();
  // Five clips of 15 s start at 0, 20, 40, 60 and 80, 75 s in all. The 5 s gaps keep them from
  // being merged, each event lies 7 s into its clip, and the last clip ends at 95, inside the
  // claimed 100 s.
  for (int i = 0; i < 5; ++i) {
    const std::string cid = "m" + std::to_string(i);
    candidates.push_back(candidate(cid, 20.0 * i + 7.0));
    clips.push_back(OJson{{"id", cid}, {"start", 20.0 * i}, {"end", 20.0 * i + 15.0}});
  }
  // The document says 100 s at 30 frames a second: the plan needs no probe of the source.
  OJson result = result_with(candidates, 100.0);
  result["fps"] = 30.0;
  std::string id = restore(result);
  HttpClient c(server_->port());
  // Four clips make exactly 60 s, so in the second case it is the title card's 0.5 s that goes
  // over: the card counts towards the length.
  struct Case {
    std::string name;
    OJson clips;
    OJson settings;
    std::string detail;
  } cases[] = {
      {"75 s for Status", clips, OJson{{"preset", "status"}},
       "The montage would last 75.0 s, longer than the 60 s that WhatsApp Status allows."},
      {"60 s and a title card", OJson(std::vector<OJson>(clips.begin(), clips.begin() + 4)),
       OJson{{"preset", "status"}, {"title", OJson{{"text", "GG"}, {"seconds", 0.5}}}},
       "The montage would last 60.5 s, longer than the 60 s that WhatsApp Status allows."},
  };
  for (const auto& k : cases) {
    auto r = c.post_json("/api/highlights/" + id + "/montage", OJson{{"clips", k.clips}, {"settings", k.settings}});
    EXPECT_EQ(r.status, 422) << k.name << ": " << r.body;
    EXPECT_EQ(r.json()["detail"], k.detail) << k.name;
  }
  EXPECT_EQ(c.get("/api/highlights/" + id + "/montage").json()["detail"], "Montage render has not been started.");
  EXPECT_EQ(c.get("/api/highlights/" + id + "/montages").json()["montages"], OJson::array());
  EXPECT_FALSE(fs::exists(job_dir(id) / "montage")) << "a montage's directory was made";

  // The same clips take no preset, or one that allows them, and start.
  auto started = c.post_json("/api/highlights/" + id + "/montage",
                             OJson{{"clips", clips}, {"settings", OJson{{"preset", "shorts"}}}});
  EXPECT_EQ(started.status, 200) << started.body;
  // Waits for the render to end, whatever its outcome: the real source lasts 20 s, so most of
  // these clips have no footage behind them and only the start is tested.
  ASSERT_TRUE(eventually([&] { return c.get("/api/highlights/" + id + "/montage").json()["status"] != "processing"; },
                         std::chrono::seconds(60)));
}

TEST_F(Review, EachClipAsItsOwnFileInOneZip) {
  std::string id = restore(result_with(OJson::array({candidate("event-001", 2.0), candidate("event-002", 12.0)})));
  HttpClient c(server_->port());
  const std::string api = "/api/highlights/" + id;
  // The later event is listed first, so the names in the zip can show that the request's order is
  // kept and not the order in time.
  OJson body{{"title", "Top plays"},
             {"clips", OJson::array({OJson{{"id", "event-002"}, {"start", 10.0}, {"end", 13.5}},
                                     OJson{{"id", "event-001"}, {"start", 0.5}, {"end", 4.0}}})},
             {"settings", OJson{{"preset", "status"}, {"title", OJson{{"text", "Not in the clips"}}}}}};
  auto started = c.post_json(api + "/clips", body);
  ASSERT_EQ(started.status, 200) << started.body;
  // An export takes its id from the same field as a montage and is followed on the same route.
  const std::string export_id = started.json()["montage_id"];
  // Followed and refused as a render: one at a time per job, not downloadable until done.
  EXPECT_EQ(c.get(api + "/montage").json()["montage_id"], export_id);
  ASSERT_TRUE(eventually([&] { return c.get(api + "/montage").json()["status"] != "processing"; },
                         std::chrono::seconds(120)));
  auto view = c.get(api + "/montage").json();
  ASSERT_EQ(view["status"], "done") << view.dump();
  EXPECT_EQ(view["filename"], "Top-plays-clips.zip");

  auto zip = c.get(api + "/clips/" + export_id + "/download");
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.header("content-type"), "application/zip");
  EXPECT_NE(zip.header("content-disposition").find("filename=\"Top-plays-clips.zip\""), std::string::npos);
  const fs::path unpacked = work_->path() / ("clips-" + export_id);
  fs::create_directories(unpacked);
  write_text(unpacked / "clips.zip", zip.body);
  // Python's zipfile reads the archive independently of the server. testzip checks the checksum of
  // each entry and returns None when all match; the names are printed in archive order.
  auto unzip = trovik::core::Subprocess::run(
      {"python3", "-c",
       "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nz.extractall(sys.argv[2])\n"
       "print(' '.join(z.namelist()))",
       (unpacked / "clips.zip").string(), unpacked.string()});
  ASSERT_EQ(unzip.exit_code, 0) << unzip.err;
  // In the request's order, each named by its moment and the moment's time.
  EXPECT_EQ(unzip.out, "01-event-002-0m12s.mp4 02-event-001-0m02s.mp4\n");
  // Both clips are 3.5 s: 13.5 - 10.0 and 4.0 - 0.5. A title card in either file would make it
  // longer, so the length also shows that the title setting was left out.
  const std::pair<const char*, double> files[] = {{"01-event-002-0m12s.mp4", 3.5}, {"02-event-001-0m02s.mp4", 3.5}};
  for (const auto& [name, length] : files) {
    auto probe = trovik::core::Subprocess::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "stream=width,height:format=duration", "-of", "json",
                                                (unpacked / name).string()});
    ASSERT_EQ(probe.exit_code, 0) << name << ": " << probe.err;
    OJson info = OJson::parse(probe.out);
    EXPECT_EQ(info["streams"][0]["width"], 720) << name;
    EXPECT_EQ(info["streams"][0]["height"], 1280) << name;
    // ffprobe writes the duration as a JSON string, hence the conversion.
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), length, 0.2) << name;
  }
  // Kept among the job's montages; in its directory only the zip and its record.
  bool listed = false;
  // Kept in a variable because the loop walks a part of it: before C++23, a temporary document
  // would be destroyed before the first pass.
  const OJson montages = c.get(api + "/montages").json();
  for (const auto& m : montages["montages"]) listed |= m["montage_id"] == export_id;
  EXPECT_TRUE(listed) << montages.dump();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(job_dir(id) / "montage" / export_id)) names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order. After sorting, the capital T comes before the small
  // m.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Top-plays-clips.zip", "montage.json"}));

  // A montage's MP4 is no export of clips.
  OJson mp4_body = body;
  // An empty object drops the preset and the title, leaving a plain montage with the same clips.
  mp4_body["settings"] = OJson::object();
  auto montage = c.post_json(api + "/montage", mp4_body);
  ASSERT_EQ(montage.status, 200) << montage.body;
  ASSERT_TRUE(eventually([&] { return c.get(api + "/montage").json()["status"] != "processing"; },
                         std::chrono::seconds(120)));
  auto not_clips = c.get(api + "/clips/" + montage.json()["montage_id"].get<std::string>() + "/download");
  // The id is a real montage of this job and still gets a 404, since the clips route serves
  // exports only.
  EXPECT_EQ(not_clips.status, 404);
  EXPECT_EQ(not_clips.json()["detail"], "These clips were not exported.");
}

TEST_F(Review, ClipsOfAnUnfinishedJobAreRefused) {
  HttpClient c(server_->port());
  auto up = c.request("POST", "/api/highlights/analyze?ign=Player&filename=x.mp4", "garbage");
  std::string id = up.json()["job_id"];
  // The refusal is the same as for a montage, and it comes before the unknown id x is looked at.
  auto clips = c.post_json("/api/highlights/" + id + "/clips",
                           OJson{{"clips", OJson::array({OJson{{"id", "x"}, {"start", 0}, {"end", 3}}})}});
  EXPECT_EQ(clips.status, 409);
  EXPECT_EQ(clips.json()["detail"], "Analysis must finish before montage export.");
  EXPECT_TRUE(eventually([&] { return c.get("/api/highlights/" + id).json()["status"] != "processing"; }));
}
