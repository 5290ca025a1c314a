/*
 * Checks that atomic writes replace a file whole, leave nothing else in the folder and report the
 * system's reason when there is no room. Failures are provoked for real, first through /dev/full
 * and then on a tiny file system mounted in a child process, which sends its result back through a
 * pipe. The last test covers the names of the temporaries, from which the writer's process id is
 * read back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <system_error>

#include "app/core/files.hpp"
#include "tests/fixtures/test_support.hpp"

namespace fs = std::filesystem;
using trovik::testing::ScratchDir;

namespace {
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}
}  // namespace

TEST(WriteFileAtomic, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  trovik::testing::write_text(dir / "analysis.json", "old");
  trovik::core::write_file_atomic(dir / "analysis.json", "new text");
  EXPECT_EQ(trovik::testing::read_text(dir / "analysis.json"), "new text");
  // The folder is listed, not just the target read, because a forgotten temporary would show only
  // here.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"analysis.json"}));
}

TEST(WriteFileAtomic, AWriteToAFullDeviceNamesTheReason) {
  // Linux answers each write to /dev/full with ENOSPC, so no disk has to be filled.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  try {
    trovik::core::write_all(fd, std::string(8192, 'x'), "Cannot write analysis.json");
    FAIL() << "a write to /dev/full succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC);
    EXPECT_STREQ(e.what(), "Cannot write analysis.json: No space left on device");
  }
  ::close(fd);
}

// A real full file system: a 16 KiB tmpfs in a mount namespace of a child process of its own,
// so nothing stays mounted whatever happens. Needs the right to mount (root).
TEST(WriteFileAtomic, AFullFileSystemGivesNoSpaceLeftOnDevice) {
  ScratchDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    std::string message;
    // The root is made private, with all mounts below it, before the tmpfs is mounted; otherwise a
    // shared mount could carry over into the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16k") != 0) {
      message = std::string("skip: cannot mount a tmpfs here: ") + std::strerror(errno);
    } else {
      try {
        // 256 KiB cannot fit into 16 KiB, so the write must fail partway.
        trovik::core::write_file_atomic(dir / "analysis.json", std::string(256 * 1024, 'x'));
        message = "written";
      } catch (const std::exception& e) {
        message = e.what();
      }
      // Has to be checked in the child: the parent does not see the tmpfs and would find its own
      // folder empty in any case.
      if (!entries(dir.path()).empty()) message += " (files left behind)";
    }
    ssize_t ignored = ::write(report[1], message.data(), message.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  std::string message;
  char buf[512];
  // Reads until end of file, which comes only once every write end is closed; that is why the
  // parent closes its own copy first.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child cannot skip the test itself, so the prefix carries the reason over to the parent.
  if (message.rfind("skip: ", 0) == 0) GTEST_SKIP() << message.substr(6);
  EXPECT_EQ(message, "Cannot write " + (dir / "analysis.json").string() + ": No space left on device");
}

// Only exactly the names write_file_atomic makes are a writer's temporaries; the sweep at start
// relies on it to never touch anything else.
TEST(WriteFileAtomic, ItsTemporaryNamesTellTheirWriter) {
  // Refused names include a process id with a leading zero, so that each id has one spelling, and
  // one too large for a long.
  struct Case {
    std::string name;
    long pid;  // 0: not a temporary of review.json
  } cases[] = {
      {".review.json.4242-7.tmp", 4242},
      {".review.json.1-1.tmp", 1},
      {"review.json.4242-7.tmp", 0},
      {".review.json.4242-7.tmp.bak", 0},
      {".review.json.4242.tmp", 0},
      {".review.json.-7.tmp", 0},
      {".review.json.4242-.tmp", 0},
      {".review.json.42x2-7.tmp", 0},
      {".review.json.04242-7.tmp", 0},
      {".review.json.4242-7-1.tmp", 0},
      {".analysis.json.4242-7.tmp", 0},
      {".review.json.99999999999999999999-1.tmp", 0},
      {".review.json..tmp", 0},
  };
  for (const auto& k : cases) {
    auto pid = trovik::core::atomic_temporary_writer(k.name, "review.json");
    EXPECT_EQ(pid.value_or(0), k.pid) << k.name;
  }
}
