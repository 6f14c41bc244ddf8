/*
 * Runs the xvfb-run-dbus script as a child process and judges it by its exit status and the last
 * line it prints. Small shell programs run inside the display and bus it sets up, and report what
 * they saw through exit codes or an echoed line. SetUp names the programs needed before each case.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/subprocess.h"
#include "support/test_env.h"

namespace vm {
namespace {

std::string script() { return test::source_dir() + "/scripts/xvfb-run-dbus"; }

Result<RunOutput> under_xvfb(const std::string& shell) {
  return run_process({script(), "sh", "-c", shell}, {.timeout = std::chrono::milliseconds(60000)});
}

class XvfbRunDbus : public testing::Test {
 protected:
  void SetUp() override {
    VM_REQUIRE_PROGRAM("Xvfb");
    VM_REQUIRE_PROGRAM("xauth");
    VM_REQUIRE_PROGRAM("dbus-run-session");
    VM_REQUIRE_PROGRAM("xdpyinfo");
    VM_REQUIRE_PROGRAM("dbus-send");
  }
};

// The last line of the output (the D-Bus daemon may log lines of its own before).
std::string last_line(const std::string& out) {
  // Trailing newlines go first, or rfind would stop at the final one and give an empty line:
  // "log\n:99|x\n" yields ":99|x".
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

TEST_F(XvfbRunDbus, GivesADisplayOnlyCookieHoldersReachAndAPrivateSessionBus) {
  // This address leads nowhere: if the script passed it on, dbus-send would fail with 12 and the
  // echoed line would contain "outer-bus".
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/outer-bus", 1);
  // Each probe has its own exit code, so a failure tells which one it was. The second is inverted:
  // opening the display without the cookie file is the error.
  auto r = under_xvfb(
      "xdpyinfo >/dev/null || exit 10; "
      "XAUTHORITY=/dev/null xdpyinfo >/dev/null 2>&1 && exit 11; "
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetId >/dev/null || exit 12; "
      "echo \"$DISPLAY|$DBUS_SESSION_BUS_ADDRESS\"");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_TRUE(r->success()) << r->exit_code << ": " << r->output;
  std::string line = last_line(r->output);
  auto bar = line.find('|');
  ASSERT_NE(bar, std::string::npos) << line;
  EXPECT_EQ(line[0], ':') << line;
  EXPECT_NE(line.substr(bar + 1), "") << line;
  EXPECT_EQ(line.find("outer-bus"), std::string::npos) << "a fresh bus, not the caller's";

  // The server is gone once the command has finished.
  auto after = run_process({"xdpyinfo", "-display", line.substr(0, bar)});
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->success());
}

TEST_F(XvfbRunDbus, PassesTheExitStatusAndRefusesAMissingCommand) {
  auto r = under_xvfb("exit 7");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 7);
  auto none = run_process({script()});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->exit_code, 2);
  EXPECT_NE(none->output.find("usage:"), std::string::npos);
}

TEST_F(XvfbRunDbus, ConcurrentRunsGetTheirOwnDisplays) {
  std::string d1, d2;
  // Each run holds its display until both have one: on a loaded machine the second could
  // start after the first had ended and rightly get the same number.
  const std::string dir = test::make_temp_dir("displays");
  auto run = [&dir](std::string& out) {
    // $$ names one file per shell in the shared directory. The wait ends after 600 * 0.05 s = 30
    // s, inside the 60 s timeout.
    auto r = under_xvfb("echo > " + dir + "/$$; for i in $(seq 600); do [ $(ls " + dir +
                        " | wc -l) -ge 2 ] && break; sleep 0.05; done; echo \"$DISPLAY\"");
    out = r.ok() && r->success() ? last_line(r->output) : "failed";
  };
  std::thread t1(run, std::ref(d1)), t2(run, std::ref(d2));
  t1.join();
  t2.join();
  EXPECT_NE(d1, "failed");
  EXPECT_NE(d2, "failed");
  EXPECT_NE(d1, d2);
}

}  // namespace
}  // namespace vm
