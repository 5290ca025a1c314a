#include "app/core/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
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

// Everything the child needs between fork and exec, prepared beforehand: the child of a
// threaded process may only make async-signal-safe calls (no allocation, no locks).
struct ChildPlan {
  std::vector<std::string> program_candidates;  // where execve looks for the program, in order
  std::vector<const char*> candidate_ptrs;
  std::vector<char*> args;
  char** env = nullptr;
  const char* working_directory = nullptr;  // no change when null
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int source_fd = -1;
  int first_closed = CHILD_SOURCE_FD;  // every descriptor from here up is closed
  long fd_limit = 1024;
};

// The files execvp would try for a program name, in order: the name itself when it holds a
// slash, else the name in each directory of PATH (an empty entry is the current directory).
std::vector<std::string> program_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* env_path = std::getenv("PATH");
  std::string path = env_path ? env_path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (size_t begin = 0;;) {
    size_t end = path.find(':', begin);
    std::string dir = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

long open_fd_limit() {
  long limit = ::sysconf(_SC_OPEN_MAX);
  return limit > 0 ? limit : 1024;
}

// Closes [from, to] (to < 0: to the end); close_range where the kernel has it.
void close_fds(int from, int to, long fd_limit) noexcept {
  if (to >= 0 && to < from) return;
  unsigned last = to < 0 ? ~0U : static_cast<unsigned>(to);
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), last, 0) == 0) return;
  long end = to < 0 ? fd_limit - 1 : to;
  for (long fd = from; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

// Runs in the forked child: only async-signal-safe calls. Reports a failure's errno on
// status_fd (closed by a successful exec) and exits 127.
[[noreturn]] void report_and_exit(int status_fd, int error) {
  while (::write(status_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void exec_child(const ChildPlan& plan, int status_fd, pid_t service) {
  // The child dies with the service, however the service dies (SIGKILL included).
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(status_fd, errno);
  // The service died between fork and prctl: nobody would ever signal this child.
  if (::getppid() != service) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // the C library's own fail, harmlessly
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Every source descriptor lies above the slots it goes to, so no dup2 overwrites another's.
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0) report_and_exit(status_fd, errno);
  if (plan.source_fd >= 0 && ::dup2(plan.source_fd, CHILD_SOURCE_FD) < 0) report_and_exit(status_fd, errno);
  if (plan.working_directory && ::chdir(plan.working_directory) != 0) report_and_exit(status_fd, errno);
  close_fds(plan.first_closed, status_fd - 1, plan.fd_limit);
  close_fds(status_fd + 1, -1, plan.fd_limit);
  // As execvp: a program found but not executable says so, unless it is found elsewhere.
  int error = ENOENT;
  bool denied = false;
  for (const char* candidate : plan.candidate_ptrs) {
    ::execve(candidate, plan.args.data(), plan.env);
    error = errno;
    if (error == EACCES) denied = true;
    else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) report_and_exit(status_fd, error);
  }
  report_and_exit(status_fd, denied ? EACCES : error);
}

// Children are forked by one thread that lives as long as the process. PR_SET_PDEATHSIG fires
// when the *thread* that forked the child ends, not the process: forked from a worker thread
// (detached, ending as soon as its job does), a child would be killed while another thread still
// waits for it. The forking thread never ends, so the signal comes exactly when the process dies.
// It only forks; the caller reads the exec status, so one slow start never holds up another.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: children may start until exit
    return *spawner;
  }

  // Forks a child that runs plan; returns its pid, or -errno when fork failed.
  pid_t fork_child(const ChildPlan& plan, int status_fd) {
    Request request{&plan, status_fd};
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.done; });
    return request.pid;
  }

 private:
  struct Request {
    const ChildPlan* plan;
    int status_fd;
    pid_t pid = -1;
    bool done = false;
  };

  Spawner() : service_(::getpid()) {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // Signals sent to the service are never handled here.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "trovik-spawner");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      pid_t pid = ::fork();
      if (pid == 0) exec_child(*request->plan, request->status_fd, service_);
      request->pid = pid < 0 ? -errno : pid;
      request->done = true;
      done_.notify_all();
    }
  }

  const pid_t service_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
};

// Starts the child; 0 with its pid, or the errno of why it could not be started.
int spawn_child(const ChildPlan& plan, pid_t& pid) {
  int status[2] = {-1, -1};
  if (::pipe2(status, O_CLOEXEC) != 0) return errno;
  try {
    status[1] = above_child_slots(status[1]);
  } catch (const std::system_error& e) {
    ::close(status[0]);
    ::close(status[1]);
    return e.code().value();
  }
  pid_t child = Spawner::instance().fork_child(plan, status[1]);
  ::close(status[1]);
  if (child < 0) {
    ::close(status[0]);
    return -child;
  }
  // Nothing to read once exec succeeded (the descriptor closed with it); else the child's errno.
  int error = 0;
  size_t got = 0;
  while (got < sizeof error) {
    ssize_t n = ::read(status[0], reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(status[0]);
  if (got == sizeof error) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error != 0 ? error : ECHILD;
  }
  pid = child;
  return 0;
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv) { start(argv, Options{}); }
Subprocess::Subprocess(const std::vector<std::string>& argv, Options options) { start(argv, options); }

void Subprocess::start(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int source_fd = -1;
  int null_fd = -1;
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], source_fd, null_fd})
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
      source_fd = ::fcntl(options.source->fd(), F_DUPFD_CLOEXEC, CHILD_SOURCE_FD + 1);
      if (source_fd < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
    }
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) throw std::system_error(errno, std::generic_category(), "open /dev/null");
    null_fd = above_child_slots(null_fd);
  } catch (...) {
    close_all();
    throw;
  }

  ChildPlan plan;
  plan.program_candidates = program_candidates(argv[0]);
  for (const auto& candidate : plan.program_candidates) plan.candidate_ptrs.push_back(candidate.c_str());
  plan.args.reserve(argv.size() + 1);
  for (const auto& a : argv) plan.args.push_back(const_cast<char*>(a.c_str()));
  plan.args.push_back(nullptr);
  plan.env = environ;
  if (!options.working_directory.empty()) plan.working_directory = options.working_directory.c_str();
  plan.stdin_fd = null_fd;
  plan.stdout_fd = options.pipe_stdout ? out_pipe[1] : null_fd;
  plan.stderr_fd = err_pipe[1];
  plan.source_fd = source_fd;
  plan.first_closed = source_fd >= 0 ? CHILD_SOURCE_FD + 1 : CHILD_SOURCE_FD;
  plan.fd_limit = open_fd_limit();

  pid_t pid = -1;
  int rc = spawn_child(plan, pid);
  if (rc != 0) {
    close_all();
    throw std::system_error(rc, std::generic_category(), "Cannot start " + argv[0]);
  }
  ::close(null_fd);
  null_fd = -1;
  pid_ = pid;
  cancel_ = options.cancel;
  if (options.timeout) deadline_ = std::chrono::steady_clock::now() + *options.timeout;
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (source_fd >= 0) ::close(source_fd);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  err_reader_ = std::thread([this] {
    char buf[16384];
    for (;;) {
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
