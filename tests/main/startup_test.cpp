/*
 * Tests what the program does around start-up. Checks that change process-wide state, such as
 * closed descriptors or the SIGPIPE action, run in a forked child that reports through its wait
 * status, so the test process keeps its own output and signals. The rest runs in place: the stack
 * size of the context thread, deep links, window options, directory permissions, the command sink
 * before and after a dispatcher is attached, and script hashes compared with the bytes served.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/json_read.h"
#include "commands/invoke.h"
#include "main/app_main.h"
#include "main/main_window.h"
#include "core/private_dir.h"
#include "main/startup.h"
#include "support/test_env.h"

namespace vm {
namespace {

// Runs `child` in a forked process and answers its wait status.
int in_child(const std::function<int()>& child) {
  pid_t pid = fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed a second time.
  if (pid == 0) _exit(child());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Compares device numbers, not paths, since a descriptor has no path to compare. st_rdev means
// something only for device files, hence the S_ISCHR check.
bool on_dev_null(int fd) {
  struct stat a {}, b {};
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

TEST(Startup, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  // The case {0, 2} leaves a gap: open takes the lowest free number, so the repair must cope with
  // holes as well as a run from 0.
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    int status = in_child([&] {
      for (int fd : closed) close(fd);
      ensure_standard_descriptors();
      // The exit code names the failure: 10 + fd for a descriptor that is not on /dev/null, 20 +
      // fd for one that is still closed. A status of 12 means descriptor 2 was opened on something
      // else.
      for (int fd : closed)
        if (!on_dev_null(fd)) return 10 + fd;
      for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1) return 20 + fd;
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "closed " << closed.size();
  }
  // Open descriptors are left alone.
  int status = in_child([] {
    int p[2];
    // A pipe on descriptor 1 can be told from /dev/null by its file type, so a needless reopening
    // would show as a failed S_ISFIFO check.
    if (pipe(p) != 0 || dup2(p[1], 1) != 1) return 2;
    ensure_standard_descriptors();
    struct stat st {};
    return fstat(1, &st) == 0 && S_ISFIFO(st.st_mode) ? 0 : 1;
  });
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Startup, WritingToAClosedPipeGivesAnErrorOnly) {
  for (bool ignored : {true, false}) {
    int status = in_child([&] {
      // A forked child inherits the parent's signal actions, so the default is restored first;
      // otherwise the second case could pass or fail by what the test runner had set.
      signal(SIGPIPE, SIG_DFL);
      if (ignored) ignore_sigpipe();
      int p[2];
      if (pipe(p) != 0) return 2;
      // With its only read end closed, the pipe has no reader, so the write raises SIGPIPE, or
      // returns -1 with EPIPE when the signal is ignored.
      close(p[0]);
      ssize_t n = write(p[1], "x", 1);
      return n == -1 && errno == EPIPE ? 0 : 1;
    });
    if (ignored) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      // The counter-case: without ignore_sigpipe the signal ends the child inside write, which
      // shows that the call makes the difference in the first case.
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    }
  }
}

TEST(Startup, ContextThreadHasAnEightMebibyteStack) {
  size_t size = 0;
  bool other_thread = false;
  pthread_t caller = pthread_self();
  ASSERT_TRUE(run_on_thread_with_stack(kContextStackSize, [&] {
                pthread_attr_t attr;
                // Reads the attributes of the running thread, so the size is what the thread
                // really got and not what was asked for. The call can allocate, hence the destroy
                // below.
                pthread_getattr_np(pthread_self(), &attr);
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
                other_thread = !pthread_equal(caller, pthread_self());
              }).ok());
  EXPECT_EQ(kContextStackSize, 8388608u);
  // At least, not equal, because the system may round a stack size up.
  EXPECT_GE(size, kContextStackSize);
  EXPECT_TRUE(other_thread);
  // A stack the system cannot give fails with the fixed text.
  Status s = run_on_thread_with_stack(1, [] {});
  ASSERT_FALSE(s.ok());
  // The text is fixed: it says 8MiB although this call asked for 1 byte, which is below the
  // smallest stack pthreads accepts.
  EXPECT_EQ(s.error().outer(), "unable to create thread with 8MiB stack");
}

TEST(DeepLink, FirstMatchingArgument) {
  struct C { std::vector<std::string> args; std::optional<std::string> link; };
  // The scheme must open the argument, in lower case and with both slashes, and the first match
  // wins. The scan includes the program path at index 0, and an empty list gives no link.
  const C cases[] = {
      {{"/usr/bin/velmarin", "--foo", "velmarin://a", "velmarin://b"}, "velmarin://a"},
      {{"/usr/bin/velmarin", "VELMARIN://x"}, std::nullopt},
      {{"/usr/bin/velmarin", "--link=velmarin://x"}, std::nullopt},
      {{"/usr/bin/velmarin", "velmarin://"}, "velmarin://"},
      {{"/usr/bin/velmarin", "velmarin:/x", "velmarin:x"}, std::nullopt},
      {{"/usr/bin/velmarin", "velmarin-ui://localhost/"}, std::nullopt},
      {{"velmarin://as-program-path", "velmarin://b"}, "velmarin://as-program-path"},
      {{"/usr/bin/velmarin"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const C& c : cases) EXPECT_EQ(first_deep_link(c.args), c.link) << (c.args.size() > 1 ? c.args[1] : "");
}

TEST(DeepLink, PayloadMustBeAnArrayOfUrls) {
  struct C { const char* payload; bool valid; };
  // The whole text must be one JSON array whose elements are all URL strings. An empty array
  // passes and so does trailing space, but trailing text, as in the case ending in x, does not.
  const C cases[] = {
      {R"(["velmarin://a"])", true},     {R"([])", true},
      {R"(["velmarin://a", "https://x.example/p?q#f"])", true},
      {R"(["velmarin://a"]  )", true},   {R"(["not a url"])", false},
      {R"({"url":"velmarin://a"})", false}, {R"([1])", false},
      {R"("velmarin://a")", false},      {R"(["velmarin://a"] x)", false},
      {"", false},                        {R"([null])", false},
  };
  for (const C& c : cases) EXPECT_EQ(valid_deep_link_payload(c.payload), c.valid) << c.payload;
}

TEST(MainWindow, Settings) {
  shell::WindowOptions o = main_window_options();
  EXPECT_EQ(o.label, "Main");
  EXPECT_EQ(o.page, "index.html");
  EXPECT_EQ(o.title, "Velmarin");
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(o.min_width, o.min_height), std::make_pair(960, 600));
  EXPECT_TRUE(o.resizable);
}

TEST(PrivateDir, CreatedOrTightenedToOwnerOnly) {
  std::string root = test::make_temp_dir("private");
  auto mode = [](const std::string& p) {
    struct stat st {};
    // lstat does not follow a link, so a path that had become a link would show the link's own
    // mode and not that of its target.
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  std::string fresh = root + "/a/b/com.velmarin.desktop";
  ASSERT_TRUE(ensure_private_dir(fresh, {.create_parents = true}).ok());
  EXPECT_EQ(mode(fresh), 0700u);
  ASSERT_TRUE(ensure_private_dir(fresh, {.create_parents = true}).ok());
  std::string loose = root + "/loose";
  mkdir(loose.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(loose).ok());
  EXPECT_EQ(mode(loose), 0700u);
  // A link: refused in the shared temporary directory; as the data directory accepted
  // when it leads to a directory of ours (tightened like one), refused otherwise.
  std::string target = test::make_temp_dir("target");
  // Loosened first, so that 0700 further down shows the call tightened the directory behind the
  // link.
  chmod(target.c_str(), 0755);
  std::string link = root + "/link";
  symlink(target.c_str(), link.c_str());
  EXPECT_FALSE(ensure_private_dir(link).ok());
  const PrivateDirOptions data_dir{.create_parents = true, .accept_link_to_own_dir = true};
  auto moved = ensure_private_dir(link, data_dir);
  EXPECT_TRUE(moved.ok()) << moved.error().chain();
  EXPECT_EQ(mode(target), 0700u);
  // Another user's directory: root owns "/", and as root a directory handed to nobody.
  std::string foreign = "/";
  // Run as root, "/" would be the caller's own directory, so it could not stand for someone
  // else's.
  if (geteuid() == 0) {
    foreign = test::make_temp_dir("foreign");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  std::string foreign_link = root + "/foreign-link";
  symlink(foreign.c_str(), foreign_link.c_str());
  auto refused = ensure_private_dir(foreign_link, data_dir);
  ASSERT_FALSE(refused.ok());
  // The message names the path the caller passed, not the directory the link leads to.
  EXPECT_EQ(refused.error().outer(), foreign_link + " is owned by another user");
  std::string dangling = root + "/dangling";
  symlink((root + "/nowhere").c_str(), dangling.c_str());
  // create_parents does not extend to making the missing target of a link.
  EXPECT_FALSE(ensure_private_dir(dangling, data_dir).ok());
  std::string file = root + "/file";
  test::write_file(file, "x");
  EXPECT_FALSE(ensure_private_dir(file).ok());
  EXPECT_FALSE(ensure_private_dir(file + "/below").ok());
}

struct FixedShell : commands::DesktopShell {
  std::string version() const override { return "3.4.5"; }
  void request_exit(int) override {}
  Status open_url(const std::string&) override { return {}; }
  bool auto_launch_enabled() override { return false; }
  Status enable_auto_launch() override { return {}; }
  Status disable_auto_launch() override { return {}; }
};

std::pair<bool, std::string> call_sink(DispatcherSink& sink, const std::string& name) {
  // Shared with the callback, so an answer that comes after the ten-second wait still has a live
  // promise to set.
  auto got = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = got->get_future();
  sink.invoke(name, "{}", [got](bool ok, std::string json) { got->set_value({ok, std::move(json)}); });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
  return fut.get();
}

TEST(Commands, PageCommandsReachTheDispatcherOnceItIsAttached) {
  DispatcherSink sink;
  // A sink with no dispatcher answers at once with the same error as for an unknown command. The
  // answer is JSON text, so the quotes belong to it.
  EXPECT_EQ(call_sink(sink, "app_version"), std::make_pair(false, std::string("\"Command app_version not found\"")));
  commands::CommandContext ctx;
  ctx.shell = std::make_shared<FixedShell>();
  sink.attach(std::make_shared<commands::Dispatcher>(std::move(ctx)));
  struct C { const char* name; bool ok; const char* json; };
  const C cases[] = {
      {"app_version", true, "\"3.4.5\""},
      {"no_such_command", false, "\"Command no_such_command not found\""},
      {"App_version", false, "\"Command App_version not found\""},
  };
  for (const C& c : cases) EXPECT_EQ(call_sink(sink, c.name), std::make_pair(c.ok, std::string(c.json))) << c.name;
}

TEST(PageAssets, ScriptHashesMatchTheServedScripts) {
  shell::PageAssets assets = shell_page_assets();
  if (assets.files().empty()) GTEST_SKIP() << "the front-end table is empty in this build";
  std::optional<shell::PageContent> root = assets.resolve("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->path, "/index.html");
  EXPECT_EQ(root->mime, "text/html");
  std::vector<shell::CspHash> hashes = assets.csp_hashes("/index.html");
  size_t scripts = 0;
  for (const shell::PageFile& f : assets.files()) {
    if (f.path.size() < 3 || f.path.substr(f.path.size() - 3) != ".js") continue;
    ++scripts;
    std::optional<shell::PageContent> c = assets.get(f.path);
    ASSERT_TRUE(c.has_value()) << f.path;
    // The expected hash is worked out here from the bytes that are served, independently of the
    // table being tested.
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(c->bytes.data()), c->bytes.size(), d);
    std::string want = shell::sha256_source(std::string_view(reinterpret_cast<const char*>(d), 32));
    EXPECT_TRUE(std::any_of(hashes.begin(), hashes.end(), [&](const shell::CspHash& h) { return h.source == want; }))
        << f.path;
  }
  // Each script's hash was found above, so with distinct scripts an equal count also rules out
  // hashes that belong to none of them.
  EXPECT_EQ(hashes.size(), scripts);
}

}  // namespace
}  // namespace vm
