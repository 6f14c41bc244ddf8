#include "core/subprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm {
namespace {

TEST(Subprocess, CapturesOutputAndStatus) {
  auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "out\nerr\n");
  EXPECT_FALSE(r->success());
}

TEST(Subprocess, SeparateStderrKeepsStdoutClean) {
  // Enough output on both streams to fill the pipes: a reader that drained only one
  // stream would deadlock here.
  auto r = run_process({"sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done; exit 2"},
                       {.separate_stderr = true});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->exit_code, 2);
  ASSERT_GT(r->output.size(), 4u);
  EXPECT_EQ(r->output.substr(0, 3), "o0\n");
  EXPECT_EQ(r->output.find('e'), std::string::npos);
  EXPECT_EQ(r->error_output.substr(0, 3), "e0\n");
  EXPECT_EQ(r->error_output.find('o'), std::string::npos);
  EXPECT_NE(r->error_output.find("e2999\n"), std::string::npos);
}

TEST(Subprocess, StdinIsDevNullAndDescriptorsAreClosed) {
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  ASSERT_GE(leaked, 3);
  auto r = run_process({"sh", "-c", "cat; ls /proc/self/fd | sort -n | tr '\\n' ' '"});
  close(leaked);
  ASSERT_TRUE(r.ok());
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  EXPECT_EQ(r->output, "0 1 2 3 ");
}

TEST(Subprocess, DeadlineKills) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_process({"sleep", "10"}, {.timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Subprocess, SpawnFailures) {
  auto r = run_process({"velmarin-no-such-tool"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outer(), "spawn velmarin-no-such-tool: No such file or directory");
  auto r2 = run_process({"/etc/passwd"});
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().outer(), "spawn /etc/passwd: Permission denied");
}

TEST(Subprocess, OutputCap) {
  auto r = run_process({"sh", "-c", "yes | head -c 100000"}, {.max_output = 1000});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->success());
}

TEST(Subprocess, ChildProcessLogAndKill) {
  std::string log = std::string(getenv("TMPDIR")) + "/child.log";
  auto c = ChildProcess::spawn({"sh", "-c", "echo started; exec sleep 30"}, {.log_path = log});
  ASSERT_TRUE(c.ok()) << c.error().chain();
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(log).find("started") != std::string::npos; },
                               std::chrono::seconds(20)));
  EXPECT_FALSE(c->try_wait().has_value());
  int status = c->kill_and_wait();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(kill(c->pid(), 0), -1) << "reaped";
}

// A child that ends on SIGTERM gets to end its own work (its handler runs, nothing is
// killed); one that ignores SIGTERM is killed once the grace has run out.
TEST(Subprocess, StopAndWaitTermsThenKills) {
  const std::string dir = getenv("TMPDIR");
  const std::string ready = dir + "/stop-ready", stopped = dir + "/stopped";
  auto c = ChildProcess::spawn({"sh", "-c", "trap 'kill $!; echo bye > " + stopped + "; exit 0' TERM; sleep 30 & "
                                "echo > " + ready + "; wait"}, {});
  ASSERT_TRUE(c.ok()) << c.error().chain();
  ASSERT_TRUE(test::wait_until([&] { return access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(20)));
  const auto start = std::chrono::steady_clock::now();
  int status = c->stop_and_wait(std::chrono::seconds(10));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(access(stopped.c_str(), F_OK), 0) << "the handler ran";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  auto stubborn = ChildProcess::spawn({"sh", "-c", "trap '' TERM; exec sleep 30"}, {});
  ASSERT_TRUE(stubborn.ok()) << stubborn.error().chain();
  // Past the exec, so SIGTERM is ignored already (an ignored signal stays so across exec).
  const std::string comm = "/proc/" + std::to_string(stubborn->pid()) + "/comm";
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(comm) == "sleep\n"; }, std::chrono::seconds(20)));
  status = stubborn->stop_and_wait(std::chrono::milliseconds(300));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(kill(stubborn->pid(), 0), -1) << "reaped";
}

// Started from a thread that ends at once: the child must outlive that thread, and still
// end with the process. The second half runs this test again as a separate process
// (VELMARIN_SPAWN_HELPER names the file for the child's pid), which exits after the spawn.
TEST(Subprocess, ChildOutlivesItsThreadButNotTheProcess) {
  auto spawn_from_thread = [] {
    std::optional<Result<ChildProcess>> c;
    std::thread([&] { c.emplace(ChildProcess::spawn({"sleep", "30"}, {})); }).join();
    return std::move(*c);
  };
  if (const char* pid_file = getenv("VELMARIN_SPAWN_HELPER")) {
    auto c = spawn_from_thread();
    ASSERT_TRUE(c.ok());
    test::write_file(pid_file, std::to_string(c->pid()));
    std::_Exit(0);  // no destructor kills it: only the process's end may
  }
  auto c = spawn_from_thread();
  ASSERT_TRUE(c.ok()) << c.error().chain();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(c->try_wait().has_value()) << "the child died with the thread that started it";

  const std::string pid_file = std::string(getenv("TMPDIR")) + "/helper.pid";
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  auto helper = run_process({"env", "VELMARIN_SPAWN_HELPER=" + pid_file, std::string(exe, static_cast<size_t>(n)),
                             "--gtest_filter=Subprocess.ChildOutlivesItsThreadButNotTheProcess"},
                            {std::chrono::seconds(30)});
  ASSERT_TRUE(helper.ok());
  ASSERT_TRUE(helper->success()) << helper->output;
  const auto pid = parse_i64(test::read_file(pid_file));
  ASSERT_TRUE(pid.has_value()) << helper->output;
  // The orphan is reparented, so only its existence can be watched.
  EXPECT_TRUE(test::wait_until(
      [&] {
        return kill(static_cast<pid_t>(*pid), 0) != 0 ||
               test::read_file("/proc/" + std::to_string(*pid) + "/stat").find(") Z ") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << "the child outlived the process that started it";
}

TEST(Subprocess, FindExecutableSkipsTheWorkingDirectoryAndDirectories) {
  const std::string dir = std::string(getenv("TMPDIR"));
  const std::string bin = dir + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((bin + "/velmarin-dir-tool").c_str(), 0700), 0);
  for (const std::string& p : {dir + "/velmarin-cwd-tool", bin + "/velmarin-path-tool"}) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0700);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const std::string old_path = getenv("PATH");
  setenv("PATH", (":" + bin + "::").c_str(), 1);
  auto cwd_tool = find_executable("velmarin-cwd-tool");
  auto dir_tool = find_executable("velmarin-dir-tool");
  auto path_tool = find_executable("velmarin-path-tool");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(cwd_tool, std::nullopt) << "an empty PATH entry is not the working directory";
  EXPECT_EQ(dir_tool, std::nullopt) << "a directory is not a tool";
  EXPECT_EQ(path_tool, bin + "/velmarin-path-tool");
}

TEST(Subprocess, PathArgument) {
  EXPECT_EQ(path_arg("-x.mp4"), "./-x.mp4");
  EXPECT_EQ(path_arg("/a/-x.mp4"), "/a/-x.mp4");
}

}  // namespace
}  // namespace vm
