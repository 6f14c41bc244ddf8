/*
 * Starts child processes, collects their output and reaps them. run_process and
 * ChildProcess::spawn prepare the descriptors and call fork_exec, which hands a job to the Spawner
 * thread and blocks until that thread has forked and knows whether exec worked. run_process then
 * reads the pipes until they close or the deadline passes, and reaps the child before it returns.
 * A ChildProcess instead owns its pid and caches the wait status, since a child can be reaped only
 * once and its pid may be reused afterwards.
 */
#include "core/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace vm {

namespace {

// fork + execve rather than posix_spawn: the child must set PR_SET_PDEATHSIG itself.
// Between fork and exec only async-signal-safe calls are made. `out_fd` becomes
// stdout and `err_fd` stderr; a failed exec reports its errno on `err_pipe`.
Result<pid_t> fork_exec_here(const std::vector<std::string>& argv, int out_fd, int err_fd, const std::string& cwd) {
  if (argv.empty()) return fail("spawn: empty command");
  auto exe = find_executable(argv[0]);
  if (!exe) return fail("spawn " + argv[0] + ": " + std::strerror(ENOENT));
  // The lookup and this array come before fork because they allocate memory, which is not
  // async-signal-safe in the child. The pointers refer to the strings in `argv`.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int err_pipe[2];
  // Close-on-exec turns this pipe into the success signal: a working exec closes the write end and
  // the parent reads end of file, while a failure sends an int with the errno.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return fail("spawn " + argv[0] + ": " + std::strerror(errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(err_pipe[0]);
    close(err_pipe[1]);
    return fail("spawn " + argv[0] + ": " + std::strerror(e));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal will come. The changed parent
    // pid shows this, and the child leaves by itself.
    if (getppid() != parent) _exit(127);
    // The signal mask survives fork and exec, and the Spawner thread blocks every signal it can.
    // Without this reset the tool would start with SIGTERM blocked, and stop_and_wait would run
    // out its grace period. An ignored SIGPIPE would be inherited in the same way.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int devnull = open("/dev/null", O_RDONLY);
    int e = 0;
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) e = errno;
    if (!e && !cwd.empty() && chdir(cwd.c_str()) != 0) e = errno;
    if (!e) {
      int keep = err_pipe[1];
      // Moving the pipe to 3 lets one range, 4 and up, cover everything to be closed. It must
      // follow the dup2 calls above, since `out_fd` or `err_fd` may itself be 3.
      if (keep != 3) {
        if (dup2(keep, 3) < 0) e = errno;
        keep = 3;
      }
      if (!e) {
        // dup2 does not copy the close-on-exec flag. Without it the tool would hold the pipe open
        // and the parent's read would block until the tool ended.
        fcntl(3, F_SETFD, FD_CLOEXEC);
        // close everything above 3; 3 itself closes on exec
#ifdef SYS_close_range
        if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
#endif
        {
          long max = sysconf(_SC_OPEN_MAX);
          for (long fd = 4; fd < max; ++fd) close(static_cast<int>(fd));
        }
        execv(exe->c_str(), args.data());
        e = errno;
        // The original descriptor was closed with the rest, so the errno of a failed exec has to
        // go out through 3.
        err_pipe[1] = 3;
      }
    }
    ssize_t ignored = write(err_pipe[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  // The parent's own write end must go first, or the read below would never see end of file.
  close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // The child exits right after reporting, so it is reaped here; the caller gets no pid to wait
    // for.
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail("spawn " + argv[0] + ": " + std::strerror(child_errno));
  }
  return pid;
}

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process:
// every child is forked by this one thread, which lives as long as the process, so a
// child dies with the app and never with a short-lived caller. Leaked on purpose.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* spawner = new Spawner;
    return *spawner;
  }

  Result<pid_t> run(const std::vector<std::string>& argv, int out_fd, int err_fd, const std::string& cwd) {
    if (!thread_ok_) return fail("spawn " + (argv.empty() ? std::string() : argv[0]) + ": no spawner thread");
    // In a forked copy of the process the thread does not exist; the copy has one thread.
    if (std::this_thread::get_id() == thread_id_ || getpid() != owner_) return fork_exec_here(argv, out_fd, err_fd, cwd);
    // The job lives on this stack and points at the caller's arguments. That holds because the
    // wait below does not end before the result is set.
    Job job{&argv, out_fd, err_fd, &cwd};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const std::vector<std::string>* argv;
    int out_fd;
    int err_fd;
    const std::string* cwd;
    std::optional<Result<pid_t>> result;
  };

  Spawner() {
    // The thread takes no process signals: they belong to the threads that handle them.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the mask of its creator, so signals are blocked before it starts and
    // the old mask is restored afterwards.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread t([this] { loop(); });
      thread_id_ = t.get_id();
      t.detach();
      thread_ok_ = true;
    } catch (...) {
      thread_ok_ = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      // Forking and waiting for exec happen without the lock, so other callers can queue jobs
      // meanwhile.
      lock.unlock();
      // Stands in as the answer if fork_exec_here throws; the waiting caller must always get a
      // result.
      Result<pid_t> r = fail("spawn: out of memory");
      try {
        r = fork_exec_here(*job->argv, job->out_fd, job->err_fd, *job->cwd);
      } catch (...) {
      }
      lock.lock();
      // Set under the lock so that the waiter cannot miss it. Once the lock is released the caller
      // may return and the job is gone, so nothing touches it after this.
      job->result.emplace(std::move(r));
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<Job*> queue_;
  std::thread::id thread_id_;
  pid_t owner_ = getpid();
  bool thread_ok_ = false;
};

Result<pid_t> fork_exec(const std::vector<std::string>& argv, int out_fd, int err_fd, const std::string& cwd) {
  return Spawner::get().run(argv, out_fd, err_fd, cwd);
}

// Returns the raw wait status, to be read with WIFEXITED and its relatives, or -1 when waitpid
// fails for a reason other than an interrupting signal.
int wait_blocking(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

Result<RunOutput> run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  const std::string name = argv.empty() ? std::string() : argv[0];
  int out[2];
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return fail("spawn " + name + ": " + std::strerror(errno));
  if (options.separate_stderr && pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    return fail("spawn " + name + ": " + std::strerror(e));
  }
  auto pid = fork_exec(argv, out[1], options.separate_stderr ? err[1] : out[1], options.working_dir);
  // While the parent holds a write end, the pipes cannot reach end of file and the loop below
  // would run to the deadline.
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (!pid) {
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
    return Unexpected{std::move(pid).error()};
  }
  RunOutput result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[65536];
  // Both streams share the max_output budget.
  auto keep = [&](std::string& into, const char* data, size_t n) {
    size_t used = result.output.size() + result.error_output.size();
    size_t room = options.max_output > used ? options.max_output - used : 0;
    if (n > room) result.truncated = true;
    into.append(data, std::min(room, n));
  };
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.error_output};
  int open_count = err[0] >= 0 ? 2 : 1;
  while (open_count > 0) {
    // Worked out anew each round, so interrupted polls and steady output cannot extend the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    int r = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
        continue;
      }
      keep(*sinks[i], buf, static_cast<size_t>(n));
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) close(p.fd);
  // The kill comes before the blocking wait, which would otherwise last as long as the child does.
  if (result.timed_out) kill(*pid, SIGKILL);
  int status = wait_blocking(*pid);
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, const Options& options) {
  const std::string path = options.log_path.empty() ? "/dev/null" : options.log_path;
  // O_NOFOLLOW makes the open fail if the log path is a symbolic link. Mode 0600 keeps a newly
  // created log private to the user.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  auto pid = fork_exec(argv, fd, fd, options.working_dir);
  close(fd);
  if (!pid) return Unexpected{std::move(pid).error()};
  return ChildProcess(*pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far would lose its only owner, so it is killed and reaped before the new
    // pid is taken over.
    if (pid_ > 0 && !status_) kill_and_wait();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) kill_and_wait();
}

std::optional<int> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = status;
  return status_;
}

int ChildProcess::kill_and_wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  kill(pid_, SIGKILL);
  status_ = wait_blocking(pid_);
  return *status_;
}

int ChildProcess::stop_and_wait(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  // try_wait reaps and caches the status, so if the child ends in time, kill_and_wait returns that
  // status and sends no signal.
  while (!try_wait() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return kill_and_wait();
}

std::optional<std::string> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry would mean the working directory: never run a tool found there.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st{};
      // Directories can pass the X_OK test too, hence the check for a regular file.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> executable_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // "/usr/bin/tool" gives "/usr/bin"; for "/tool" the slash is at 0 and one character is kept, so
  // the result is "/" rather than empty.
  return p.substr(0, slash == 0 ? 1 : slash);
}

std::string path_arg(const std::string& path) {
  if (!path.empty() && path[0] == '-') return "./" + path;
  return path;
}

}  // namespace vm
