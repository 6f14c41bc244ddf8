/*
 * Keeps the current test's root directory, which the test main sets before each test body, and
 * builds temporary directories below it. Beside that it offers file helpers and checks for root
 * and programs, and it can run the current test again as an unprivileged user in a child process
 * of the same executable.
 */
#include "support/test_env.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/subprocess.h"

namespace fs = std::filesystem;

namespace vm::test {

namespace {
std::string g_root;
// Runs on across tests and is shared by all prefixes; the number is what makes a directory new,
// since create_directories accepts an existing one.
std::atomic<int> g_counter{0};
}  // namespace

void set_test_root(const std::string& root) { g_root = root; }

const std::string& test_root() { return g_root; }

std::string make_temp_dir(const std::string& prefix) {
  std::string dir = g_root + "/" + prefix + std::to_string(g_counter.fetch_add(1));
  fs::create_directories(dir);
  return dir;
}

void write_file(const std::string& path, const std::string& content) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool have_root() { return geteuid() == 0; }

bool have_program(const std::string& name) { return find_executable(name).has_value(); }

bool ran_as_unprivileged_user() {
  // This also ends the recursion: the child runs as uid 65534, gets false here and executes the
  // test body.
  if (geteuid() != 0) return false;
  constexpr uid_t kNobody = 65534;
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  // The test's own root is private to root: the child's roots go beside it.
  const char* shared = getenv("VELMARIN_TEST_TMP_BASE");
  std::string base = std::string(shared ? shared : "/tmp") + "/velmarin-unprivileged-XXXXXX";
  // mkdtemp makes the directory for its owner alone, so it is handed to the child's user. Failures
  // from here on still answer true: the body must not run as root, and ADD_FAILURE has already
  // failed the test.
  if (!mkdtemp(base.data()) || ::chown(base.c_str(), kNobody, kNobody) != 0) {
    ADD_FAILURE() << "make " << base;
    return true;
  }
  // Removes the child's directories on each return below. The error_code overload reports failures
  // without throwing from the destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{base};
  char exe[4096];
  // readlink adds no terminator, hence the length passed with `exe` below.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    ADD_FAILURE() << "no path of the test program";
    return true;
  }
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // setpriv changes the ids and drops the supplementary groups first; env then sets the base
  // directory for the child alone.
  auto run = run_process({"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                          "--clear-groups", "env", "VELMARIN_TEST_TMP_BASE=" + base, std::string(exe, n), filter},
                         {std::chrono::seconds(60)});
  if (!run.ok()) {
    ADD_FAILURE() << run.error().chain();
    return true;
  }
  // Success is not enough by itself, because gtest can also exit with zero when the filter matched
  // no test; the output must name one passed test.
  EXPECT_TRUE(run->success()) << run->output;
  // A skip in the child would hide the case again.
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;
  EXPECT_EQ(run->output.find("[  SKIPPED ]"), std::string::npos) << run->output;
  return true;
}

std::string source_dir() { return VELMARIN_SOURCE_DIR; }
std::string binary_dir() { return VELMARIN_BINARY_DIR; }

}  // namespace vm::test
