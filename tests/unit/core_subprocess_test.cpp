#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <system_error>

#include "app/core/subprocess.hpp"
#include "tests/fixtures/test_support.hpp"

using trovik::core::Subprocess;
using trovik::testing::fixture_program;

namespace {
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }
}  // namespace

TEST(Subprocess, ExitCodeStderrAndNoLeakedDescriptors) {
  auto r = Subprocess::run({fixture_program("fake_exit").string(), "7", "boom"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.err, "boom");
  EXPECT_EQ(r.out, "") << "descriptors leaked into the child: " << r.out;
}

TEST(Subprocess, FloodingStderrNeverStalls) {
  auto r = Subprocess::run({fixture_program("fake_flood").string(), "4194304"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done");
  EXPECT_EQ(r.err.size(), 4194304u);
}

TEST(Subprocess, MissingProgramFailsAtOnceWithTheReason) {
  try {
    Subprocess child({"trovik-no-such-program"});
    FAIL() << "started a missing program";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(Subprocess, TerminateAndTimedWait) {
  Subprocess child({fixture_program("fake_sleep").string(), "30"});
  EXPECT_EQ(child.read_exact(6), "ready\n");
  EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(50)).has_value());
  child.terminate();
  EXPECT_EQ(child.wait(), -SIGTERM);
  EXPECT_FALSE(child.running());
}

TEST(Subprocess, DestructorReapsARunningChild) {
  pid_t pid;
  {
    Subprocess child({fixture_program("fake_sleep").string(), "30"});
    pid = child.pid();
    EXPECT_TRUE(child.running());
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST(Subprocess, ChildDoesNotInheritIgnoredSigpipe) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  // The child floods stdout into a pipe that is closed: it must die of SIGPIPE.
  Subprocess child({"yes"});
  char buf[16];
  child.read_exact(buf, sizeof buf);
  child.close_stdout();
  EXPECT_EQ(child.wait(), -SIGPIPE);
  sigaction(SIGPIPE, &old, nullptr);
}
