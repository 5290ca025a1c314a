/*
 * Checks how job state in the shared registry is changed by the logging and progress functions and
 * then shown to clients. Most tests put a job into the global registry under a fixed id, drive it
 * through those functions and compare a copy taken under the registry lock. The job is removed
 * again at the end of its scope, so the tests don't see each other's entries. The status view is
 * tested on a local job that is never registered.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/routes/highlights/registry.hpp"

using namespace trovik::highlights;

namespace {

struct RegisteredJob {
  std::string id;
  explicit RegisteredJob(std::string job_id) : id(std::move(job_id)) {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    HighlightJob job;
    job.job_id = id;
    reg._jobs[id] = job;
  }
  ~RegisteredJob() {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    reg._jobs.erase(id);
  }
  // Returns a copy, so expectations can read it after the lock is released.
  HighlightJob snapshot() const {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    return reg._jobs.at(id);
  }
  // Runs fn with the registry lock held; at() throws if the id is not registered.
  void with(const std::function<void(HighlightJob&)>& fn) const {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    fn(reg._jobs.at(id));
  }
};

// Skips the eight clock characters and two spaces, so "12:34:56  hello" gives "hello".
std::string message_of(const std::string& line) { return line.substr(10); }

}  // namespace

TEST(Registry, StampIsLocalTimeTwoSpacesMessage) {
  EXPECT_TRUE(std::regex_match(_stamp("hello"), std::regex(R"(\d\d:\d\d:\d\d  hello)")));
}

TEST(Registry, AppendLogSuppressesRepeatsWithinASecondAndKeeps120) {
  RegisteredJob job("logs");
  _append_log("logs", "same");
  _append_log("logs", "same");
  auto logs = job.snapshot().logs;
  // Two identical lines appear only when the clock ticked between the calls.
  ASSERT_GE(logs.size(), 1u);
  if (logs.size() == 2) {
    EXPECT_NE(logs[0].substr(0, 8), logs[1].substr(0, 8));
  }
  // With one or two "same" lines already stored, 121 more make 122 or 123. Keeping the newest 120
  // drops those and "message 0", leaving "message 1" to "message 120".
  for (int i = 0; i < 121; ++i) _append_log("logs", "message " + std::to_string(i));
  logs = job.snapshot().logs;
  ASSERT_EQ(logs.size(), 120u);
  EXPECT_EQ(message_of(logs.front()), "message 1");
  EXPECT_EQ(message_of(logs.back()), "message 120");
  EXPECT_NO_THROW(_append_log("no-such-job", "x"));
  JobUpdate u;
  u.status = "done";
  EXPECT_NO_THROW(_set_job("no-such-job", u));
}

TEST(Registry, AnalysisProgressClampsRoundsAndLogsPhases) {
  RegisteredJob job("progress");
  auto progress = _analysis_progress("progress");
  // Rounding is on the exact binary value: 0.00005 lies just above the tie, 0.00015 just below.
  struct Case {
    double in;
    double stored;
  } cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.123456, 0.1235}, {0.00005, 0.0001}, {0.00015, 0.0001}};
  // All five calls pass the same phase, so only the first one, which changes it, adds a log line.
  for (const auto& c : cases) {
    progress(c.in, "Phase A", std::nullopt);
    EXPECT_EQ(job.snapshot().progress, c.stored) << c.in;
  }
  auto logs = job.snapshot().logs;
  ASSERT_EQ(logs.size(), 1u) << "a repeated phase without a line adds nothing";
  EXPECT_EQ(message_of(logs[0]), "Phase A");
  // A given line is logged in place of the phase name. The empty line after it comes with an
  // unchanged phase and adds nothing, so the total is three.
  progress(0.5, "Phase B", std::string("explicit line"));
  progress(0.6, "Phase B", std::string(""));
  progress(0.7, "Phase C", std::nullopt);
  logs = job.snapshot().logs;
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(message_of(logs[1]), "explicit line");
  EXPECT_EQ(message_of(logs[2]), "Phase C");
  EXPECT_EQ(job.snapshot().phase, "Phase C");
}

TEST(Registry, RenderProgressKeeps80LinesAndNeverLogsBarePhases) {
  RegisteredJob job("render");
  // The job starts without a render state, so one is created here for the progress callback to
  // fill.
  job.with([](HighlightJob& j) { j.render.emplace(); });
  auto progress = _render_progress("render");
  progress(0.3, "Rendering clip 1/2", std::nullopt);
  EXPECT_TRUE(job.snapshot().render->logs.empty());
  for (int i = 0; i < 81; ++i) progress(2.0, "Phase", std::string("line ") + std::to_string(i));
  auto render = *job.snapshot().render;
  ASSERT_EQ(render.logs.size(), 80u);
  EXPECT_EQ(message_of(render.logs.front()), "line 1");
  EXPECT_EQ(render.progress, 1.0);
}

TEST(Registry, StatusViewKeysAndRender) {
  HighlightJob job;
  job.job_id = "abc";
  job.source_path = "/secret/path.mp4";
  job.work_dir = "/work";
  auto view = _public_job(job);
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  // Comparing vectors pins the key order too, and shows that source_path and work_dir stay out of
  // the view. Without a render there is no "render" key.
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "status", "progress", "phase", "logs", "ign", "filename", "result",
                                            "error", "created_at"}));
  job.render.emplace();
  job.render->output_path = "/work/out.mp4";
  job.render->filename = "out.mp4";
  view = _public_job(job);
  keys.clear();
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.back(), "render");
  std::vector<std::string> render_keys;
  for (auto it = view["render"].begin(); it != view["render"].end(); ++it) render_keys.push_back(it.key());
  // The render's output_path is left out; only its filename is shown.
  EXPECT_EQ(render_keys, (std::vector<std::string>{"status", "progress", "phase", "logs", "error", "filename"}));

  // The text the status route sends is the same document, with the result serialised once.
  job.set_result(Json::parse(R"({"duration": 1.5, "candidates": [{"z": 1, "a": 2}]})"));
  // Both forms must match byte for byte; "z" placed before "a" would expose a difference in key
  // order.
  EXPECT_EQ(_public_job_text(job), trovik::core::dump_compact(_public_job(job)));
  job.render.reset();
  EXPECT_EQ(_public_job_text(job), trovik::core::dump_compact(_public_job(job)));
}
