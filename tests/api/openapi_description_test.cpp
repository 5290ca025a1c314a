// The API description against the running service: the document is valid OpenAPI, every
// operation is described, and real answers of every route (successes and refusals) match the
// schemas described for their status and content type. The checking is done by a pinned OpenAPI
// validator and a JSON Schema validator from npm (tests/api/openapi_check, installed by setup).
//
// A route added to the service needs an exercise here: the check fails for any operation whose
// success answer was never seen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/core/subprocess.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"
#include "tools/gameplay/gameplay_clip.hpp"

using namespace trovik::testing;
namespace fs = std::filesystem;
namespace gp = trovik::gameplay;

namespace {

// One recorded answer, in one of two forms. With component set, only body is used, and check()
// dereferences it untested, so it must hold a value. Otherwise operation, status, content type and
// body all go to the checker.
struct Sample {
  std::string component;  // when set: body is checked against this named schema
  std::string operation;
  int status = 0;
  std::string content_type;
  // An empty string and no value differ: the first is an answer with an empty body, the second
  // reaches the checker as JSON null.
  std::optional<std::string> body;  // none for binary bodies
};

// A raw HTTP answer split into status, content type and body.
Sample parse_raw(const std::string& operation, const std::string& raw) {
  Sample s;
  s.operation = operation;
  // "HTTP/1.1 " is nine characters, so "HTTP/1.1 400 Bad Request" yields 400. An answer with
  // another start, such as an empty one, keeps status 0.
  if (raw.rfind("HTTP/1.1 ", 0) == 0) s.status = std::stoi(raw.substr(9, 3));
  auto end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  // The lower-cased copy serves only for finding the header. It has the same length as head, so
  // offsets found in it also fit head, from which the value is cut with its case intact.
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto at = lower.find("\r\ncontent-type:"); at != std::string::npos) {
    // 15 is the length of the search text: two for the line break and 13 for "content-type:".
    auto value = at + 15;
    // When this is the last header, find() returns npos and the length becomes huge; substr() then
    // stops at the end of head, which is the right cut.
    s.content_type = head.substr(value, lower.find("\r\n", value) - value);
    while (!s.content_type.empty() && s.content_type.front() == ' ') s.content_type.erase(0, 1);
  }
  s.body = end == std::string::npos ? std::string() : raw.substr(end + 4);
  return s;
}

// Each test gets its own scratch directory, server and sample list. The tests collect answers
// through record(), call() or samples_ directly, and hand the whole list to check() as their last
// request-related step, since only samples recorded by then are judged.
class ApiDescription : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to exist first, because the server's work root is built from its path.
    work_ = std::make_unique<ScratchDir>("trovik-openapi");
    server_ = std::make_unique<ServerProcess>(
        std::map<std::string, std::string>{{"TROVIK_WORK_ROOT", (work_->path() / "jobs").string()}},
        std::vector<std::string>{"TROVIK_LOCAL_API_TOKEN"});
  }

  // binary leaves the body out only for status 200. A refusal from an image or video route, say a
  // 410, still keeps its body so that it can be matched against a schema.
  void record(const std::string& operation, const HttpResponse& r, bool binary = false) {
    Sample s;
    s.operation = operation;
    s.status = r.status;
    s.content_type = r.header("content-type");
    if (!binary || r.status != 200) s.body = r.body;
    samples_.push_back(s);
  }
  // A request whose answer is recorded for an operation; returns the answer.
  HttpResponse call(HttpClient& c, const std::string& operation, const std::string& method, const std::string& target,
                    const std::string& body = "", int expected = 0) {
    // A non-empty body is sent as JSON whatever it holds, so requests that need other headers use
    // c.request() or raw_request() and record the answer themselves.
    auto r = c.request(method, target, body, body.empty() ? Headers{} : Headers{{"Content-Type", "application/json"}});
    // With expected left at 0 the status is not checked here. A mismatch does not stop the test,
    // and the answer is recorded either way.
    if (expected != 0) {
      EXPECT_EQ(r.status, expected) << method << " " << target << " " << r.body;
    }
    record(operation, r);
    return r;
  }
  // Sends hand-written bytes over a client of its own, so a malformed request cannot disturb the
  // connection state of the client used for the ordinary calls.
  std::string raw_request(const std::string& head_and_body) {
    HttpClient c(server_->port());
    return c.raw(head_and_body);
  }
  // The line carries its own line break, so callers append the next header directly after it.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; }

  // Polls until the job leaves "queued" and "processing", so "done" and "error" both end the wait
  // and the caller must compare the status. The last view is returned even after the three-minute
  // limit, as EXPECT_TRUE does not leave the function. These polls are not recorded as samples.
  OJson wait_job(HttpClient& c, const std::string& id) {
    OJson view;
    EXPECT_TRUE(eventually(
        [&] {
          view = c.get("/api/highlights/" + id).json();
          return view["status"] != "queued" && view["status"] != "processing";
        },
        std::chrono::milliseconds(180000)));
    return view;
  }
  // Like wait_job(), but for the job's current render. Any status other than 200 also ends the
  // wait, so a refusal comes back at once as its error body instead of using up the time limit.
  OJson wait_render(HttpClient& c, const std::string& id) {
    OJson view;
    EXPECT_TRUE(eventually(
        [&] {
          auto r = c.get("/api/highlights/" + id + "/montage");
          view = r.json();
          return r.status != 200 || view["status"] != "processing";
        },
        std::chrono::milliseconds(180000)));
    return view;
  }

  // Runs the checker over the document and the samples; returns (exit code, its report).
  std::pair<int, std::string> check(const OJson& doc) {
    fs::path doc_file = work_->path() / "openapi.json";
    fs::path sample_file = work_->path() / "samples.json";
    write_text(doc_file, doc.dump());
    OJson list = OJson::array();
    for (const auto& s : samples_) {
      if (!s.component.empty()) {
        list.push_back(OJson{{"component", s.component}, {"body", *s.body}});
        continue;
      }
      // The body travels as a string, not as parsed JSON. dump() throws on strings that are not
      // valid UTF-8, so image, video and zip bodies must be left empty here; a JPEG's leading 0xFF
      // byte would already be enough to end the test.
      list.push_back(OJson{{"operation", s.operation},
                           {"status", s.status},
                           {"content_type", s.content_type},
                           {"body", s.body ? OJson(*s.body) : OJson(nullptr)}});
    }
    write_text(sample_file, list.dump());
    fs::path script = repo_root() / "tests" / "api" / "openapi_check" / "check.mjs";
    // Without this test a missing install would surface as a module error from node. The -1 fails
    // a check for exit code 0, and the text tells the reader what to run.
    if (!fs::exists(script.parent_path() / "node_modules")) {
      return {-1, "tests/api/openapi_check/node_modules is missing: run scripts/setup.sh"};
    }
    auto r = trovik::core::Subprocess::run({"node", script.string(), doc_file.string(), sample_file.string()});
    // Both streams are joined because the second test searches the report for messages and should
    // not depend on which stream they were written to.
    return {r.exit_code, r.out + r.err};
  }

  // Members are destroyed in reverse order, so server_ goes before work_. Keep this order, or the
  // directory object would be destroyed while the server object that works in it still exists.
  std::unique_ptr<ScratchDir> work_;
  fs::path clip_;
  std::unique_ptr<ServerProcess> server_;
  std::vector<Sample> samples_;
};

}  // namespace

// One long scenario whose order matters, since later steps use the state left by earlier ones. job
// is the finished analysis, failed ends in "error", restored takes moments, reels, exports and
// music, and unreadable has a source overwritten after its restore. ASSERT guards what later steps
// cannot do without; EXPECT lets the remaining routes still be exercised.
TEST_F(ApiDescription, RealAnswersOfEveryRouteMatchTheDescription) {
  // A short clip with one knock.
  gp::Scenario scenario;
  // At 3.0 in a six-second clip the event has footage on both sides, which the frame at offset -1,
  // the strip from -1 to 1 and the three-second montage window all draw on.
  scenario.events = {{3.0, gp::Reason::knock}};
  gp::ClipOptions options;
  options.duration = 6.0;
  clip_ = work_->path() / "media" / "gameplay.mp4";
  fs::create_directories(clip_.parent_path());
  gp::make_gameplay_clip(clip_, options, scenario);

  HttpClient c(server_->port());
  const fs::path media = clip_.parent_path();
  const std::string api = "/api/highlights";
  auto path_body = [](const fs::path& source, const std::string& ign = "TrovikAce") {
    return OJson{{"source_path", source.string()}, {"ign", ign}}.dump();
  };

  call(c, "healthcheck", "GET", "/health", "", 200);
  auto doc_answer = call(c, "openapi", "GET", "/openapi.json", "", 200);
  OJson doc = doc_answer.json();

  // Files for the refusals of a local source.
  write_text(media / "notes.txt", "not a video");
  write_text(media / "empty.mp4", "");
  write_text(media / "broken.mp4", std::string(4096, 'x'));
  // A directory with a video extension: its name alone gives no ground for refusal, so the 422
  // below has to come from what the path is.
  fs::create_directories(media / "folder.mp4");
  {
    int fd = ::open((media / "huge.mp4").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 50 x 1,073,741,824 is 53,687,091,200, and the limit is passed by one. ftruncate() sets the
    // size without writing data, so where sparse files are supported this takes almost no disk
    // space.
    ASSERT_EQ(::ftruncate(fd, 53687091201LL), 0);  // sparse: one byte over 50 GiB
    ::close(fd);
  }

  // The analysis whose result the other routes work on.
  std::string job = call(c, "start_local_analysis", "POST", api + "/analyze-path", path_body(clip_), 200).json()["job_id"];
  // Asked before any wait, so the view of an unfinished job can be among the samples. The same
  // route is recorded again once the job is done, when the view carries a result.
  call(c, "analysis_status", "GET", api + "/" + job, "", 200);
  // A relative path is refused as invalid input with 422, while the absolute path to a missing
  // file in the next call gives 404.
  call(c, "start_local_analysis", "POST", api + "/analyze-path", path_body("relative.mp4"), 422);
  call(c, "start_local_analysis", "POST", api + "/analyze-path", path_body(media / "missing.mp4"), 404);
  call(c, "start_local_analysis", "POST", api + "/analyze-path", path_body(media / "folder.mp4"), 422);
  call(c, "start_local_analysis", "POST", api + "/analyze-path", path_body(media / "notes.txt"), 415);
  call(c, "start_local_analysis", "POST", api + "/analyze-path", path_body(media / "empty.mp4"), 422);
  call(c, "start_local_analysis", "POST", api + "/analyze-path", path_body(media / "huge.mp4"), 413);
  call(c, "start_local_analysis", "POST", api + "/analyze-path", OJson{{"ign", "Player"}}.dump(), 422);
  call(c, "start_local_analysis", "POST", api + "/analyze-path", "{not json", 422);
  // A source that is no video: the job ends in "error".
  std::string failed = call(c, "start_local_analysis", "POST", api + "/analyze-path", path_body(media / "broken.mp4"), 200)
                           .json()["job_id"];

  OJson view = wait_job(c, job);
  ASSERT_EQ(view["status"], "done") << view.dump();
  call(c, "analysis_status", "GET", api + "/" + job, "", 200);
  // The first candidate supplies the event id and time for the frame, strip, montage and restore
  // steps, so an empty list has to stop the test here.
  ASSERT_FALSE(view["result"]["candidates"].empty()) << view["result"].dump();
  OJson result = view["result"];
  // The status view takes saved documents too; an analysis' own result is the full document.
  samples_.push_back(Sample{"AnalysisResult", "", 0, "", result.dump()});
  OJson event = result["candidates"][0];
  const std::string event_id = event["id"];
  const double event_time = event["time"];
  // Waiting here settles the failed job, so the 409 answers expected from it later come from a job
  // in "error" and not from one still running.
  EXPECT_EQ(wait_job(c, failed)["status"], "error");
  call(c, "analysis_status", "GET", api + "/" + failed, "", 200);
  call(c, "analysis_status", "GET", api + "/" + std::string(32, '0'), "", 404);

  // Uploads.
  std::string clip_bytes = read_text(clip_);
  // The clip's bytes are the request body itself, with ign and filename in the query. call() would
  // label them as JSON, so the request is made directly.
  auto upload = c.request("POST", api + "/analyze?ign=TrovikAce&filename=upload.mp4", clip_bytes);
  EXPECT_EQ(upload.status, 200) << upload.body;
  EXPECT_EQ(upload.header("x-highlight-job-id"), upload.json()["job_id"]);
  record("start_analysis", upload);
  // This and the next two answers are recorded without an expected status. The test relies on the
  // checker to find each status described and its body matching. The ign here decodes to "ab" with
  // a space on either side.
  record("start_analysis", c.request("POST", api + "/analyze?ign=%20ab%20&filename=a.mp4", clip_bytes));
  record("start_analysis", c.request("POST", api + "/analyze?ign=Player&filename=a.txt", clip_bytes));
  record("start_analysis", c.request("POST", api + "/analyze?ign=Player&filename=a.mp4", ""));
  // The header announces about 100 TB and no body follows, so the answer has to be given on the
  // header alone.
  samples_.push_back(parse_raw("start_analysis", raw_request("POST " + api + "/analyze?ign=Player&filename=a.mp4 HTTP/1.1\r\n" +
                                                             host() + "Content-Length: 99999999999999\r\n\r\n")));
  samples_.push_back(parse_raw("start_analysis", raw_request("POST " + api + "/analyze?ign=Player&filename=a.mp4 HTTP/1.1\r\n" +
                                                             host() + "Content-Length: 12x\r\n\r\n")));
  // back() is the sample just pushed, so each such check must directly follow its push_back().
  EXPECT_EQ(samples_.back().status, 400) << samples_.back().body.value_or("");
  // The request layers' refusals: a Host that is not the service's own, a chunk size that is no
  // number.
  samples_.push_back(parse_raw("healthcheck", raw_request("GET /health HTTP/1.1\r\nHost: evil.example\r\n"
                                                          "Connection: close\r\n\r\n")));
  EXPECT_EQ(samples_.back().status, 403) << samples_.back().body.value_or("");
  // Chunk sizes are hexadecimal, so "zz" cannot be read as one. The body after it would otherwise
  // be plain JSON.
  samples_.push_back(parse_raw("restore_analysis", raw_request("POST " + api + "/restore HTTP/1.1\r\n" + host() +
                                                               "Content-Type: application/json\r\n"
                                                               "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n")));
  EXPECT_EQ(samples_.back().status, 400) << samples_.back().body.value_or("");
  std::string uploaded = upload.json()["job_id"];
  // Nothing waited for this upload's analysis, so the delete may meet it running or finished, and
  // 200 is expected in both cases.
  call(c, "cancel_or_delete", "DELETE", api + "/" + uploaded, "", 200);

  // Restore.
  auto restore_body = [&](const fs::path& source, const OJson& saved) {
    return OJson{{"source_path", source.string()}, {"ign", "Player"}, {"result", saved}}.dump();
  };
  std::string restored = call(c, "restore_analysis", "POST", api + "/restore", restore_body(clip_, result), 200).json()["job_id"];
  call(c, "analysis_status", "GET", api + "/" + restored, "", 200);
  call(c, "restore_analysis", "POST", api + "/restore", restore_body(clip_, OJson{{"duration", 0}, {"candidates", OJson::array()}}), 422);
  call(c, "restore_analysis", "POST", api + "/restore", restore_body(media / "notes.txt", result), 415);
  // A minimal saved document: a duration and one candidate with just an id and a time. The restore
  // of replaced.mp4 below expects 200 for it.
  OJson broken_result = {{"duration", 6.0}, {"candidates", OJson::array({OJson{{"id", event_id}, {"time", event_time}}})}};
  call(c, "restore_analysis", "POST", api + "/restore", restore_body(media / "broken.mp4", result), 422);
  // A source replaced after its job was made: its frames are refused, its render fails.
  write_small_video(media / "replaced.mp4");
  std::string unreadable = call(c, "restore_analysis", "POST", api + "/restore", restore_body(media / "replaced.mp4", broken_result), 200)
                               .json()["job_id"];
  // The overwrite must come after the restore. Done earlier, the restore would meet the same
  // content as broken.mp4, which is refused with 422, and there would be no job to test.
  write_text(media / "replaced.mp4", std::string(4096, 'x'));

  // Frames.
  const std::string frame = api + "/" + job + "/frame/" + event_id;
  auto jpeg = c.get(frame + "?offset=-1");
  EXPECT_EQ(jpeg.status, 200) << jpeg.body;
  // JPEG data starts with the bytes FF D8 FF, so this shows an image was sent and not an error
  // text with status 200.
  EXPECT_EQ(jpeg.body.substr(0, 3), std::string("\xFF\xD8\xFF"));
  record("candidate_frame", jpeg, true);
  call(c, "candidate_frame", "GET", frame + "?offset=9", "", 422);
  call(c, "candidate_frame", "GET", api + "/" + job + "/frame/event-999", "", 404);
  // The failed job has no result to take frames from, hence 409. The next call differs: that job
  // is usable but its source can no longer be read, hence 410.
  call(c, "candidate_frame", "GET", api + "/" + failed + "/frame/" + event_id, "", 409);
  call(c, "candidate_frame", "GET", api + "/" + unreadable + "/frame/" + event_id, "", 410);
  const std::string strip = api + "/" + job + "/strip/" + event_id;
  auto sheet = c.get(strip + "?from=-1&to=1&count=3");
  EXPECT_EQ(sheet.status, 200) << sheet.body;
  record("candidate_strip", sheet, true);
  call(c, "candidate_strip", "GET", strip + "?from=1&to=-1", "", 422);
  call(c, "candidate_strip", "GET", strip + "?count=13", "", 422);
  call(c, "candidate_strip", "GET", api + "/" + job + "/strip/event-999", "", 404);
  call(c, "candidate_strip", "GET", api + "/" + failed + "/strip/" + event_id, "", 409);
  call(c, "candidate_strip", "GET", api + "/" + unreadable + "/strip/" + event_id, "", 410);

  // Montage: start, follow, download, and the refusals.
  const std::string montage = api + "/" + job + "/montage";
  // These two 404 answers need a job that has never had a render, so they must stay ahead of the
  // first start_montage.
  call(c, "montage_status", "GET", montage, "", 404);
  call(c, "download_montage", "GET", montage + "/download", "", 404);
  // The window is always three seconds long. An event at 3.0 gives 1.0 to 4.0; one at 1.5 would
  // start at -0.5, so it is moved to 0.0 to 3.0.
  double start = std::max(0.0, event_time - 2.0);
  OJson clips = OJson::array({OJson{{"id", event_id}, {"start", start}, {"end", start + 3.0}}});
  OJson request = {{"title", "openapi check"}, {"clips", clips}, {"settings", OJson{{"quality", "small"}}}};
  call(c, "start_montage", "POST", montage, request.dump(), 200);
  call(c, "montage_status", "GET", montage, "", 200);
  // The same start with a length of one second, which is refused with 422 while three seconds are
  // accepted. It is used again for the clip export.
  OJson short_clip = {{"clips", OJson::array({OJson{{"id", event_id}, {"start", start}, {"end", start + 1.0}}})}};
  call(c, "start_montage", "POST", montage, short_clip.dump(), 422);
  call(c, "start_montage", "POST", montage, OJson{{"clips", OJson::array()}}.dump(), 422);
  call(c, "start_montage", "POST", api + "/" + failed + "/montage", request.dump(), 409);
  call(c, "start_montage", "POST", api + "/" + std::string(32, '0') + "/montage", request.dump(), 404);
  OJson render = wait_render(c, job);
  EXPECT_EQ(render["status"], "done") << render.dump();
  call(c, "montage_status", "GET", montage, "", 200);
  call(c, "analysis_status", "GET", api + "/" + job, "", 200);  // with its render
  auto mp4 = c.get(montage + "/download");
  EXPECT_EQ(mp4.status, 200);
  // An MP4 file opens with a four-byte box size followed by the box type, so "ftyp" stands at
  // offset 4.
  EXPECT_EQ(mp4.body.substr(4, 4), "ftyp");
  record("download_montage", mp4, true);
  // Answers whose bodies are bytes: status and content type only.
  auto record_bytes = [&](const std::string& operation, const HttpResponse& r) {
    // Unlike record() with binary set, this drops the body for any status, which the partial
    // answers with 206 need.
    samples_.push_back(Sample{"", operation, r.status, r.header("content-type"), std::nullopt});
  };
  auto mp4_part = c.get(montage + "/download", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(mp4_part.status, 206);
  record_bytes("download_montage", mp4_part);
  // Addresses this render by its own id, whereas the montage route above follows the job. The id
  // is read from the finished view.
  const std::string kept = api + "/" + job + "/montages/" + render["montage_id"].get<std::string>();
  call(c, "list_montages", "GET", api + "/" + job + "/montages", "", 200);
  call(c, "list_montages", "GET", api + "/" + std::string(32, '0') + "/montages", "", 404);
  record_bytes("download_montage_by_id", c.get(kept + "/download"));
  record_bytes("download_montage_by_id", c.get(kept + "/download", {{"Range", "bytes=0-9"}}));
  call(c, "download_montage_by_id", "GET", api + "/" + job + "/montages/" + std::string(32, 'a') + "/download", "", 404);
  call(c, "delete_montage", "DELETE", api + "/" + job + "/montages/" + std::string(32, 'a'), "", 404);
  call(c, "delete_montage", "DELETE", api + "/" + std::string(32, '0') + "/montages/" + std::string(32, 'a'), "", 404);

  // The review page's routes.
  call(c, "list_jobs", "GET", api, "", 200);
  const std::string source = api + "/" + job + "/source";
  auto whole = c.get(source);
  EXPECT_EQ(whole.status, 200);
  record_bytes("job_source", whole);
  auto part = c.get(source, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  record_bytes("job_source", part);
  auto outside = c.get(source, {{"Range", "bytes=999999999-"}});
  EXPECT_EQ(outside.status, 416);
  // Recorded with its body, unlike the two answers before it, because a 416 is a refusal whose
  // content is to be checked.
  record("job_source", outside);
  call(c, "job_source", "GET", api + "/" + std::string(32, '0') + "/source", "", 404);
  const std::string moments = api + "/" + restored + "/moments";
  call(c, "add_moment", "POST", moments, OJson{{"time", 1.0}}.dump(), 200);
  call(c, "analysis_status", "GET", api + "/" + restored, "", 200);  // with the moment added by hand
  // 999 seconds lies far beyond the six-second recording. The next request is refused for another
  // reason: it has no "time" key.
  call(c, "add_moment", "POST", moments, OJson{{"time", 999.0}}.dump(), 422);
  call(c, "add_moment", "POST", moments, OJson{{"when", 1.0}}.dump(), 422);
  call(c, "add_moment", "POST", api + "/" + failed + "/moments", OJson{{"time", 1.0}}.dump(), 409);
  call(c, "add_moment", "POST", api + "/" + std::string(32, '0') + "/moments", OJson{{"time", 1.0}}.dump(), 404);
  // Another player's kill, kept apart in a restored document, moved back among the candidates.
  OJson apart = result;
  OJson other = result["candidates"][0];
  // The copy needs an id of its own; with the original one it would share its id with the first
  // candidate.
  other["id"] = "event-900";
  apart["others"] = OJson::array({other});
  const std::string with_others =
      call(c, "restore_analysis", "POST", api + "/restore", restore_body(clip_, apart), 200).json()["job_id"];
  call(c, "analysis_status", "GET", api + "/" + with_others, "", 200);  // with others
  call(c, "keep_other", "POST", api + "/" + with_others + "/others/event-900/keep", "", 200);
  // The first call took the event out of the others, so the same request now finds nothing there
  // and gets 404.
  call(c, "keep_other", "POST", api + "/" + with_others + "/others/event-900/keep", "", 404);
  call(c, "keep_other", "POST", api + "/" + std::string(32, '0') + "/others/event-900/keep", "", 404);
  const std::string restored_montage = api + "/" + restored + "/montage";
  call(c, "cancel_montage", "DELETE", restored_montage, "", 404);
  call(c, "start_montage", "POST", restored_montage, request.dump(), 200);
  // Must follow the start at once: the 200 here and the "cancelled" below need the render to be
  // still unfinished. After that, a further cancel has nothing to stop and gives 409.
  call(c, "cancel_montage", "DELETE", restored_montage, "", 200);
  EXPECT_EQ(wait_render(c, restored)["status"], "cancelled");
  call(c, "cancel_montage", "DELETE", restored_montage, "", 409);
  // A montage longer than its preset allows, of a restored document of a longer recording.
  OJson longer = result;
  longer["duration"] = 100.0;
  longer["candidates"] = OJson::array();
  OJson long_clips = OJson::array();
  // Five clips of 15 seconds make 75 seconds. The first runs from 0 to 15 with its moment at 7,
  // the last from 80 to 95 with its moment at 87, so all lie within the stated duration of 100 and
  // only the total length is left to refuse.
  for (int i = 0; i < 5; ++i) {
    OJson moment = result["candidates"][0];
    moment["id"] = "event-" + std::to_string(800 + i);
    moment["time"] = 20.0 * i + 7.0;
    longer["candidates"].push_back(moment);
    long_clips.push_back(OJson{{"id", moment["id"]}, {"start", 20.0 * i}, {"end", 20.0 * i + 15.0}});
  }
  const std::string long_job =
      call(c, "restore_analysis", "POST", api + "/restore", restore_body(clip_, longer), 200).json()["job_id"];
  call(c, "start_montage", "POST", api + "/" + long_job + "/montage",
       OJson{{"clips", long_clips}, {"settings", OJson{{"preset", "status"}}}}.dump(), 422);
  auto page = c.get("/");
  EXPECT_EQ(page.status, 200);
  record_bytes("review_page", page);
  auto script = c.get("/static/app.js");
  EXPECT_EQ(script.status, 200);
  record_bytes("page_asset", script);
  // Sends the asset's own etag back, so the answer to a conditional request is checked against the
  // description as well.
  record_bytes("page_asset", c.get("/static/app.js", {{"If-None-Match", script.header("etag")}}));
  call(c, "page_asset", "GET", "/static/missing.js", "", 404);
  call(c, "media_link", "GET", api + "/" + job + "/media", "", 200);
  call(c, "get_review", "GET", api + "/" + job + "/review", "", 200);
  call(c, "get_review", "GET", api + "/" + std::string(32, '0') + "/review", "", 404);
  const std::string saved_review = R"({"revision": 0, "review": {"decisions": {"a": "keep"}, "trims": {"a": [1, 2]}}})";
  call(c, "save_review", "PUT", api + "/" + job + "/review", saved_review, 200);
  // The first save moved the stored revision on from 0, so repeating the same body is a conflict.
  // The next request names revision 1, so its 422 is about the content and not about the revision.
  call(c, "save_review", "PUT", api + "/" + job + "/review", saved_review, 409);
  call(c, "save_review", "PUT", api + "/" + job + "/review", R"({"revision": 1, "review": {"added": 1}})", 422);
  call(c, "save_review", "PUT", api + "/" + std::string(32, '0') + "/review", saved_review, 404);
  call(c, "media_link", "GET", api + "/" + std::string(32, '0') + "/media", "", 404);

  // The reel: a render like the others.
  call(c, "start_reel", "POST", api + "/" + restored + "/reel", R"({"threshold": 2})", 422);
  call(c, "start_reel", "POST", api + "/" + restored + "/reel", R"({"preset": "status", "length_seconds": 90})", 422);
  call(c, "start_reel", "POST", api + "/" + std::string(32, '0') + "/reel", "{}", 404);
  call(c, "start_reel", "POST", api + "/" + failed + "/reel", "{}", 409);
  call(c, "start_reel", "POST", api + "/" + restored + "/reel", R"({"threshold": 0})", 200);
  // The wait is needed before the next steps: the reel's id is used below, and the export started
  // afterwards is a render of the same job.
  const OJson reel = wait_render(c, restored);
  EXPECT_EQ(reel["status"], "done");

  // Each clip as its own file: an export run as a render, its zip downloaded.
  const std::string clips_route = api + "/" + restored + "/clips";
  call(c, "start_clip_export", "POST", clips_route, short_clip.dump(), 422);
  call(c, "start_clip_export", "POST", api + "/" + failed + "/clips", request.dump(), 409);
  call(c, "start_clip_export", "POST", api + "/" + std::string(32, '0') + "/clips", request.dump(), 404);
  // The id belongs to a real render, but to a reel and not to a clip export, so this route must
  // not find it.
  call(c, "download_clips", "GET", clips_route + "/" + reel["montage_id"].get<std::string>() + "/download", "", 404);
  const std::string exported =
      call(c, "start_clip_export", "POST", clips_route, request.dump(), 200).json()["montage_id"];
  EXPECT_EQ(wait_render(c, restored)["status"], "done");
  auto zip = c.get(clips_route + "/" + exported + "/download");
  EXPECT_EQ(zip.status, 200);
  // "PK" followed by 3 and 4 is the signature of a zip file's first entry, so an empty archive
  // would fail here too.
  EXPECT_EQ(zip.body.substr(0, 4), "PK\x03\x04");
  record_bytes("download_clips", zip);
  call(c, "download_clips", "GET", clips_route + "/" + std::string(32, 'a') + "/download", "", 404);

  // A music file for the montages of a finished job.
  call(c, "upload_music", "POST", api + "/" + restored + "/music?filename=beat.mp3", "not checked for sound", 200);
  call(c, "upload_music", "POST", api + "/" + restored + "/music?filename=beat.txt", "x", 422);
  call(c, "upload_music", "POST", api + "/" + restored + "/music?filename=beat.mp3", "", 422);
  call(c, "upload_music", "POST", api + "/" + failed + "/music?filename=beat.mp3", "x", 409);
  call(c, "upload_music", "POST", api + "/" + std::string(32, '0') + "/music?filename=beat.mp3", "x", 404);

  // A render that fails cannot be downloaded; a removed file is gone.
  call(c, "start_montage", "POST", api + "/" + unreadable + "/montage", request.dump(), 200);
  EXPECT_EQ(wait_render(c, unreadable)["status"], "error");
  call(c, "montage_status", "GET", api + "/" + unreadable + "/montage", "", 200);
  call(c, "download_montage", "GET", api + "/" + unreadable + "/montage/download", "", 409);
  // Depends on the layout below the work root: jobs, job id, "montage", montage id, file name.
  // fs::remove() returns false when nothing was there, so a changed layout fails here and not at
  // the 410 below.
  EXPECT_TRUE(fs::remove(work_->path() / "jobs" / job / "montage" / render["montage_id"].get<std::string>() /
                         render["filename"].get<std::string>()));
  call(c, "download_montage", "GET", montage + "/download", "", 410);
  // Comes after the 410 check because it removes the montage itself; the delete is expected to
  // succeed even though the file is already gone.
  call(c, "delete_montage", "DELETE", kept, "", 200);

  call(c, "cancel_or_delete", "DELETE", api + "/" + restored, "", 200);
  call(c, "cancel_or_delete", "DELETE", api + "/" + restored, "", 404);

  // The token guard.
  {
    // A second server with its own work root, which does not know this job. Getting 401 and not
    // 404 shows that the token is checked before the job is looked up.
    ServerProcess guarded({{"TROVIK_WORK_ROOT", (work_->path() / "guarded").string()}, {"TROVIK_LOCAL_API_TOKEN", "s3cret"}});
    HttpClient g(guarded.port());
    auto denied = g.get(api + "/" + job);
    EXPECT_EQ(denied.status, 401);
    record("analysis_status", denied);
  }

  // Has to stay last, since it judges the samples gathered so far and a route exercised after it
  // would count as never seen.
  auto [code, report] = check(doc);
  EXPECT_EQ(code, 0) << report;
}

// Guards the test above against a checker that accepts everything. Only the parsed copy of the
// document is changed; the server and its answer stay as they are.
TEST_F(ApiDescription, TheCheckFailsForARouteWithoutDescription) {
  // The same check must refuse a document in which one route lost its description and answers.
  HttpClient c(server_->port());
  OJson doc = c.get("/openapi.json").json();
  record("healthcheck", c.get("/health"));
  doc["paths"]["/health"]["get"].erase("description");
  // Leaves only a 500 answer. That causes two separate complaints: no success answer is described,
  // and the recorded 200 has no matching status.
  doc["paths"]["/health"]["get"]["responses"] = OJson{{"500", OJson{{"$ref", "#/components/responses/InternalError"}}}};
  auto [code, report] = check(doc);
  // A missing install also gives a code other than 0, so the three messages below are what prove
  // that the checker ran and found these very gaps.
  EXPECT_NE(code, 0) << report;
  EXPECT_NE(report.find("GET /health: no description"), std::string::npos) << report;
  EXPECT_NE(report.find("GET /health: no success answer described"), std::string::npos) << report;
  EXPECT_NE(report.find("healthcheck 200: status not described"), std::string::npos) << report;
}
