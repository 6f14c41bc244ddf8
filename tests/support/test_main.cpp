// gtest main: every test gets a private HOME, XDG_* and TMPDIR.
#include <stdlib.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vm::test {
void set_test_root(const std::string& root);
}

namespace {

class PrivateEnvironment : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    // The base is fixed in main: TMPDIR points into the previous test's removed root.
    const char* base = getenv("VELMARIN_TEST_TMP_BASE");
    std::string tmpl = std::string(base ? base : "/tmp") + "/velmarin-test-XXXXXX";
    root_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
    if (root_.empty()) return;
    namespace fs = std::filesystem;
    for (const char* d : {"home", "home/.config", "home/.local/share", "home/.cache", "tmp", "run"})
      fs::create_directories(root_ + "/" + d);
    fs::permissions(root_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/home/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ + "/home/.cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    vm::test::set_test_root(root_);
  }
  void OnTestEnd(const testing::TestInfo&) override {
    if (root_.empty() || getenv("VELMARIN_KEEP_TEST_DIRS")) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The base for the per-test roots is taken once, before HOME/TMPDIR are replaced.
  if (!getenv("VELMARIN_TEST_TMP_BASE"))
    setenv("VELMARIN_TEST_TMP_BASE", std::filesystem::temp_directory_path().c_str(), 1);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new PrivateEnvironment);
  return RUN_ALL_TESTS();
}
