// The tray icon's temporary directories: a run ended by a signal leaves its own behind,
// and the next start removes those that no running process holds.
#include "shell/tray.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/subprocess.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::shell {
namespace {

namespace fs = std::filesystem;

// Fills TMPDIR with directories in different states, runs the stale-directory cleanup over them
// and compares what is left with each case's expected outcome. The test process holds one
// directory through make_tray_dir, while a child process holds another by an flock on its lock
// file. That child must have its lock before the first cleanup. It is then killed, so a second
// cleanup finds the same directory unheld and removes it, and remove_tray_files finally takes the
// test's own.
void age(const std::string& path, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(TrayDirs, StaleOnesGoAndThoseInUseStay) {
  const std::string tmp = getenv("TMPDIR");
  // The running app's own: made and held by this process.
  auto own = make_tray_dir();
  ASSERT_TRUE(own.ok()) << own.error().chain();
  // rfind with position 0 can match only at the start, so 0 means the name begins with the prefix.
  EXPECT_EQ(fs::path(*own).filename().string().rfind("velmarin-tray-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(lstat(own->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  test::write_file(*own + "/velmarin-tray.png", "png");

  // Another running instance's, held by a separate process.
  const std::string other_run = tmp + "/velmarin-tray-runnin";
  test::write_file(other_run + "/lock", "");
  // The lock's descriptor goes with the shell into sleep: one process to end.
  auto holder = ChildProcess::spawn(
      {"sh", "-c", "exec 9>>\"$0\" && flock --exclusive 9 && exec sleep 30", other_run + "/lock"}, {});
  ASSERT_TRUE(holder.ok()) << holder.error().chain();
  ASSERT_TRUE(test::wait_until(
      [&] {
        int fd = open((other_run + "/lock").c_str(), O_RDONLY);
        const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        // Getting the lock means the child does not have it yet, so the probe lets go for the
        // child to take it and polls again.
        if (!held) flock(fd, LOCK_UN);
        close(fd);
        return held;
      },
      std::chrono::seconds(20)))
      << "the other instance never held its lock";

  struct Case {
    const char* name;
    std::string dir;
    bool stays;
  };
  // The setup below picks cases by position, 0 to 4, so a new entry belongs at the end.
  std::vector<Case> cases = {
      {"ended by a signal: lock left, nobody holds it", tmp + "/velmarin-tray-killed", false},
      {"from a run without lock files, long ago", tmp + "/velmarin-tray-oldrun", false},
      {"just made by a start under way", tmp + "/velmarin-tray-fresh1", true},
      {"a link with the name", tmp + "/velmarin-tray-linked", true},
      {"another program's", tmp + "/other-program-XXXXXX", true},
  };
  test::write_file(cases[0].dir + "/lock", "");
  test::write_file(cases[0].dir + "/velmarin-tray.png", "png");
  test::write_file(cases[1].dir + "/velmarin-tray.png", "png");
  // Must follow the write above: creating a file in a directory renews its modification time.
  age(cases[1].dir, 3600);
  fs::create_directories(cases[2].dir);
  const std::string link_target = test::make_temp_dir("target");
  test::write_file(link_target + "/keep", "x");
  fs::create_directory_symlink(link_target, cases[3].dir);
  test::write_file(cases[4].dir + "/lock", "");
  // Giving a directory to another user needs root, so other runs leave this case out.
  if (geteuid() == 0) {
    const std::string foreign = tmp + "/velmarin-tray-nobody";
    test::write_file(foreign + "/lock", "");
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's", foreign, true});
  }
  cases.push_back({"this run's own", *own, true});
  cases.push_back({"another running instance's", other_run, true});

  remove_stale_tray_dirs();
  // symlink_status looks at the link itself, so the link case does not depend on its target.
  for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.dir)), c.stays) << c.name;
  EXPECT_TRUE(fs::exists(*own + "/velmarin-tray.png"));
  EXPECT_TRUE(fs::exists(link_target + "/keep")) << "followed a link";

  holder->kill_and_wait();
  remove_stale_tray_dirs();
  EXPECT_FALSE(fs::exists(other_run)) << "its process ended";
  EXPECT_TRUE(fs::exists(*own));
  remove_tray_files();
  EXPECT_FALSE(fs::exists(*own));
}

}  // namespace
}  // namespace vm::shell
