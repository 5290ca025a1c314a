#pragma once
// A child process started from an argument vector (never a shell).
//
// stdin is /dev/null; stdout is a pipe the caller reads (or is discarded); stderr is always
// drained by a reader thread into memory, so a talkative child never stalls. Signal
// dispositions and the mask are reset in the child and no other descriptor survives into it,
// except an opened source file given as descriptor 3 (Options::source).
// The destructor terminates and reaps a child that is still running, and every child dies with
// the service however it ends (SIGKILL included): it is killed when the process is gone.
//
// With a cancel event or a time limit (Options::cancel, Options::timeout), every read and wait
// polls them at least every 100 ms. Once the event is set or the limit has passed, the child is
// stopped (SIGTERM, a grace period, SIGKILL) and reaped, reads report the end of the stream and
// waits return its exit status; the caller then tests its event (or timed_out()).
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/cancel.hpp"
#include "app/core/source_file.hpp"

namespace trovik::core {

class Subprocess {
 public:
  // How often reads and waits look at the cancel event and the time limit.
  static constexpr std::chrono::milliseconds POLL_INTERVAL{100};
  // Between SIGTERM and SIGKILL when a child is stopped for its cancel event or time limit.
  static constexpr std::chrono::milliseconds STOP_GRACE{1000};

  struct Options {
    bool pipe_stdout = true;             // otherwise stdout goes to /dev/null
    const SourceFile* source = nullptr;  // duplicated onto descriptor 3 (CHILD_SOURCE_PATH) in the child
    CancelEventPtr cancel{};             // stops the child once set
    std::optional<std::chrono::milliseconds> timeout{};  // an overall limit, counted from the start
    std::string working_directory{};     // the child's current directory (empty: the service's)
  };

  // Throws std::system_error with the system's reason when the program cannot be started.
  explicit Subprocess(const std::vector<std::string>& argv);
  Subprocess(const std::vector<std::string>& argv, Options options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool has_stdout() const noexcept { return out_fd_ >= 0; }

  // One read from stdout (retrying on EINTR); 0 at the end of the stream.
  size_t read_some(void* buffer, size_t size);
  // Reads until size bytes arrived or the stream ended; returns the count read.
  size_t read_exact(void* buffer, size_t size);
  std::string read_exact(size_t size);
  // Reads stdout to its end.
  std::string read_all();
  void close_stdout() noexcept;

  // True while the child has not been reaped and has not exited.
  bool running();
  void terminate() noexcept;  // SIGTERM
  void kill() noexcept;       // SIGKILL
  // Waits for the child; returns its exit code, or -signal when a signal ended it.
  int wait();
  // Waits at most the given time; no value when the child is still running.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // SIGTERM, a grace period, then SIGKILL; always reaps.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  // True once the child was stopped because its cancel event was set or its time limit passed.
  bool stopped() const noexcept { return stopped_; }
  // True once the child was stopped because its time limit passed (and not for a cancel).
  bool timed_out() const noexcept { return timed_out_; }

  // The whole error output; waits until the child closed its stderr (with a cancel event or a
  // time limit: until the child ended, stopping it when they say so).
  std::string stderr_text();

  // Runs a child to its end and returns (exit code, stdout, stderr).
  struct Result {
    int exit_code;
    std::string out;
    std::string err;
    bool timed_out = false;
  };
  static Result run(const std::vector<std::string>& argv);
  static Result run(const std::vector<std::string>& argv, Options options);

 private:
  void start(const std::vector<std::string>& argv, const Options& options);
  void join_stderr();
  void reap(int status);
  int reap_blocking();
  std::optional<int> poll_exit(std::chrono::milliseconds limit);
  bool limited() const noexcept { return cancel_ != nullptr || deadline_.has_value(); }
  // True when the cancel event is set or the time limit has passed (then stops the child).
  bool check_limits();
  std::chrono::milliseconds next_poll() const;

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int exit_code_ = 0;
  CancelEventPtr cancel_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool stopped_ = false;
  bool timed_out_ = false;
  std::thread err_reader_;
  std::mutex err_mutex_;
  std::string err_text_;
};

}  // namespace trovik::core
