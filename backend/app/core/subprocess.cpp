/*
 * Spawns a child with posix_spawnp and follows it until it is reaped. start() wires the pipes and
 * launches a thread that appends stderr to err_text_ under err_mutex_, while stdout is read on the
 * caller's thread through read_some(). When a cancel event or deadline is set, reads and waits
 * sleep in short slices and call check_limits(), which stops the child. The exit status can be
 * collected from the system just once, so reaped_ and exit_code_ keep it for later calls. The
 * stderr text is complete after join_stderr().
 */
#include "app/core/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace trovik::core {

namespace {

// Moves a descriptor that the child receives above the slots it is duplicated into (0 to 3),
// so that no file action can overwrite another's source, whatever the parent has open.
int above_child_slots(int fd) {
  // A pipe can land on 0 to 3 when the parent runs with some of those closed.
  if (fd < 0 || fd > CHILD_SOURCE_FD) return fd;
  // Picks the lowest free descriptor from 4 up. If this fails, fd is still open and still in the
  // caller's pipe array, so start() closes it.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, CHILD_SOURCE_FD + 1);
  if (moved < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
  ::close(fd);
  return moved;
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv) { start(argv, Options{}); }
Subprocess::Subprocess(const std::vector<std::string>& argv, Options options) { start(argv, options); }

void Subprocess::start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int source_fd = -1;
  // -1 marks a descriptor that was not opened, so this can run after a failure at any step of the
  // set-up.
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], source_fd})
      if (fd >= 0) ::close(fd);
  };
  try {
    if (options.pipe_stdout) {
      if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
      out_pipe[1] = above_child_slots(out_pipe[1]);
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    err_pipe[1] = above_child_slots(err_pipe[1]);
    if (options.source) {
      // The child gets a duplicate, so closing it later in the parent leaves the caller's
      // SourceFile open.
      source_fd = ::fcntl(options.source->fd(), F_DUPFD_CLOEXEC, CHILD_SOURCE_FD + 1);
      if (source_fd < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
    }
  } catch (...) {
    close_all();
    throw;
  }

  // The actions run in the child in the order they are added. Each dup2 target loses the
  // close-on-exec flag, so slots 1, 2 and 3 survive the exec while the originals do not.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (source_fd >= 0) posix_spawn_file_actions_adddup2(&actions, source_fd, CHILD_SOURCE_FD);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // This must come last, because the sources of the dup2 calls lie at 4 or above and would be
  // closed before use. Closing starts at 4 with a source file and at 3 without one.
  posix_spawn_file_actions_addclosefrom_np(&actions, source_fd >= 0 ? CHILD_SOURCE_FD + 1 : CHILD_SOURCE_FD);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask pass through exec. A parent that blocks SIGTERM would
  // otherwise start a child that terminate() cannot end.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the strings in argv, which outlive the spawn call; a null pointer must
  // end the array.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    throw std::system_error(rc, std::generic_category(), "Cannot start " + argv[0]);
  }
  pid_ = pid;
  cancel_ = options.cancel;
  if (options.timeout) deadline_ = std::chrono::steady_clock::now() + *options.timeout;
  // A pipe reports its end once no write end is open. If the parent kept its copies, read_all()
  // and the stderr thread would wait forever.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (source_fd >= 0) ::close(source_fd);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  err_reader_ = std::thread([this] {
    char buf[16384];
    for (;;) {
      // Reads without the lock, which is held just for the append. The loop ends when the last
      // holder of the write end closes it, and that may be a process the child started.
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(err_mutex_);
      err_text_.append(buf, static_cast<size_t>(n));
    }
  });
}

// The child is ended before the join, since the stderr thread runs for as long as the child holds
// its pipe open.
Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) {
    if (running()) stop(STOP_GRACE);
    else reap_blocking();
  }
  close_stdout();
  join_stderr();
}

bool Subprocess::check_limits() {
  if (!limited()) return false;
  bool cancelled = cancel_ && cancel_->is_set();
  // A cancel takes precedence: when both hold at the first check, timed_out_ stays false.
  bool expired = !cancelled && deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  if (!cancelled && !expired) return false;
  // The child is stopped once; later calls just return true. stop() waits through poll_exit(),
  // which does not look at the limits, so there is no recursion.
  if (!stopped_) {
    stopped_ = true;
    timed_out_ = expired;
    stop(STOP_GRACE);
    close_stdout();
  }
  return true;
}

std::chrono::milliseconds Subprocess::next_poll() const {
  auto wait = POLL_INTERVAL;
  if (deadline_) {
    // Rounds up so that a wait does not end just short of the deadline: 30.2 ms left gives 31 ms,
    // 5 s left gives 100 ms, and a passed deadline gives 1 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(1), wait);
  }
  return wait;
}

size_t Subprocess::read_some(void* buffer, size_t size) {
  if (size == 0) return 0;
  if (limited()) {
    for (;;) {
      if (check_limits() || out_fd_ < 0) return 0;
      pollfd p{out_fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(next_poll().count()));
      // A hang-up also makes poll return a positive count; the read below then returns 0 for the
      // end of the stream.
      if (r > 0) break;
      if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll on child");
    }
  }
  if (out_fd_ < 0) return 0;
  for (;;) {
    ssize_t n = ::read(out_fd_, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category(), "read from child");
  }
}

size_t Subprocess::read_exact(void* buffer, size_t size) {
  size_t got = 0;
  auto* p = static_cast<char*>(buffer);
  while (got < size) {
    size_t n = read_some(p + got, size - got);
    // A short count means that the stream ended or that a limit stopped the child.
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::string Subprocess::read_exact(size_t size) {
  std::string out(size, '\0');
  // Cuts the string to what arrived: 10 bytes asked and 4 received give a string of 4.
  out.resize(read_exact(out.data(), size));
  return out;
}

std::string Subprocess::read_all() {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = read_some(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Can be called repeatedly, as -1 marks the pipe closed. A child that still writes then gets
// SIGPIPE, whose default action start() restored.
void Subprocess::close_stdout() noexcept {
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

// Exit code 3 is stored as 3, and death by SIGKILL (signal 9) as -9.
void Subprocess::reap(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) exit_code_ = -WTERMSIG(status);
  else exit_code_ = -1;
}

bool Subprocess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap(status);
    return false;
  }
  // 0 means that the child has not changed state. On an error this returns false with reaped_
  // still unset, which callers settle through reap_blocking().
  return r == 0;
}

void Subprocess::terminate() noexcept {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
}

void Subprocess::kill() noexcept {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

int Subprocess::reap_blocking() {
  if (pid_ <= 0) return exit_code_;
  while (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) reap(status);
    else if (r < 0 && errno != EINTR) {
      // No status can be had, for example when the child was already collected elsewhere;
      // recording -1 ends the loop.
      reaped_ = true;
      exit_code_ = -1;
    }
  }
  return exit_code_;
}

int Subprocess::wait() {
  if (!limited()) return reap_blocking();
  for (;;) {
    // The exit is looked for before the limits, so a child found to have ended by itself is not
    // marked as stopped.
    if (auto code = poll_exit(next_poll())) return *code;
    if (check_limits()) return reap_blocking();
  }
}

std::optional<int> Subprocess::wait_for(std::chrono::milliseconds limit) {
  if (!limited()) return poll_exit(limit);
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Sleeps in slices so that the limits are seen in time: with a limit of 250 ms and no
    // deadline, about 100, 100 and 50 ms. A limit of 0 still looks once.
    if (auto code = poll_exit(std::clamp(left, std::chrono::milliseconds(0), next_poll()))) return code;
    if (check_limits()) return reap_blocking();
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
  }
}

std::optional<int> Subprocess::poll_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (!running()) return reaped_ ? std::optional<int>(exit_code_) : std::optional<int>(reap_blocking());
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(pause, left));
    // The pauses grow 1, 2, 4, 8, 16, then 20 ms, so a quick exit is noticed early and a long wait
    // costs little.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

int Subprocess::stop(std::chrono::milliseconds grace) {
  if (!running()) return reap_blocking();
  terminate();
  if (auto code = poll_exit(grace)) return *code;
  kill();
  return reap_blocking();
}

void Subprocess::join_stderr() {
  // The join comes before the close, because the thread reads err_fd_ and the number could be
  // reused under it.
  if (err_reader_.joinable()) err_reader_.join();
  if (err_fd_ >= 0) {
    ::close(err_fd_);
    err_fd_ = -1;
  }
}

std::string Subprocess::stderr_text() {
  // The join knows nothing of the limits, so wait() must enforce them first.
  if (limited()) wait();
  join_stderr();
  std::lock_guard<std::mutex> lock(err_mutex_);
  return err_text_;
}

Subprocess::Result Subprocess::run(const std::vector<std::string>& argv) { return run(argv, Options{}); }

Subprocess::Result Subprocess::run(const std::vector<std::string>& argv, Options options) {
  Subprocess child(argv, std::move(options));
  // Stdout is drained here while the thread drains stderr, so neither pipe can fill up and block
  // the child. Waiting for the exit first could hang on a large output.
  std::string out = child.read_all();
  child.close_stdout();
  std::string err = child.stderr_text();
  int code = child.wait();
  return {code, std::move(out), std::move(err), child.timed_out()};
}

}  // namespace trovik::core
