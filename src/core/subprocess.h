// The one way the system runs a tool: an argument vector (no shell), standard input on
// /dev/null, every descriptor from 3 up closed, and PR_SET_PDEATHSIG so that no child
// outlives the app. Only this file reaps children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vm {

struct RunOptions {
  std::chrono::milliseconds timeout{30000};
  size_t max_output = 16u << 20;  // bytes kept of stdout+stderr; the rest is read and dropped
  std::string working_dir;        // empty: inherit
  // Keep stderr apart (RunOutput::error_output) when stdout is a document to parse.
  bool separate_stderr = false;
};

struct RunOutput {
  bool exited = false;   // ended by exit() rather than a signal
  int exit_code = -1;
  int term_signal = 0;
  bool timed_out = false;  // killed at the deadline
  bool truncated = false;
  std::string output;      // stdout and stderr, interleaved as written (stdout alone
                           // with separate_stderr)
  std::string error_output;  // stderr, with separate_stderr only
  bool success() const { return exited && exit_code == 0 && !timed_out; }
};

// Runs argv[0] (looked up on PATH when it has no slash) to completion or the deadline,
// capturing stdout and stderr together. Fails only when the process cannot be started:
// "spawn {argv0}: {reason}".
Result<RunOutput> run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// A long-running child whose stdout and stderr go to a file (ffmpeg's log).
class ChildProcess {
 public:
  struct Options {
    std::string log_path;     // empty: /dev/null
    std::string working_dir;  // empty: inherit
  };
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv, const Options& options);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that still runs.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The wait status once the child has ended, reaping it without blocking.
  std::optional<int> try_wait();
  // SIGKILL (if still running) and a blocking reap; returns the wait status.
  int kill_and_wait();
  // SIGTERM, up to `grace` for the child to end (a server that ends its own children
  // on it: a SIGKILL would leave those running), then kill_and_wait.
  int stop_and_wait(std::chrono::milliseconds grace);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Finds an executable by name on PATH; a name with a slash is taken as it is.
std::optional<std::string> find_executable(const std::string& name);
// Directory of the running executable (from /proc/self/exe).
std::optional<std::string> executable_dir();
// A path argument that a tool can never read as an option ("-x.mp4" -> "./-x.mp4").
std::string path_arg(const std::string& path);

}  // namespace vm
