#include "app/cli/documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/core/json_body.hpp"
#include "app/jobs/saved_result.hpp"

namespace trovik::cli {

namespace {

constexpr size_t LIMIT = jobs::MAX_SAVED_RESULT_BYTES;

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace

core::Json read_json_document(const std::string& path, const std::string& what) {
  const std::string named = what + " " + path;
  // Non-blocking, so that a FIFO without a writer cannot hold the command before it is looked at.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) fail("cannot read " + named + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail("cannot read " + named + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail(named + " is not a regular file");
  const std::string too_large = named + " is larger than " + std::to_string(LIMIT / (1024 * 1024)) + " MiB";
  if (static_cast<std::uintmax_t>(st.st_size) > LIMIT) fail(too_large);
  // The size may change after the look: the read itself stops one byte past the limit.
  std::string text;
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > LIMIT) break;
      text.resize(std::min(text.size() * 2 + 4096, LIMIT + 1));
    }
    ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read " + named + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > LIMIT) fail(too_large);
  text.resize(got);
  try {
    return core::parse_json_body(text);
  } catch (const std::exception&) {
    fail(named + " is not JSON");
  }
}

}  // namespace trovik::cli
