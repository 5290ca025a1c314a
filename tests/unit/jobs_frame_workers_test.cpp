// The frame workers' turns and bounds, the directory users a delete waits for, and the limit of
// analyses at once as the environment gives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

#include "app/jobs/frame_workers.hpp"
#include "app/jobs/job.hpp"
#include "app/jobs/settings.hpp"
#include "tests/fixtures/http_client.hpp"

using namespace trovik::jobs;
using namespace std::chrono_literals;

namespace {

// Tasks that hold their thread until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

}  // namespace

// Five requests stuck on one job's source take at most two threads; another job's request runs
// at once on a third.
TEST(FrameWorkers, AStuckJobNeverHoldsUpAnother) {
  FrameWorkers workers(4, 2);
  Gate gate;
  std::atomic<int> inside{0}, most{0}, finished{0};
  for (int i = 0; i < 5; ++i) {
    workers.submit("stuck", [&] {
      int now = ++inside;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      gate.wait();
      --inside;
      ++finished;
    });
  }
  std::promise<void> other;
  workers.submit("healthy", [&] { other.set_value(); });
  // Only a failure waits this long: the healthy job's task runs as soon as a thread takes it.
  EXPECT_EQ(other.get_future().wait_for(60s), std::future_status::ready) << "the healthy job waited";
  // Both of the stuck job's threads are in (on a busy machine the second may start late), and
  // never a third.
  EXPECT_TRUE(trovik::testing::eventually([&] { return inside.load() == 2; }));
  EXPECT_LE(most.load(), 2);
  gate.release();
  EXPECT_TRUE(trovik::testing::eventually([&] { return finished.load() == 5; }));
  EXPECT_EQ(most.load(), 2);
}

TEST(FrameWorkers, JobsTakeTurns) {
  FrameWorkers workers(1, 1);
  Gate gate;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto task = [&](std::string name) {
    return [&, name] {
      if (name == "first") gate.wait();
      std::lock_guard<std::mutex> lock(order_mutex);
      order.push_back(name);
    };
  };
  workers.submit("a", task("first"));
  workers.submit("a", task("a2"));
  workers.submit("a", task("a3"));
  workers.submit("b", task("b1"));
  gate.release();
  EXPECT_TRUE(trovik::testing::eventually([&] {
    std::lock_guard<std::mutex> lock(order_mutex);
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "b1", "a2", "a3"})) << "b waits behind one task of a, not all";
}

TEST(FrameWorkers, ShutdownDropsWhatWaitsAndRefusesNewWork) {
  FrameWorkers workers(1, 1);
  Gate gate;
  std::atomic<int> ran{0};
  workers.submit("a", [&] {
    gate.wait();
    ++ran;
  });
  for (int i = 0; i < 3; ++i) workers.submit("a", [&] { ++ran; });
  EXPECT_TRUE(trovik::testing::eventually([&] { return workers.running() == 1; }));
  workers.shutdown();
  EXPECT_FALSE(workers.submit("b", [&] { ++ran; }));
  gate.release();
  EXPECT_TRUE(trovik::testing::eventually([&] { return workers.running() == 0; }));
  EXPECT_EQ(ran.load(), 1);
}

TEST(DirectoryUsers, RemovalWaitsForTheLastUser) {
  DirectoryUsers users;
  int removed = 0;
  users.when_idle([&] { ++removed; });
  EXPECT_EQ(removed, 1) << "nobody inside: at once";
  users.enter();
  users.enter();
  users.when_idle([&] { ++removed; });
  EXPECT_EQ(removed, 1);
  users.leave();
  EXPECT_EQ(removed, 1);
  users.leave();
  EXPECT_EQ(removed, 2);
}

TEST(Settings, MaxAnalysesFromTheEnvironment) {
  struct Case {
    const char* text;
    std::optional<std::size_t> value;
  } cases[] = {{"1", 1}, {"4", 4}, {" 2 ", 2}, {"1024", 1024}, {"0", {}}, {"1025", {}}, {"-1", {}},
               {"two", {}}, {"2.5", {}}, {"", {}}, {"99999999999999999999", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_max_analyses(c.text), c.value) << "'" << c.text << "'";
  EXPECT_GE(default_max_analyses(), 1u);
}

TEST(Settings, MaxRendersFromCoresMemoryAndTheEnvironment) {
  constexpr std::uint64_t GB = 1024ull * 1024 * 1024;
  struct Case {
    unsigned cores;
    std::uint64_t memory;
    std::size_t renders;
  } cases[] = {{2, 8 * GB, 1}, {8, 64 * GB, 4}, {16, 6 * GB, 4}, {16, 4 * GB, 2}, {8, GB, 1}, {1, 32 * GB, 1},
               {0, 0, 1},      {8, 0, 4}};
  for (const auto& c : cases)
    EXPECT_EQ(max_renders_for(c.cores, c.memory), c.renders) << c.cores << " cores, " << c.memory / GB << " GB";
  EXPECT_GE(default_max_renders(), 1u);

  const struct {
    const char* text;
    std::size_t renders;
  } values[] = {{"3", 3}, {" 7 ", 7}, {"0", default_max_renders()}, {"many", default_max_renders()}};
  for (const auto& v : values) {
    ::setenv("TROVIK_MAX_RENDERS", v.text, 1);
    EXPECT_EQ(resolve_settings().MAX_RENDERS, v.renders) << "'" << v.text << "'";
  }
  ::unsetenv("TROVIK_MAX_RENDERS");
}
