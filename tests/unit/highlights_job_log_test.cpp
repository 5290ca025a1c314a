// The console lines of a job's life, captured in-process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/core/log.hpp"
#include "app/routes/highlights/analysis_jobs.hpp"
#include "app/routes/highlights/registry.hpp"
#include "app/routes/highlights/settings.hpp"
#include "tests/fixtures/http_client.hpp"
#include "tests/fixtures/test_support.hpp"

using namespace trovik::highlights;

// The source path names a file that is never created in the scratch directory, so the job ends in
// error and the failure line can be checked.
TEST(JobConsoleLog, CreatedPhasesAndTheEndWithDurationAndError) {
  trovik::testing::ScratchDir work("trovik-job-log");
  ::setenv("TROVIK_WORK_ROOT", work.path().c_str(), 1);
  // A mismatch ends the test here, before any job can start under another work root.
  ASSERT_EQ(setup_settings().WORK_ROOT, work.path());
  std::mutex mutex;
  std::vector<std::string> lines;
  // The lock is needed because the worker logs while the test thread reads the lines. Dropping 13
  // characters leaves text starting at the level, as in "INFO     Job ...".
  trovik::core::log::set_sink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line.substr(13));  // without the time
  });
  std::string id = _start_job((work / "missing.mp4").string(), "Player", "missing.mp4", "Opened missing.mp4.");
  auto status = [&] {
    auto& reg = registry();
    std::lock_guard<std::recursive_mutex> lock(reg._lock);
    return reg._jobs.at(id).status;
  };
  EXPECT_TRUE(trovik::testing::eventually([&] { return status() == "error"; }));
  // The worker logs its end after recording it.
  EXPECT_TRUE(trovik::testing::eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !lines.empty() && lines.back().find(" failed after ") != std::string::npos;
  }));
  // The sink holds references to the mutex and the vector, so it is replaced before they go out of
  // scope.
  trovik::core::log::set_sink({});
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO     Job " + id + " created: missing.mp4");
  EXPECT_EQ(lines[1], "INFO     Job " + id + ": Starting BGMI scan");
  const std::string& end = lines.back();
  // With a start position of 0, rfind can match only at the beginning, making this a prefix check.
  EXPECT_EQ(end.rfind("WARNING  Job " + id + " failed after ", 0), 0u) << end;
  EXPECT_NE(end.find(" s: "), std::string::npos) << end;
}
