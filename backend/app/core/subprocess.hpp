#pragma once
// A child process started from an argument vector (never a shell).
//
// stdin is /dev/null; stdout is a pipe the caller reads (or is discarded); stderr is always
// drained by a reader thread into memory, so a talkative child never stalls. Signal
// dispositions and the mask are reset in the child and no other descriptor survives into it.
// The destructor terminates and reaps a child that is still running.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trovik::core {

class Subprocess {
 public:
  struct Options {
    bool pipe_stdout = true;  // otherwise stdout goes to /dev/null
  };

  // Throws std::system_error with the system's reason when the program cannot be started.
  explicit Subprocess(const std::vector<std::string>& argv);
  Subprocess(const std::vector<std::string>& argv, Options options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  int stdout_fd() const noexcept { return out_fd_; }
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

  // The whole error output; waits until the child closed its stderr.
  std::string stderr_text();

  // Runs a child to its end and returns (exit code, stdout, stderr).
  struct Result {
    int exit_code;
    std::string out;
    std::string err;
  };
  static Result run(const std::vector<std::string>& argv);

 private:
  void start(const std::vector<std::string>& argv, Options options);
  void join_stderr();
  void reap(int status);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int exit_code_ = 0;
  std::thread err_reader_;
  std::mutex err_mutex_;
  std::string err_text_;
};

}  // namespace trovik::core
