// The scan tests' fixture: a catalog in a fresh data directory with a cover folder, places
// made of temporary folders, and the movie rows a scan left, by relative path.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "library/scan.h"

namespace vm {
// Failures show the summary as the page gets it.
inline void PrintTo(const RefreshSummary& s, std::ostream* o) { *o << refresh_summary_json(s); }
}  // namespace vm

namespace vm::test {

struct Row {
  std::string title;
  std::string children;  // "-" for a single movie
  bool operator==(const Row&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << "{" << r.title << ", " << r.children << "}";
}
using Rows = std::map<std::string, Row>;  // by relative path

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir = test::make_temp_dir("data");
    std::filesystem::create_directories(data_dir + "/cover");
    auto c = open_catalog(data_dir + "/library.db");
    ASSERT_TRUE(c.ok()) << c.error().chain();
    db = std::make_shared<Database>(std::move(c).value());
    app = std::make_unique<test::RecordingApp>(db, data_dir);
  }

  int64_t place(const std::string& path) {
    auto id = with_catalog(db, [&](db::Connection& c) { return add_place(c, path, std::nullopt); });
    EXPECT_TRUE(id.ok());
    return id.value_or(-1);
  }
  std::string new_root(const std::string& prefix = "root") { return test::make_temp_dir(prefix); }
  void touch(const std::string& path) { test::write_file(path, ""); }

  RefreshSummary scan(const ScanOptions& options = {}) {
    auto r = scan_library(db, *app, options);
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return r.value_or({});
  }

  Rows rows(int64_t place_id) {
    return with_catalog(db, [&](db::Connection& c) {
      auto st = c.prepare(
          "SELECT relative_path, title, children_json FROM movie WHERE place_id = ?1 ORDER BY relative_path");
      EXPECT_TRUE(st.ok());
      st->bind(1, place_id);
      Rows out;
      while (st->step().value_or(false)) {
        out[st->get_text(0).value()] = {st->get_opt_text(1).value().value_or("<null>"),
                                        st->get_opt_text(2).value().value_or("-")};
      }
      return out;
    });
  }
  int64_t id_of(int64_t place_id, const std::string& rel) {
    return with_catalog(db, [&](db::Connection& c) -> int64_t {
      auto st = c.prepare("SELECT id FROM movie WHERE place_id = ?1 AND relative_path = ?2");
      st->bind(1, place_id).bind(2, rel);
      if (!st->step().value_or(false)) return -1;
      return st->get_i64(0).value();
    });
  }
  // Gives every title of place `p` a cover file and a resume point of 100 + id seconds;
  // their ids by relative path.
  std::map<std::string, int64_t> give_covers_and_positions(int64_t p) {
    std::map<std::string, int64_t> ids;
    for (const auto& [rel, row] : rows(p)) {
      const int64_t id = ids[rel] = id_of(p, rel);
      const std::string cover = cover_of(id);
      touch(cover);
      run_sql("UPDATE movie SET cover = '" + cover + "' WHERE id = " + std::to_string(id));
      EXPECT_TRUE(with_catalog(db, [&](db::Connection& c) { return upsert_progress(c, id, 0, 100.0 + id); }).ok());
    }
    return ids;
  }
  // The rows of place `p` are `all`, each with its id, resume point and cover as given.
  void expect_kept(int64_t p, const Rows& all, const std::map<std::string, int64_t>& ids) {
    EXPECT_EQ(rows(p), all);
    for (const auto& [rel, id] : ids) {
      EXPECT_EQ(id_of(p, rel), id) << rel;
      EXPECT_EQ(sql("SELECT position_secs FROM progress WHERE movie_id = " + std::to_string(id)),
                std::to_string(100 + id) + ".0")
          << rel;
      EXPECT_TRUE(std::filesystem::exists(cover_of(id))) << rel;
    }
  }
  std::string cover_of(int64_t id) const { return data_dir + "/cover/" + std::to_string(id) + ".jpg"; }
  std::string sql(const std::string& q) { return query_list(*db, q); }
  void run_sql(const std::string& q) { exec_ok(*db, q); }

  std::string data_dir;
  DbHandle db;
  std::unique_ptr<test::RecordingApp> app;
};

}  // namespace vm::test
