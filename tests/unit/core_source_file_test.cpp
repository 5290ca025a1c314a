/*
 * Checks how video sources and the service's own work files are opened: only regular files are
 * accepted, and a refusal comes at once with a fixed text or the system's reason. Real FIFOs,
 * sockets, folders and links are made in scratch folders, since the kind of file on disk decides
 * the outcome. SourceFile owns its descriptor, so the tests also follow it through moves until it
 * is closed. Work files are named relative to a folder and must stay inside it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/core/source_file.hpp"
#include "tests/fixtures/test_support.hpp"

using trovik::core::SourceFile;
using trovik::core::SourceFileError;
using trovik::testing::ScratchDir;
using trovik::testing::write_text;

TEST(SourceFile, OpensARegularFileAndNamesItInThisProcess) {
  ScratchDir dir;
  write_text(dir / "clip.mp4", "0123456789");
  SourceFile file = SourceFile::open((dir / "clip.mp4").string());
  EXPECT_EQ(file.size(), 10u);
  EXPECT_EQ(file.proc_path(), "/proc/self/fd/" + std::to_string(file.fd()));
  // Reading through the /proc path shows that other code can open the same file by name while the
  // descriptor is held.
  EXPECT_EQ(trovik::testing::read_text(file.proc_path()), "0123456789");
  // The descriptor is blocking again and closes with the object.
  EXPECT_EQ(::fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0);
  // With this flag a program started by the process does not inherit the open video.
  EXPECT_NE(::fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0);
  int fd = file.fd();
  SourceFile moved = std::move(file);
  EXPECT_EQ(moved.fd(), fd);
  // The moved-from object must hold -1, or its destructor would close a number that now belongs to
  // moved.
  EXPECT_EQ(file.fd(), -1);
  { SourceFile gone = std::move(moved); }
  // fcntl fails on a number that is not open, which shows that the last owner closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// Each of these is refused at once: a FIFO without a writer would block a plain open for ever.
TEST(SourceFile, RefusesEveryNonRegularFileAtOnce) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.mp4");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "socket.mp4").string();
  // sun_path is a small fixed array, so the length is checked before strcpy; the strict less-than
  // leaves room for the final zero.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // Binding is what creates the socket's file in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (std::string path : {(dir / "fifo.mp4").string(), (dir / "folder.mp4").string(), sock_path,
                           std::string("/dev/null")}) {
    try {
      SourceFile::open(path);
      ADD_FAILURE() << "opened " << path;
    } catch (const SourceFileError& e) {
      EXPECT_STREQ(e.what(), "The video source is not a regular file.") << path;
      EXPECT_TRUE(e.not_regular()) << path;
    }
  }
  ::close(sock);
}

TEST(SourceFile, OtherFailuresCarryTheSystemsReason) {
  ScratchDir dir;
  try {
    SourceFile::open((dir / "missing.mp4").string());
    FAIL() << "opened a missing file";
  } catch (const trovik::core::EngineError& e) {
    // Caught as the base class to show that code handling EngineError gets this text as well. The
    // cast to a reference throws if the error is of another type.
    EXPECT_STREQ(e.what(), "Cannot open the video source: No such file or directory.");
    EXPECT_EQ(dynamic_cast<const SourceFileError&>(e).error(), ENOENT);
  }
}

// A file of the service read back from its job directory: only a regular file reached without
// any link, refused at once otherwise (a FIFO would block a plain open for ever).
TEST(SourceFile, WorkFilesAreRegularFilesReachedWithoutALink) {
  // Two separate folders: the links and the .. path in dir lead to files that really exist in
  // outside, so a refusal cannot come from a missing target.
  ScratchDir dir, outside;
  namespace fs = std::filesystem;
  write_text(outside / "secret", "not the service's");
  fs::create_directories(dir / "montage" / "m");
  write_text(dir / "review.json", "{\"revision\": 1}");
  write_text(dir / "montage" / "m" / "clip.mp4", "0123456789");
  fs::create_symlink(outside / "secret", dir / "linked.json");
  fs::create_symlink(outside.path(), dir / "frames");
  write_text(outside / "frame.jpg", "someone else's frame");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.json");
  // Content that is empty means the path must be refused, and an empty message leaves the wording
  // open. Error 0 marks a refusal for the kind of file found. A linked folder on the way gives
  // ENOTDIR, and paths that leave the folder give ENOENT although their target exists.
  struct Case {
    std::string relative;
    std::string content;  // empty: refused with this message
    std::string message;
    int error;
  } cases[] = {
      {"review.json", "{\"revision\": 1}", "", 0},
      {"montage/m/clip.mp4", "0123456789", "", 0},
      {"linked.json", "", "linked.json is not a file of the service", 0},
      {"frames/frame.jpg", "", "frames/frame.jpg is not a file of the service", ENOTDIR},
      {"review.json/x", "", "review.json/x is not a file of the service", ENOTDIR},
      {"fifo.json", "", "fifo.json is not a file of the service", 0},
      {"folder.json", "", "folder.json is not a file of the service", 0},
      {"missing.json", "", "Cannot open missing.json: No such file or directory", ENOENT},
      {"../" + outside.path().filename().string() + "/secret", "", "", ENOENT},
      {outside.path().string() + "/secret", "", "", ENOENT},
  };
  for (const auto& k : cases) {
    try {
      std::string text = trovik::core::read_work_file(dir.path(), k.relative, 1024);
      EXPECT_EQ(text, k.content) << k.relative;
      // Catches a path that should have been refused but was read as an empty file, which the
      // comparison above would let pass.
      EXPECT_FALSE(k.content.empty()) << "read " << k.relative;
    } catch (const SourceFileError& e) {
      EXPECT_TRUE(k.content.empty()) << k.relative << ": " << e.what();
      if (!k.message.empty()) {
        EXPECT_EQ(e.what(), k.message) << k.relative;
      }
      EXPECT_EQ(e.error(), k.error) << k.relative;
    }
  }
  // The descriptor is the file's own: blocking, and measured.
  SourceFile clip = SourceFile::open_work_file(dir.path(), "montage/m/clip.mp4");
  EXPECT_EQ(clip.size(), 10u);
  EXPECT_EQ(::fcntl(clip.fd(), F_GETFL) & O_NONBLOCK, 0);
  // The limit is inclusive: 10 bytes are refused at 9 and read at 10. Too long is a length_error,
  // not a SourceFileError, so callers can tell the two apart.
  EXPECT_THROW(trovik::core::read_work_file(dir.path(), "montage/m/clip.mp4", 9), std::length_error);
  EXPECT_EQ(trovik::core::read_work_file(dir.path(), "montage/m/clip.mp4", 10), "0123456789");
}
