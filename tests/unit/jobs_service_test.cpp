// The job service with fake engines: the records and their logs, progress, the queues of
// analyses and renders, the words of a failure, and the console lines of a job's life.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/log.hpp"
#include "app/jobs/job_service.hpp"
#include "app/jobs/refusals.hpp"
#include "app/services/bgmi_highlights/pipeline.hpp"
#include "app/services/montage/renderer.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::jobs;
using trovik::testing::eventually;
using trovik::testing::ScratchDir;

namespace {

// Strips the stamp from a log line: eight characters of HH:MM:SS and two spaces make ten. A line
// shorter than that makes substr throw.
std::string message_of(const std::string& line) { return line.substr(10); }

// An analysis engine whose runs wait until released and then do what the test set.
struct FakeAnalysis {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  // Counts the runs that have entered the engine, including those still held, so a test can tell a
  // running job from one in the queue.
  int started = 0;
  std::function<Json(const trovik::core::ProgressCallback&)> body = [](const trovik::core::ProgressCallback&) {
    return Json{{"duration", 10.0}, {"candidates", Json::array()}};
  };

  Engines::Analyze analyze() {
    return [this](const std::string&, const std::string&, const trovik::core::ProgressCallback& progress,
                  const trovik::core::CancelEvent&, const std::string&) {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
      auto run = body;
      lock.unlock();
      return trovik::bgmi::AnalysisResult::read(run(progress));
    };
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  int runs() {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.WORK_ROOT = work_.path() / "jobs";
    settings_.MODEL_PATH = work_.path() / "model.onnx";
    settings_.MAX_ANALYSES = 1;
    std::filesystem::create_directories(settings_.WORK_ROOT);
    video_ = work_.path() / "match.mp4";
    trovik::testing::write_text(video_, "bytes");
  }
  std::unique_ptr<JobService> start(Engines engines) {
    return std::make_unique<JobService>(settings_, std::move(engines));
  }
  Engines fake(FakeAnalysis& analysis) {
    Engines e;
    e.analyze = analysis.analyze();
    return e;
  }
  static Json status(JobService& s, const std::string& id) { return Json::parse(s.status_text(id)); }
  // A finished analysis with one kill at 10 s, and a render of one clip around it.
  static Json one_kill(const trovik::core::ProgressCallback&) {
    return Json{{"duration", 30.0}, {"candidates", Json::array({Json{{"id", "event-001"}, {"time", 10.0}}})}};
  }
  static trovik::jobs::MontageRequest one_clip_render() {
    return trovik::jobs::parse_montage_request(Json::parse(R"({"title": "t", "clips": [{"id": "event-001", "start": 8, "end": 12}],
    "settings": {"aspect": "source", "transition": "cut", "transition_ms": 250, "fps": "source", "quality": "high",
                 "normalize_loudness": false, "music": null, "title": null}})"));
  }

  ScratchDir work_{"trovik-jobs"};
  Settings settings_;
  std::filesystem::path video_;
};

}  // namespace

TEST(JobRecords, StampsKeepsAndDropsRepeats) {
  EXPECT_TRUE(std::regex_match(stamp("hello"), std::regex(R"(\d\d:\d\d:\d\d  hello)")));
  std::deque<std::string> logs;
  append_line(logs, "same", 120);
  append_line(logs, "same", 120);
  // Two identical lines appear only when the clock ticked between the calls.
  if (logs.size() == 2) {
    EXPECT_NE(logs[0].substr(0, 8), logs[1].substr(0, 8));
  }
  // One message more than the limit of 120: "message 0" is pushed out along with the earlier
  // "same" lines, leaving 1 to 120.
  for (int i = 0; i < 121; ++i) append_line(logs, "message " + std::to_string(i), 120);
  ASSERT_EQ(logs.size(), 120u);
  EXPECT_EQ(message_of(logs.front()), "message 1");
  EXPECT_EQ(message_of(logs.back()), "message 120");
  // Rounding is on the exact binary value: 0.00005 lies just above the tie, 0.00015 just below.
  struct Case {
    // Values are clamped to 0..1 and then rounded to four decimals, so 1.7 is stored as 1, -0.2 as
    // 0 and 0.123456 as 0.1235.
    double in, stored;
  } cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.123456, 0.1235}, {0.00005, 0.0001}, {0.00015, 0.0001}};
  for (const auto& c : cases) EXPECT_EQ(progress_value(c.in), c.stored) << c.in;
}

// The time left is told from the pace of the recent work: a history of (seconds, progress)
// samples and the time it is asked at. The pace since the start would be 2-4x off wherever a
// fast step came before a slow one.
TEST(JobRecords, TimeLeftFromThePaceOfRecentProgress) {
  struct Case {
    const char* what;
    std::vector<ProgressSample> history;
    double now;
    std::optional<double> left;
  } cases[] = {
      {"nothing recorded", {}, 10, std::nullopt},
      {"one sample", {{0, 0.1}}, 10, std::nullopt},
      {"too short a span", {{0, 0.1}, {1, 0.3}}, 2, std::nullopt},
      {"too little progress", {{0, 0.1}, {10, 0.105}}, 10, std::nullopt},
      {"steady 1% a second", {{0, 0.1}, {5, 0.15}, {10, 0.2}}, 10, 80.0},
      // A quick audio pass, then the slow scan: the scan at 0.5% a second leaves 140 s, where the
      // pace since the start (0.3 in 23 s) says 54.
      {"fast then slow", {{0, 0.02}, {3, 0.2}, {8, 0.225}, {13, 0.25}, {18, 0.275}, {23, 0.3}}, 23, 140.0},
      // Slow start-up, then fast: the window sees only the fast part.
      {"slow then fast", {{0, 0.01}, {30, 0.02}, {40, 0.5}, {50, 0.9}}, 50, 2.0},
      // No progress since 0.5 at 10 s: at 30 s the window holds none and cannot tell.
      {"a stall", {{0, 0.3}, {10, 0.5}}, 31, std::nullopt},
      // Reports every 2 s: waiting 2 s for the next is no stall; 6 s without one slows the pace
      // (at 10 s it said 50).
      {"reports as usual", {{0, 0.4}, {2, 0.42}, {4, 0.44}, {6, 0.46}, {8, 0.48}, {10, 0.5}}, 12, 50.0},
      {"slowed by a stall", {{0, 0.4}, {2, 0.42}, {4, 0.44}, {6, 0.46}, {8, 0.48}, {10, 0.5}}, 16, 150.0},
      {"done", {{0, 0.2}, {10, 1.0}}, 10, 0.0},
  };
  for (const auto& k : cases) {
    std::deque<ProgressSample> samples(k.history.begin(), k.history.end());
    EXPECT_EQ(ProgressPace::estimate(samples, k.now), k.left) << k.what;
  }
}

// An analysis as the engine reports it (a 3-minute 1080p match, done at 11.8 s): a quick audio
// pass to 0.2, the scan to 0.52 in reports every half second, then verification at once. Over
// the analysis' share of its time the figure stays near the time really left; over the bar
// itself it says 3 to 9 times as much.
TEST(JobRecords, AnAnalysisTimeLeftFollowsTheShareOfItsTime) {
  const std::vector<ProgressSample> reports = {
      {0.1, 0.01},    {0.2, 0.14},    {0.3, 0.2},     {1.2, 0.2173},  {1.8, 0.2351}, {2.3, 0.2529},
      {2.9, 0.2707},  {3.5, 0.2884},  {4.2, 0.3062},  {4.7, 0.324},   {5.3, 0.3418}, {5.8, 0.3596},
      {6.2, 0.3773},  {7.0, 0.3951},  {7.6, 0.4129},  {8.2, 0.4307},  {8.7, 0.4484}, {9.3, 0.4662},
      {9.8, 0.484},   {10.4, 0.5018}, {10.8, 0.5196}, {10.9, 0.99}};
  const double done_at = 11.8;
  for (double now : {3.5, 5.0, 7.0, 9.0, 10.5}) {
    std::deque<ProgressSample> shares;
    for (const auto& r : reports)
      if (r.at <= now) shares.push_back({r.at, analysis_share(r.progress)});
    const auto left = ProgressPace::estimate(shares, now);
    ASSERT_TRUE(left) << now;
    const double truly = done_at - now;
    EXPECT_LE(*left, truly * 1.6 + 1.0) << "at " << now << " s, " << truly << " s left";
    EXPECT_GE(*left, truly * 0.6 - 1.0) << "at " << now << " s, " << truly << " s left";
  }
  EXPECT_EQ(analysis_share(0.0), 0.0);
  EXPECT_EQ(analysis_share(1.0), 1.0);
}

// What the recorder keeps: the first time each progress was reached, and a fresh start when
// progress goes back (a retried pass).
TEST(JobRecords, PaceRecordsFirstReachAndRestartsWhenProgressGoesBack) {
  using namespace std::chrono_literals;
  ProgressPace pace;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pace.time_left(t0), std::nullopt);
  pace.record(0.2, t0);
  pace.record(0.4, t0 + 10s);
  pace.record(0.4, t0 + 13s);  // still 0.4: the first time it was reached counts (else 39)
  EXPECT_EQ(pace.time_left(t0 + 14s), 30.0);
  pace.record(0.1, t0 + 21s);  // back to the start of a pass
  EXPECT_EQ(pace.time_left(t0 + 22s), std::nullopt);
  pace.record(0.2, t0 + 26s);
  EXPECT_EQ(pace.time_left(t0 + 26s), 40.0);
  // The window is at most the last 20 s: the slower pace before 60 s no longer counts (since 21 s,
  // it would say 74).
  pace.record(0.3, t0 + 60s);
  pace.record(0.4, t0 + 70s);
  pace.record(0.5, t0 + 80s);
  EXPECT_EQ(pace.time_left(t0 + 80s), 50.0);
}

TEST(JobRecords, StatusViewKeysAndItsText) {
  HighlightJob job;
  job.job_id = "abc";
  job.source_path = "/secret/path.mp4";
  job.work_dir = "/work";
  auto keys_of = [](const Json& v) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  EXPECT_EQ(keys_of(public_job(job)), (std::vector<std::string>{"job_id", "status", "progress", "phase", "logs", "ign",
                                                                "filename", "result", "error", "created_at", "step",
                                                                "time_left"}));
  EXPECT_EQ(public_job(job)["status"], "queued");
  job.render.emplace();
  job.render->filename = "out.mp4";
  Json view = public_job(job);
  EXPECT_EQ(keys_of(view).back(), "render");
  EXPECT_EQ(keys_of(view["render"]),
            (std::vector<std::string>{"status", "progress", "phase", "logs", "error", "filename", "montage_id", "plan", "time_left"}));
  EXPECT_EQ(view["render"]["status"], "processing");
  // The text the status route sends is the same document, with the result serialised once.
  job.set_result(trovik::bgmi::AnalysisResult::read(Json::parse(R"({"duration": 1.5, "candidates": [{"z": 1, "a": 2}]})")));
  EXPECT_EQ(public_job_text(job), trovik::core::dump_compact(public_job(job)));
  job.render.reset();
  EXPECT_EQ(public_job_text(job), trovik::core::dump_compact(public_job(job)));
}

TEST_F(Service, ProgressIsClampedRoundedAndPhasesAreLoggedOnce) {
  FakeAnalysis analysis;
  // Traced through the log: the first call logs "Phase A", the second repeats the phase and logs
  // nothing, the third logs its explicit line in place of "Phase B", the fourth has an empty line
  // and logs nothing, and the fifth logs "Phase C".
  analysis.body = [](const trovik::core::ProgressCallback& progress) {
    progress(1.7, "Phase A", std::nullopt);
    progress(0.123456, "Phase A", std::nullopt);
    progress(0.5, "Phase B", std::string("explicit line"));
    progress(0.6, "Phase B", std::string(""));
    progress(0.7, "Phase C", std::nullopt);
    throw trovik::core::EngineError("stop here");
    // Never reached, but it gives the lambda its return type. Without it the type would be deduced
    // as void and would not convert to a function returning Json.
    return Json();
  };
  auto service = start(fake(analysis));
  // The spaces around the name are there to be trimmed; the view below must show "Player1".
  std::string id = service->analyze_local(video_.string(), "  Player1 ");
  analysis.release();
  ASSERT_TRUE(eventually([&] { return status(*service, id)["status"] == "error"; }));
  Json view = status(*service, id);
  EXPECT_EQ(view["ign"], "Player1");
  // The last reported value survives the failure. Progress may also go down on the way: the calls
  // above take it from 1 to 0.1235 and up again.
  EXPECT_EQ(view["progress"], 0.7);
  EXPECT_EQ(view["phase"], "Analysis failed");
  std::vector<std::string> messages;
  for (const auto& line : view["logs"]) messages.push_back(message_of(line.get<std::string>()));
  EXPECT_EQ(messages, (std::vector<std::string>{"Opened match.mp4 in place (0.0 MB). No gameplay was uploaded.",
                                                "BGMI owned-event analysis started.", "Phase A", "explicit line",
                                                "Phase C", "Error: stop here"}));
}

// The view says in a player's words what the analysis is doing, beside the phase and log the
// front-end reads, and the time left once there is one to tell.
TEST_F(Service, TheViewTellsThePlayersStepAndTheTimeLeft) {
  FakeAnalysis analysis;
  std::mutex mutex;
  std::condition_variable changed;
  bool scanning = false, go_on = false;
  analysis.body = [&](const trovik::core::ProgressCallback& progress) {
    progress(0.2, "Scanning BGMI regions", std::string("Using CPU video sampling at 4 FPS and 640x360."));
    std::unique_lock<std::mutex> lock(mutex);
    scanning = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go_on; });
    return one_kill(progress);
  };
  auto service = start(fake(analysis));
  std::string first = service->analyze_local(video_.string(), "Player1");
  std::string second = service->analyze_local(video_.string(), "Player1");
  Json queued = status(*service, second);
  EXPECT_EQ(queued["phase"], "Queued: number 1 in line");
  EXPECT_EQ(queued["step"], "Waiting its turn (number 1 in line)");
  EXPECT_EQ(queued["time_left"], nullptr);

  analysis.release();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return scanning; }));
  }
  Json running = status(*service, first);
  EXPECT_EQ(running["phase"], "Scanning BGMI regions");
  EXPECT_EQ(running["step"], "Watching the match for your kill messages");
  EXPECT_EQ(message_of(running["logs"].back().get<std::string>()), "Using CPU video sampling at 4 FPS and 640x360.");
  EXPECT_EQ(running["time_left"], nullptr) << "one report tells no pace";
  {
    std::lock_guard<std::mutex> lock(mutex);
    go_on = true;
    changed.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return status(*service, second)["status"] == "done"; }));
  Json done = status(*service, first);
  EXPECT_EQ(done["step"], "Your kills are ready");
  EXPECT_EQ(done["time_left"], 0.0);
}

TEST_F(Service, AnalysesBeyondTheLimitWaitInLineAndEndAtOnceWhenDeleted) {
  FakeAnalysis analysis;
  auto service = start(fake(analysis));
  std::string first = service->analyze_local(video_.string(), "Player1");
  std::string second = service->analyze_local(video_.string(), "Player1");
  std::string third = service->analyze_local(video_.string(), "Player1");
  // The first job must be inside the engine and hold the only slot before the places in line are
  // read.
  ASSERT_TRUE(eventually([&] { return analysis.runs() == 1; }));
  EXPECT_EQ(status(*service, second)["phase"], "Queued: number 1 in line");
  EXPECT_EQ(status(*service, third)["phase"], "Queued: number 2 in line");

  std::optional<Removal> removal;
  // The result is read straight after the call, so the callback has to run before remove returns.
  service->remove(second, [&](Removal r) { removal = r; });
  EXPECT_EQ(removal, Removal::Cancelling);
  // Removing a waiting job cancels it but keeps its record, so a client can still read the
  // outcome. The one behind it moves up at once, while the first is still running.
  EXPECT_EQ(status(*service, second)["status"], "cancelled");
  EXPECT_EQ(status(*service, third)["phase"], "Queued: number 1 in line");

  analysis.release();
  // With one slot the third job starts only after the first has given it up, so waiting for the
  // third covers both.
  ASSERT_TRUE(eventually([&] { return status(*service, third)["status"] == "done"; }));
  EXPECT_EQ(status(*service, first)["status"], "done");
  EXPECT_EQ(analysis.runs(), 2) << "the cancelled job never ran";
  // Finished, it is removed with its directory.
  service->remove(second, [&](Removal r) { removal = r; });
  EXPECT_EQ(removal, Removal::Deleted);
  EXPECT_FALSE(std::filesystem::exists(settings_.WORK_ROOT / second));
  EXPECT_THROW(service->status_text(second), trovik::core::Refusal);
}

// A source the decoder cannot open: an upload says so in the upload's words, a local file in its own.
TEST_F(Service, AnUnreadableSourceIsNamedForWhatItIs) {
  FakeAnalysis analysis;
  analysis.body = [](const trovik::core::ProgressCallback&) -> Json {
    // The exception carries the words before and after the subject, and the service puts the
    // subject between them: "gameplay video" for a local file, "uploaded video" for an upload.
    throw trovik::bgmi::SourceUnreadable("The ", " could not be opened.");
  };
  analysis.release();
  auto service = start(fake(analysis));
  std::string local = service->analyze_local(video_.string(), "Player1");
  auto upload = service->begin_upload("Player1", "clip.mp4", std::nullopt);
  upload->write("not a video");
  std::string uploaded = upload->finish();
  const std::pair<std::string, std::string> cases[] = {{local, "The gameplay video could not be opened."},
                                                       {uploaded, "The uploaded video could not be opened."}};
  for (const auto& c : cases) {
    // Each job is awaited separately, since with a limit of one the upload may still be in line
    // when the local job ends.
    ASSERT_TRUE(eventually([&] { return status(*service, c.first)["status"] == "error"; }));
    EXPECT_EQ(status(*service, c.first)["error"], c.second);
  }
}

TEST_F(Service, RenderProgressKeeps80LinesAndNeverLogsBarePhases) {
  FakeAnalysis analysis;
  analysis.body = one_kill;
  analysis.release();
  std::mutex mutex;
  std::condition_variable changed;
  bool finish = false;
  Engines engines = fake(analysis);
  engines.render = [&](const std::string&, const std::string&, const std::vector<trovik::montage::PlanClip>& clips,
                       const trovik::core::ProgressCallback& progress, const trovik::core::CancelEvent&,
                       const trovik::montage::MontageSettings&) -> trovik::montage::RenderedMontage {
    EXPECT_EQ(clips.size(), 1u);
    if (!clips.empty()) {
      EXPECT_EQ(std::make_pair(clips[0].start, clips[0].end), std::make_pair(8.0, 12.0));
    }
    progress(0.3, "Rendering clip 1/1", std::nullopt);
    for (int i = 0; i < 81; ++i) progress(2.0, "Phase", std::string("line ") + std::to_string(i));
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return finish; });
    return {};
  };
  auto service = start(engines);
  std::string id = service->analyze_local(video_.string(), "Player1");
  ASSERT_TRUE(eventually([&] { return status(*service, id)["status"] == "done"; }));
  service->start_render(id, one_clip_render());
  ASSERT_TRUE(eventually([&] { return service->render_view(id)["progress"] == 1.0; }));
  Json view = service->render_view(id);
  ASSERT_EQ(view["logs"].size(), 80u);
  EXPECT_EQ(message_of(view["logs"][0].get<std::string>()), "line 1");
  EXPECT_EQ(view["status"], "processing");
  try {
    service->start_render(id, one_clip_render());
    ADD_FAILURE() << "a second render started";
  } catch (const trovik::core::Refusal& e) {
    EXPECT_EQ(&e.spec(), &refusals::RENDER_RUNNING);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    finish = true;
    changed.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return service->render_view(id)["status"] == "done"; }));
  EXPECT_EQ(service->render_view(id)["phase"], "Montage ready");
}

// A finished montage's record holds the length and size its render measured in its output check.
TEST_F(Service, MontageRecordKeepsTheFiguresOfTheRendersCheck) {
  FakeAnalysis analysis;
  analysis.body = one_kill;
  analysis.release();
  Engines engines = fake(analysis);
  engines.render = [](const std::string&, const std::string& output, const std::vector<trovik::montage::PlanClip>&,
                      const trovik::core::ProgressCallback&, const trovik::core::CancelEvent&,
                      const trovik::montage::MontageSettings&) {
    trovik::testing::write_text(output, "fake media");
    return trovik::montage::RenderedMontage{output, 4.3216, 10};
  };
  auto service = start(engines);
  std::string id = service->analyze_local(video_.string(), "Player1");
  ASSERT_TRUE(eventually([&] { return status(*service, id)["status"] == "done"; }));
  service->start_render(id, one_clip_render());
  ASSERT_TRUE(eventually([&] { return service->render_view(id)["status"] == "done"; }));
  Json montages = service->montages(id)["montages"];
  ASSERT_EQ(montages.size(), 1u) << montages.dump();
  EXPECT_EQ(montages[0]["length"], 4.322);  // to the millisecond
  EXPECT_EQ(montages[0]["size"], 10);
}

TEST_F(Service, ConsoleLinesOfAJobsLife) {
  FakeAnalysis analysis;
  analysis.body = [](const trovik::core::ProgressCallback&) -> Json { throw trovik::core::EngineError("broken"); };
  analysis.release();
  std::mutex mutex;
  std::vector<std::string> lines;
  // The sink is shared by the whole process and refers to locals of this test, so it is cleared
  // below before they go out of scope. It takes the mutex because the worker logs from its own
  // thread.
  trovik::core::log::set_sink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line.substr(13));  // without the time
  });
  auto service = start(fake(analysis));
  std::string id = service->analyze_local(video_.string(), "Player1");
  // The worker logs its end after recording it.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !lines.empty() && lines.back().find(" failed after ") != std::string::npos;
  }));
  trovik::core::log::set_sink({});
  std::lock_guard<std::mutex> lock(mutex);
  // Guards the fixed indexes below. The end is read from the back because other lines may come
  // between the start and the failure.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO     Job " + id + " created: match.mp4");
  EXPECT_EQ(lines[1], "INFO     Job " + id + ": Starting BGMI scan");
  const std::string& end = lines.back();
  // The time taken varies from run to run, so the line is checked in two parts around it: rfind
  // from position 0 tests how it begins, and the find below looks for the unit and the reason.
  EXPECT_EQ(end.rfind("WARNING  Job " + id + " failed after ", 0), 0u) << end;
  EXPECT_NE(end.find(" s: broken"), std::string::npos) << end;
}

// A cancel that arrives as the render ends can make its last step fail; the render still ends
// "cancelled", never "error".
TEST_F(Service, ACancelledRenderWhoseLastStepFailsEndsCancelled) {
  FakeAnalysis analysis;
  analysis.body = one_kill;
  analysis.release();
  Engines engines = fake(analysis);
  engines.render = [](const std::string&, const std::string&, const std::vector<trovik::montage::PlanClip>&,
                      const trovik::core::ProgressCallback&, const trovik::core::CancelEvent& cancel,
                      const trovik::montage::MontageSettings&) -> trovik::montage::RenderedMontage {
    while (!cancel.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    throw trovik::core::EngineError("The rendered montage cannot be read: it ended early.");
  };
  auto service = start(engines);
  std::string id = service->analyze_local(video_.string(), "Player1");
  ASSERT_TRUE(eventually([&] { return status(*service, id)["status"] == "done"; }));
  service->start_render(id, one_clip_render());
  service->cancel_render(id);
  ASSERT_TRUE(eventually([&] { return service->render_view(id)["status"] != "processing"; }));
  EXPECT_EQ(service->render_view(id)["status"], "cancelled");
  EXPECT_TRUE(service->render_view(id)["error"].is_null());
}

// A delete that comes while a change of a finished job's result (a moment added, another player's
// kill kept) writes analysis.json: the delete is answered only once the directory is gone, after
// the write, and nothing comes back, not even after a restart.
TEST_F(Service, ADeleteDuringAResultsWriteAnswersOnlyOnceTheDirectoryIsGone) {
  struct Case {
    const char* name;
    std::function<Json(JobService&, const std::string&)> change;
  };
  const Case cases[] = {
      {"moment", [](JobService& s, const std::string& id) { return s.add_moment(id, 3.0); }},
      {"keep", [](JobService& s, const std::string& id) { return s.keep_other(id, "other-1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.WORK_ROOT = work_.path() / c.name;
    std::filesystem::create_directories(settings_.WORK_ROOT);
    FakeAnalysis analysis;
    analysis.body = [](const trovik::core::ProgressCallback&) {
      return Json{{"duration", 10.0},
                  {"candidates", Json::array()},
                  {"others", Json::array({Json{{"id", "other-1"}, {"time", 2.0}}})}};
    };
    analysis.release();
    Engines engines = fake(analysis);
    JobService* service = nullptr;
    std::string id;
    std::optional<Removal> removal;
    bool answered_before_the_write = false;
    int writes = 0;
    // The delete comes while the change is inside its write.
    engines.write_job_file = [&](const std::filesystem::path& dir, const std::string& filename, const std::string& ign,
                                 const Json& result, const std::string& source, double created_at) {
      ++writes;
      service->remove(id, [&](Removal r) { removal = r; });
      answered_before_the_write = removal.has_value();
      write_job_file(dir, filename, ign, result, source, created_at);
    };
    auto owner = start(engines);
    service = owner.get();
    id = service->analyze_local(video_.string(), "Player1");
    ASSERT_TRUE(eventually([&] { return status(*service, id)["status"] == "done"; }));

    EXPECT_NO_THROW(c.change(*service, id));
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(answered_before_the_write) << "\"deleted\" was answered before the write into the directory";
    EXPECT_EQ(removal, Removal::Deleted);
    EXPECT_FALSE(std::filesystem::exists(settings_.WORK_ROOT / id));
    EXPECT_THROW(service->status_text(id), trovik::core::Refusal);

    owner.reset();
    JobService restarted(settings_, fake(analysis));
    EXPECT_EQ(restarted.recover().taken_back, 0u);
    EXPECT_TRUE(restarted.list().empty());
  }
}

// Only a finished job's review lasts (a restart takes back done jobs alone): a save for a job in
// any other state is refused, and nothing is written.
TEST_F(Service, AReviewIsSavedForAFinishedJobOnly) {
  FakeAnalysis analysis;
  auto service = start(fake(analysis));
  FakeAnalysis failing;
  failing.body = [](const trovik::core::ProgressCallback&) -> Json { throw std::runtime_error("broken"); };
  failing.release();
  auto other = start(fake(failing));
  std::string processing = service->analyze_local(video_.string(), "Player1");
  std::string queued = service->analyze_local(video_.string(), "Player1");
  std::string cancelled = service->analyze_local(video_.string(), "Player1");
  ASSERT_TRUE(eventually([&] { return analysis.runs() == 1; }));
  service->remove(cancelled, [](Removal) {});
  std::string failed = other->analyze_local(video_.string(), "Player1");
  ASSERT_TRUE(eventually([&] { return status(*other, failed)["status"] == "error"; }));

  const Json review = {{"decisions", {{"event-001", "keep"}}}};
  const std::pair<JobService*, std::string> cases[] = {
      {service.get(), queued}, {service.get(), processing}, {service.get(), cancelled}, {other.get(), failed}};
  for (const auto& [owner, id] : cases) {
    const std::string state = status(*owner, id)["status"];
    try {
      owner->save_review(id, 0, review);
      ADD_FAILURE() << "saved for a job in " << state;
    } catch (const trovik::core::Refusal& e) {
      EXPECT_EQ(e.spec().code, refusals::REVIEW_NOT_READY.code) << state;
      EXPECT_EQ(e.kind(), trovik::core::RefusalKind::Conflict) << state;
    }
    EXPECT_EQ(owner->review(id)["revision"], 0) << state;
  }
  analysis.release();
  ASSERT_TRUE(eventually([&] { return status(*service, processing)["status"] == "done"; }));
  EXPECT_EQ(service->save_review(processing, 0, review)["revision"], 1);
}

// Renders across jobs share TROVIK_MAX_RENDERS slots; the rest wait "queued" with their place,
// start in order as slots free, and a queued one can be cancelled without ever running.
TEST_F(Service, RendersBeyondTheLimitWaitQueuedAndAllFinish) {
  settings_.MAX_RENDERS = 2;
  FakeAnalysis analysis;
  analysis.body = one_kill;
  analysis.release();
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0, most = 0, calls = 0, released = 0;
  Engines engines = fake(analysis);
  engines.render = [&](const std::string&, const std::string&, const std::vector<trovik::montage::PlanClip>&,
                       const trovik::core::ProgressCallback&, const trovik::core::CancelEvent& cancel,
                       const trovik::montage::MontageSettings&) -> trovik::montage::RenderedMontage {
    std::unique_lock<std::mutex> lock(mutex);
    ++calls;
    most = std::max(most, ++in_flight);
    changed.notify_all();
    // Each release lets one render end (a shutdown, all of them).
    while (released == 0 && !cancel.is_set()) changed.wait_for(lock, std::chrono::milliseconds(10));
    if (released > 0) --released;
    --in_flight;
    return {};
  };
  auto service = start(engines);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(service->analyze_local(video_.string(), "Player1"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : ids)
      if (status(*service, id)["status"] != "done") return false;
    return true;
  }));
  for (const auto& id : ids) service->start_render(id, one_clip_render());
  auto view = [&](int i) { return service->render_view(ids[static_cast<size_t>(i)]); };
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return in_flight == 2;
  }));
  for (int i : {0, 1}) EXPECT_EQ(view(i)["status"], "processing");
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(view(i)["status"], "queued");
    EXPECT_EQ(view(i)["phase"], "Queued: number " + std::to_string(i - 1) + " in line");
  }
  EXPECT_EQ(message_of(view(3)["logs"].back().get<std::string>()),
            "Waiting for a free render slot (2 at once): number 2 in line.");

  // A queued render is cancelled without running; the one behind it moves up.
  service->cancel_render(ids[2]);
  ASSERT_TRUE(eventually([&] { return view(2)["status"] == "cancelled"; }));
  EXPECT_EQ(view(2)["phase"], "Cancelled");
  EXPECT_EQ(view(3)["phase"], "Queued: number 1 in line");
  // Deleting a job whose render is queued cancels it the same way.
  std::optional<Removal> removal;
  service->remove(ids[4], [&](Removal r) { removal = r; });
  EXPECT_EQ(removal, Removal::Cancelling);
  ASSERT_TRUE(eventually([&] { return view(4)["status"] == "cancelled"; }));
  service->remove(ids[4], [&](Removal r) { removal = r; });
  EXPECT_EQ(removal, Removal::Deleted);

  auto release = [&](int n) {
    std::lock_guard<std::mutex> lock(mutex);
    released += n;
    changed.notify_all();
  };
  release(1);
  ASSERT_TRUE(eventually([&] { return view(3)["status"] == "processing"; }));
  release(2);
  for (int i : {0, 1, 3}) ASSERT_TRUE(eventually([&] { return view(i)["status"] == "done"; })) << i;
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(calls, 3) << "the cancelled renders never ran";
}

// A render that fills the disk says so, naming the work root rather than a montage's folder.
TEST_F(Service, AFullDiskDuringARenderNamesTheWorkRoot) {
  FakeAnalysis analysis;
  analysis.body = one_kill;
  analysis.release();
  Engines engines = fake(analysis);
  engines.render = [](const std::string&, const std::string& output, const std::vector<trovik::montage::PlanClip>&,
                      const trovik::core::ProgressCallback&, const trovik::core::CancelEvent&,
                      const trovik::montage::MontageSettings&) -> trovik::montage::RenderedMontage {
    throw trovik::montage::DiskFullError(std::filesystem::path(output).parent_path());
  };
  auto service = start(engines);
  std::string id = service->analyze_local(video_.string(), "Player1");
  ASSERT_TRUE(eventually([&] { return status(*service, id)["status"] == "done"; }));
  service->start_render(id, one_clip_render());
  ASSERT_TRUE(eventually([&] { return service->render_view(id)["status"] == "error"; }));
  EXPECT_EQ(service->render_view(id)["error"], "The disk is full: no space is left on the device that holds the work root (" +
                                                   settings_.WORK_ROOT.string() + "). Free some space and render again.");
}

// The cards' preview frames are made by the job layer after the engine's last step: the user sees
// that step under its own phase, never under the engine's ranking phase a second time.
TEST_F(Service, TheCardFramesStepShowsItsOwnPhase) {
  FakeAnalysis analysis;
  analysis.body = [](const trovik::core::ProgressCallback& progress) {
    progress(0.98, "Ranking visual event candidates", std::string("Found 1 candidate."));
    return Json{{"duration", 30.0}, {"candidates", Json::array({Json{{"id", "event-001"}, {"time", 10.0}}})}};
  };
  Engines engines = fake(analysis);
  JobService* service_seen = nullptr;
  Json during;
  engines.frames = [&](const std::string& job_id, const std::string&, const std::vector<trovik::bgmi::PreviewFrame>&,
                       const trovik::core::CancelEventPtr&, const std::string&) {
    during = status(*service_seen, job_id);
  };
  auto service = start(engines);
  service_seen = service.get();
  std::string id = service->analyze_local(video_.string(), "Player1");
  analysis.release();
  ASSERT_TRUE(eventually([&] { return status(*service, id)["status"] == "done"; }));
  ASSERT_TRUE(during.is_object());
  EXPECT_EQ(during["phase"], "Making preview frames");
  EXPECT_EQ(during["progress"], 0.99);
  std::vector<std::string> messages;
  for (const auto& line : during["logs"]) messages.push_back(message_of(line.get<std::string>()));
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Found 1 candidate.");
  EXPECT_EQ(messages.back(), "Making the candidates' preview frames.");
}

// A finished job holds the engine's document as a typed result: the status, analysis.json and the
// list read it as it was written (key order, unknown keys, ids that are numbers, entries that are
// no candidates), and the card frames are made for the entries that are candidates.
TEST_F(Service, AFinishedJobServesTheEnginesDocumentAsWritten) {
  const struct {
    const char* name;
    Json document;
    std::size_t count;
    double duration;
    Json thumbnail;
    std::vector<double> card_times;
  } cases[] = {
      {"odd entries",
       Json::parse(R"({"zeta": 1, "duration": 30.0, "candidates": [null, {"id": 7, "time": 12.0, "x": [1]},
           {"time": 4.0, "id": "event-002"}, {"id": "no-time", "time": "3"}, {"id": "event-004", "time": 4.0},
           {"time": 1.0}], "others": [{"id": "other-001", "time": 0.5}], "tail": null})"),
       6, 30.0, "event-002", {0.0, 1.0, 4.0, 12.0}},
      {"a number id earliest", Json::parse(R"({"duration": 9.0, "candidates": [{"id": 3, "time": 2.0}]})"), 1, 9.0,
       "3", {2.0}},
      {"no list of candidates", Json::parse(R"({"note": "x", "duration": 5.0})"), 0, 5.0, nullptr, {}},
  };
  for (const auto& c : cases) {
    FakeAnalysis analysis;
    const Json document = c.document;
    analysis.body = [document](const trovik::core::ProgressCallback&) { return document; };
    analysis.release();
    Engines engines = fake(analysis);
    std::vector<double> card_times;
    engines.frames = [&](const std::string&, const std::string&, const std::vector<trovik::bgmi::PreviewFrame>& frames,
                         const trovik::core::CancelEventPtr&, const std::string&) {
      for (const auto& f : frames) card_times.push_back(f.time);
    };
    auto service = start(engines);
    std::string id = service->analyze_local(video_.string(), "Player1");
    ASSERT_TRUE(eventually([&] { return status(*service, id)["status"] == "done"; })) << c.name;
    EXPECT_EQ(status(*service, id)["result"].dump(), document.dump()) << c.name;
    const Json file = Json::parse(trovik::testing::read_text(settings_.WORK_ROOT / id / JOB_FILE));
    EXPECT_EQ(file["result"].dump(), document.dump()) << c.name;
    const Json listed = service->list();
    ASSERT_EQ(listed.size(), 1u) << c.name;
    EXPECT_EQ(listed[0]["candidate_count"], c.count) << c.name;
    EXPECT_EQ(listed[0]["duration"], c.duration) << c.name;
    EXPECT_EQ(listed[0]["thumbnail_candidate"], c.thumbnail) << c.name;
    EXPECT_EQ(card_times, c.card_times) << c.name;
    service.reset();
    std::filesystem::remove_all(settings_.WORK_ROOT);
    std::filesystem::create_directories(settings_.WORK_ROOT);
  }
}
