// Helpers shared by the library tests: a fresh catalog file, the catalog fixture and a
// recording application handle.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "library/app_handle.h"
#include "library/catalog.h"
#include "core/subprocess.h"
#include "support/test_env.h"

namespace vm::test {

inline db::Connection open_fresh_catalog(const std::string& dir = make_temp_dir("cat")) {
  auto c = open_catalog(dir + "/library.db");
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain());
  return std::move(c).value();
}

inline void exec_ok(db::Connection& c, const std::string& sql) {
  auto r = c.exec(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().chain();
}

// Runs a single-value query and answers the value as text ("NULL" for null).
inline std::string query_text(db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) return "prepare failed: " + st.error().chain();
  auto row = st->step();
  if (!row) return "step failed: " + row.error().chain();
  if (!*row) return "no row";
  if (st->column_type(0) == SQLITE_NULL) return "NULL";
  return reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 0));
}

// Every row of a one-column query, joined by ",".
inline std::string query_list(db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  if (!st) return "prepare failed: " + st.error().chain();
  std::string out;
  for (;;) {
    auto row = st->step();
    if (!row) return "step failed: " + row.error().chain();
    if (!*row) break;
    if (!out.empty()) out += ",";
    out += st->column_type(0) == SQLITE_NULL ? "NULL"
                                             : reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 0));
  }
  return out;
}

// The same three on a shared catalog, each under one hold of its lock.
inline void exec_ok(Database& db, const std::string& sql) {
  with_catalog(db, [&](db::Connection& c) { exec_ok(c, sql); });
}
inline std::string query_text(Database& db, const std::string& sql) {
  return with_catalog(db, [&](db::Connection& c) { return query_text(c, sql); });
}
inline std::string query_list(Database& db, const std::string& sql) {
  return with_catalog(db, [&](db::Connection& c) { return query_list(c, sql); });
}

// A fresh catalog with two places, 1 "/media/Movies" and 2 "/media/Shows/".
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = test::open_fresh_catalog();
    exec_ok(c, "INSERT INTO place (id, path) VALUES (1, '/media/Movies'), (2, '/media/Shows/')");
  }
  int64_t movie(int64_t place, const char* rel, std::optional<std::string> title,
                std::optional<std::string> children = std::nullopt) {
    auto st = c.prepare("INSERT INTO movie (relative_path, place_id, title, children_json) VALUES (?1, ?2, ?3, ?4)");
    EXPECT_TRUE(st.ok());
    st->bind(1, rel).bind(2, place).bind(3, title).bind(4, children);
    EXPECT_TRUE(st->run().ok()) << c.errmsg();
    return c.last_insert_rowid();
  }
  db::Connection c;
};

// Where the current test's mounts go. As root the test runs again in a child process of
// a mount namespace of its own (unshare -m, private propagation: nothing reaches the
// machine), whose failures are reported here: Done, the caller returns. In that child:
// Here. Without root: NotRoot.
enum class MountNamespace { Here, Done, NotRoot };
inline MountNamespace private_mount_namespace() {
  if (getenv("VELMARIN_PRIVATE_MOUNTS")) return MountNamespace::Here;
  if (geteuid() != 0) return MountNamespace::NotRoot;
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  auto run = run_process({"env", "VELMARIN_PRIVATE_MOUNTS=1", "unshare", "--mount", "--propagation", "private", exe,
                          filter},
                         {std::chrono::seconds(300)});
  if (!run.ok()) {
    ADD_FAILURE() << run.error().chain();
    return MountNamespace::Done;
  }
  EXPECT_TRUE(run->success()) << run->output;
  // A skip in the child would hide the case.
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;
  EXPECT_EQ(run->output.find("[  SKIPPED ]"), std::string::npos) << run->output;
  return MountNamespace::Done;
}

// A mount on `dir` in the test's namespace, undone with the guard: a tmpfs, or a bind
// mount of `from` (optionally read-only).
class TestMount {
 public:
  static TestMount tmpfs(const std::string& dir, const char* size = "1m") {
    return TestMount(dir, mount("velmarin-test", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0);
  }
  static TestMount bind(const std::string& from, const std::string& dir, bool read_only = false) {
    bool ok = mount(from.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (ok && read_only) ok = mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    return TestMount(dir, ok);
  }
  TestMount(TestMount&& o) noexcept : dir_(std::move(o.dir_)), mounted_(o.mounted_) { o.mounted_ = false; }
  TestMount& operator=(TestMount&& o) noexcept {
    unmount();
    dir_ = std::move(o.dir_);
    mounted_ = o.mounted_;
    o.mounted_ = false;
    return *this;
  }
  ~TestMount() { unmount(); }
  bool mounted() const { return mounted_; }
  void unmount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  TestMount(std::string dir, bool mounted) : dir_(std::move(dir)), mounted_(mounted) {}
  std::string dir_;
  bool mounted_ = false;
};

struct EmittedEvent {
  std::string name;
  std::string payload;
};

// Records every emitted window event; an optional hook runs inside emit (without any
// lock of the handle held), and `fail_emits` makes every emit fail.
class RecordingApp : public AppHandle {
 public:
  RecordingApp(DbHandle db, std::string data_dir) : db_(std::move(db)), data_dir_(std::move(data_dir)) {}

  Status emit(std::string_view event, std::string_view payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), std::string(payload)});
    }
    if (on_emit) on_emit(event, payload);
    if (fail_emits) return fail("emit refused");
    return {};
  }
  Result<std::filesystem::path> app_data_dir() override {
    if (data_dir_.empty()) return fail("no data directory");
    return std::filesystem::path(data_dir_);
  }
  DbHandle db() const override { return db_; }
  SseBus bus() const override { return bus_; }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<EmittedEvent> events_named(std::string_view name) const {
    std::vector<EmittedEvent> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  std::function<void(std::string_view, std::string_view)> on_emit;
  bool fail_emits = false;

 private:
  DbHandle db_;
  std::string data_dir_;
  SseBus bus_;
  mutable std::mutex mu_;
  std::vector<EmittedEvent> events_;
};

}  // namespace vm::test
