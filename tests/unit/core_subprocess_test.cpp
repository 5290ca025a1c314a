#include <gtest/gtest.h>
#include <signal.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "app/core/source_file.hpp"
#include "app/core/subprocess.hpp"
#include "tests/fixtures/child_processes.hpp"
#include "tests/fixtures/test_support.hpp"

using trovik::core::Subprocess;
using trovik::testing::fixture_program;
using namespace std::chrono_literals;

namespace {
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }
// Running or sleeping: neither gone nor a zombie waiting to be reaped.
bool process_alive(pid_t pid) {
  std::string stat = trovik::testing::proc_stat_text(std::to_string(pid).c_str());
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}
}  // namespace

TEST(Subprocess, ExitCodeStderrAndNoLeakedDescriptors) {
  auto r = Subprocess::run({fixture_program("fake_exit").string(), "7", "boom"});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.err, "boom");
  // fake_exit prints the numbers of its open descriptors beyond the standard three, so empty
  // output means none were inherited.
  EXPECT_EQ(r.out, "") << "descriptors leaked into the child: " << r.out;
}

// 4 MiB is far more than a pipe holds. If the parent read stdout to its end before touching
// stderr, the child would block on a full pipe and neither side would move on.
TEST(Subprocess, FloodingStderrNeverStalls) {
  auto r = Subprocess::run({fixture_program("fake_flood").string(), "4194304"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done");
  EXPECT_EQ(r.err.size(), 4194304u);
}

// The failure to start the program surfaces in the constructor as an errno value, not later as an
// exit code.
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
  // Waiting for this line makes sure the program is running before it is signalled.
  EXPECT_EQ(child.read_exact(6), "ready\n");
  EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(50)).has_value());
  child.terminate();
  // A death by signal is reported as the negated signal number.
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
  // The pid was saved before the block because the object is gone by now.
  EXPECT_FALSE(process_exists(pid));
}

TEST(Subprocess, ChildDoesNotInheritIgnoredSigpipe) {
  struct sigaction old {};
  struct sigaction ign {};
  // An ignored signal stays ignored across exec, so without a reset in the child, yes would see
  // write errors instead of dying.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  // The child floods stdout into a pipe that is closed: it must die of SIGPIPE.
  Subprocess child({"yes"});
  char buf[16];
  // The first bytes prove that the child is already writing when the pipe closes.
  child.read_exact(buf, sizeof buf);
  child.close_stdout();
  EXPECT_EQ(child.wait(), -SIGPIPE);
  // The disposition belongs to the whole process, so it is put back for the tests that follow.
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(Subprocess, ChildReadsAndSeeksTheOpenedSourceAsDescriptor3) {
  trovik::testing::ScratchDir dir;
  auto path = dir / "clip.mp4";
  trovik::testing::write_text(path, "0123456789abcdef");
  auto source = trovik::core::SourceFile::open(path.string());
  // The path now names a FIFO: the child still reads the file that was checked.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  Subprocess::Options options;
  // The options hold a pointer, so source has to outlive both runs below.
  options.source = &source;
  auto r = Subprocess::run({fixture_program("fake_source_reader").string(), "10"}, options);
  EXPECT_EQ(r.exit_code, 0);
  // The file has 16 bytes; seeking to 10 leaves the last six.
  EXPECT_EQ(r.out, "abcdef");
  // Only descriptor 3 survives into the child beside the standard three.
  auto listed = Subprocess::run({fixture_program("fake_exit").string(), "0"}, options);
  EXPECT_EQ(listed.out, "3 ");
  // The parent's own offset is untouched by the child's seek.
  EXPECT_EQ(::lseek(source.fd(), 0, SEEK_CUR), 0);
}

// A child that never writes: a read blocks until the cancel event is set, then reports the end
// of the stream, and the child has been stopped and reaped (SIGKILL after an ignored SIGTERM).
TEST(Subprocess, CancelStopsAStalledChildDuringARead) {
  auto cancel = trovik::core::make_cancel_event();
  Subprocess::Options options;
  options.cancel = cancel;
  Subprocess child({fixture_program("fake_stall").string(), "ignore-term"}, options);
  pid_t pid = child.pid();
  // The thread captures its own copy of the handle and sets the same event that the options carry.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel->set();
  });
  char buf[64];
  // Zero is also what an ordinary end of stream returns, so stopped() below tells the two apart.
  EXPECT_EQ(child.read_some(buf, sizeof buf), 0u);
  canceller.join();
  EXPECT_TRUE(child.stopped());
  EXPECT_FALSE(child.timed_out());
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.wait(), -SIGKILL);
  EXPECT_FALSE(process_exists(pid)) << "the child was not reaped";
}

TEST(Subprocess, CancelEndsWaitsAndStderrReads) {
  // The first pass blocks in wait, the second in the stderr read; the same event has to end both.
  for (int which = 0; which < 2; ++which) {
    auto cancel = trovik::core::make_cancel_event();
    Subprocess::Options options;
    options.pipe_stdout = false;
    options.cancel = cancel;
    Subprocess child({fixture_program("fake_stall").string()}, options);
    std::thread canceller([cancel] {
      std::this_thread::sleep_for(50ms);
      cancel->set();
    });
    if (which == 0) EXPECT_EQ(child.wait(), -SIGTERM);
    else EXPECT_EQ(child.stderr_text(), "");
    canceller.join();
    EXPECT_TRUE(child.stopped());
    EXPECT_FALSE(child.running());
  }
}

TEST(Subprocess, TimeoutStopsAStalledChild) {
  Subprocess::Options options;
  options.timeout = 200ms;
  auto r = Subprocess::run({fixture_program("fake_stall").string()}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGTERM);
  EXPECT_EQ(r.out, "");

  // The same limit is checked on a child held by hand, where wait itself has to enforce it.
  Subprocess child({fixture_program("fake_stall").string()}, options);
  EXPECT_EQ(child.wait(), -SIGTERM);
  EXPECT_TRUE(child.timed_out());
}

TEST(Subprocess, LimitsLeaveAFinishedChildsOutputAlone) {
  Subprocess::Options options;
  options.cancel = trovik::core::make_cancel_event();
  // Far longer than the child needs, so a limit that is set but not reached must change nothing.
  options.timeout = 60s;
  auto r = Subprocess::run({fixture_program("fake_flood").string(), "1048576"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done");
  EXPECT_EQ(r.err.size(), 1048576u);
  EXPECT_FALSE(r.timed_out);
}

// Killed outright (no destructor, no handler runs), the service takes its children with it.
TEST(Subprocess, ChildDiesWithAKilledService) {
  // The orphan is handed to this process, which can then tell whether it ended and reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Subprocess service({fixture_program("fake_service").string()});
  std::string line;
  char c;
  while (service.read_exact(&c, 1) == 1 && c != '\n') line += c;
  const pid_t sleeper = static_cast<pid_t>(std::stol(line));
  ASSERT_GT(sleeper, 0);
  // Started on a thread of the service that has ended, the child still runs.
  EXPECT_TRUE(process_alive(sleeper));
  service.kill();
  EXPECT_EQ(service.wait(), -SIGKILL);

  int status = 0;
  pid_t reaped = 0;
  for (auto end = std::chrono::steady_clock::now() + 2s; reaped != sleeper && std::chrono::steady_clock::now() < end;) {
    reaped = ::waitpid(sleeper, &status, WNOHANG);
    if (reaped != sleeper) std::this_thread::sleep_for(10ms);
  }
  if (reaped != sleeper) {
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(reaped, sleeper) << "the child outlived the killed service by 2 s";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// Workers are threads that end; a child one of them started lives on until it is waited for.
TEST(Subprocess, ChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<Subprocess> child;
  std::thread([&] { child = std::make_unique<Subprocess>(std::vector<std::string>{fixture_program("fake_sleep").string(), "0.5"}); })
      .join();
  EXPECT_EQ(child->wait(), 0);
}

TEST(Subprocess, ChildRunsInTheGivenWorkingDirectory) {
  trovik::testing::ScratchDir dir("subprocess-cwd");
  Subprocess::Options options;
  options.working_directory = dir.path().string();
  auto r = Subprocess::run({"pwd", "-P"}, options);
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");
  options.working_directory = (dir / "missing").string();
  try {
    Subprocess child({"pwd"}, options);
    FAIL() << "started in a missing directory";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}
