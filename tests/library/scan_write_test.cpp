// The write phase: ids, progress and covers across rescans, failures, places changed meanwhile.
#include "library/scan.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "scan_fixture.h"
#include "core/json_read.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::Rows;
using test::ScanTest;

// One tree goes through three scans: a first that adds, one after edits to the catalog alone, and
// one after a rename inside the series and two deletions. The series is keyed by its folder,
// "/Show", so a changed episode list updates its row in place.
TEST_F(ScanTest, RescanReconcilesIdsProgressAndCovers) {
  const std::string root = new_root();
  touch(root + "/Film.mkv");
  touch(root + "/Gone.mkv");
  touch(root + "/Show/Show 1.mkv");
  touch(root + "/Show/Show 2.mkv");
  const int64_t p = place(root);
  const RefreshSummary first = scan();
  const int64_t film = id_of(p, "/Film.mkv"), gone = id_of(p, "/Gone.mkv"), show = id_of(p, "/Show");
  // New rows are written in key order, so their ids follow the paths.
  EXPECT_EQ(first.added, (std::vector<int64_t>{film, gone, show}));

  const std::string gone_cover = data_dir + "/cover/" + std::to_string(gone) + ".jpg";
  // Spelled from the cover directory, but the file lies beside it.
  const std::string film_cover = data_dir + "/cover/../keep.jpg";
  touch(gone_cover);
  touch(film_cover);
  run_sql("UPDATE movie SET cover = '" + gone_cover + "', duration = 60 WHERE id = " + std::to_string(gone));
  run_sql("UPDATE movie SET cover = '" + film_cover + "' WHERE id = " + std::to_string(film));
  // This cover is only text and no file is made for it. Cover and container must outlive the later
  // update of the series row.
  run_sql("UPDATE movie SET cover = '/c/s.jpg', container = 'mkv' WHERE id = " + std::to_string(show));
  ASSERT_TRUE(with_catalog(db, [&](db::Connection& c) -> Status {
                VM_CHECK(upsert_progress(c, show, 2, 33.0));
                return upsert_progress(c, gone, 0, 12.0);
              }).ok());
  // Only the catalog changed since the first scan, so covers, durations and progress must not
  // count as differences.
  EXPECT_EQ(scan(), RefreshSummary{});

  // The series still has two episodes, so only a comparison of the names, not of their number, can
  // notice this.
  fs::rename(root + "/Show/Show 2.mkv", root + "/Show/Show 3.mkv");
  fs::remove(root + "/Gone.mkv");
  fs::remove(root + "/Film.mkv");
  const RefreshSummary second = scan();
  EXPECT_TRUE(second.added.empty());
  EXPECT_EQ(second.updated, (std::vector<int64_t>{show}));
  // The comparison is ordered: Film was written before Gone, so it has the lower id.
  EXPECT_EQ(second.removed, (std::vector<int64_t>{film, gone}));
  EXPECT_EQ(rows(p), (Rows{{"/Show", {"Show", R"(["/Show 1.mkv","/Show 3.mkv"])"}}}));
  EXPECT_EQ(sql("SELECT movie_id || ':' || episode FROM progress"), std::to_string(show) + ":2");
  EXPECT_EQ(id_of(p, "/Show"), show);
  EXPECT_EQ(sql("SELECT cover || ',' || container FROM movie"), "/c/s.jpg,mkv");
  EXPECT_FALSE(fs::exists(gone_cover));
  // The stored path starts with the text of the cover directory, so a bare prefix test would
  // delete this file.
  EXPECT_TRUE(fs::exists(film_cover)) << "a cover outside the cover directory must stay";
}

// Once the highest title is gone, the next new one does not take its id: a phone still
// showing the old list must not act on another film.
TEST_F(ScanTest, IdsAreNeverGivenTwice) {
  const std::string root = new_root();
  for (const char* f : {"Alpha", "Beta", "Zulu Old"}) touch(root + "/" + f + ".mkv");
  const int64_t p = place(root);
  scan();
  const int64_t zulu = id_of(p, "/Zulu Old.mkv");
  // A plain SQLite rowid table gives out the largest id plus one. Reuse can therefore show only
  // when the row removed is the highest.
  EXPECT_EQ(sql("SELECT max(id) FROM movie"), std::to_string(zulu));
  fs::remove(root + "/Zulu Old.mkv");
  EXPECT_EQ(scan().removed, std::vector<int64_t>{zulu});
  touch(root + "/Gamma New.mkv");
  const RefreshSummary s = scan();
  ASSERT_EQ(s.added.size(), 1u);
  EXPECT_GT(s.added[0], zulu);
  // Looking up the removed id succeeds with no value, while saving progress for it is refused, so
  // a stale list cannot bring back a row.
  with_catalog(db, [&](db::Connection& c) {
    auto gone = get_movie(c, zulu);
    ASSERT_TRUE(gone.ok()) << gone.error().chain();
    EXPECT_FALSE(gone->has_value());
    const Status stale = upsert_progress(c, zulu, 0, 204.0);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().outer(), "FOREIGN KEY constraint failed");
  });
  EXPECT_EQ(sql("SELECT count(*) FROM progress"), "0");
}

// The first scan of each case succeeds and the second fails while writing. Rows and cover file
// must then be as they were, so a cover may not be deleted before the write has held.
TEST_F(ScanTest, FailedWritePhaseLeavesCatalogAndCoversAlone) {
  struct Case {
    const char* name;
    const char* damage;
    const char* error;
  };
  const Case cases[] = {
      {"insert refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON movie WHEN NEW.title = 'Boom' "
       "BEGIN SELECT RAISE(ABORT, 'boom refused'); END",
       "boom refused"},
      {"stored row of the wrong type", "UPDATE movie SET cover = x'00' WHERE relative_path = '/Keep.mkv'",
       "Invalid column type Blob at index: 5, name: cover"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string root = new_root();
    touch(root + "/Old.mkv");
    touch(root + "/Keep.mkv");
    const int64_t p = place(root);
    scan();
    const int64_t old = id_of(p, "/Old.mkv");
    const std::string cover = data_dir + "/cover/" + std::to_string(old) + ".jpg";
    touch(cover);
    run_sql("UPDATE movie SET cover = '" + cover + "' WHERE id = " + std::to_string(old));
    run_sql(tc.damage);
    fs::remove(root + "/Old.mkv");
    // Alpha sorts before Boom. With rows written in key order, its insert has already gone through
    // when the trigger refuses Boom, so its absence below shows the rollback.
    touch(root + "/Alpha.mkv");
    touch(root + "/Boom.mkv");
    auto r = scan_library(db, *app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), tc.error);
    EXPECT_EQ(rows(p), (Rows{{"/Keep.mkv", {"Keep", "-"}}, {"/Old.mkv", {"Old", "-"}}}));
    EXPECT_TRUE(fs::exists(cover));
    // The progress of the walk is still flushed: the last event has every file.
    const auto progress = app->events_named(kScanProgressEvent);
    ASSERT_FALSE(progress.empty());
    // Keep, Alpha and Boom make three. The earlier scan had two files, so this count can only come
    // from the failed one.
    EXPECT_EQ(json::parse(progress.back().payload).value()["found"], 3);
    // Left in place, the trigger would refuse Boom in the next case too.
    run_sql("DROP TRIGGER IF EXISTS refuse");
    run_sql("DELETE FROM place");
  }
}

TEST_F(ScanTest, PlacesChangedDuringTheWalkAreLeftAlone) {
  const std::string a = new_root("a"), b = new_root("b"), c = new_root("c");
  touch(a + "/a.mkv");
  touch(b + "/b.mkv");
  touch(c + "/c.mkv");
  const int64_t pa = place(a), pb = place(b);
  // The walk runs without the catalog lock: the first progress event removes place b
  // and adds place c.
  bool locked_out = false, changed = false;
  app->on_emit = [&](std::string_view event, std::string_view) {
    // The change must happen once: after it, pb is the id of the newly added place.
    if (event != kScanProgressEvent || changed) return;
    // Trying instead of waiting turns a lock held by the scan into a failed check rather than a
    // hang.
    const bool free = try_with_catalog(*db, [&](db::Connection& conn) {
      changed = true;
      ASSERT_TRUE(remove_place(conn, pb).ok());
      auto added = add_place(conn, c, std::nullopt);
      ASSERT_TRUE(added.ok());
      // With the id reused, a scan that checked only whether the id still exists would write b.mkv
      // under the folder of c.
      EXPECT_EQ(*added, pb) << "the fixture relies on SQLite reusing the removed place's id";
    });
    if (!free) locked_out = true;
  };
  const RefreshSummary s = scan();
  EXPECT_FALSE(locked_out);
  ASSERT_TRUE(changed);
  // Place c was added after the walk began, so c.mkv has to wait for a later scan.
  EXPECT_EQ(s.added, (std::vector<int64_t>{id_of(pa, "/a.mkv")}));
  EXPECT_EQ(sql("SELECT relative_path FROM movie"), "/a.mkv");
}

}  // namespace
}  // namespace vm
