/*
 * Runs library scans over real folder trees and checks the catalog rows, ids, covers and events
 * they leave behind. A scan test builds a tree, registers it as a place, scans, and compares the
 * rows and the returned summary; a later scan in the same test reconciles against what the earlier
 * one stored. Ids must therefore be read before a title's files are removed. Tests that mount
 * disks need root, while those that rely on folder permissions must run without it. The episode
 * rule, the progress reporter and the announcements are also tested alone, without a walk.
 */
#include "library/scan.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "core/json_read.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::exec_ok;
using test::query_list;
using test::query_text;

// A stem counts as an episode when, in lower case, it starts with the folder name and goes on, or
// when little but its trailing numerals is there. "Harbor Lights 01" goes on after the name,
// "Harbor Lights" merely equals it and stays single, and "- 05" is a dash and a space once its
// digits go. "E06" leaves a letter that does not start with the folder name, so it is no episode.
TEST(EpisodeRule, ClassifiesNamesAgainstTheirFolder) {
  struct Case {
    const char* folder;
    const char* stem;
    bool episode;
  };
  const Case cases[] = {
      {"Harbor Lights", "Harbor Lights 01", true},
      {"Harbor Lights", "harbor lights 2", true},
      {"Harbor Lights", "Harbor Lights S01E03", true},
      {"Harbor Lights", "04", true},
      {"Harbor Lights", "- 05", true},
      {"Harbor Lights", "", true},
      {"Harbor Lights", "E06", false},
      {"Harbor Lights", "-07-", false},
      {"Harbor Lights", "Harbor Lights", false},
      {"Harbor Lights", "HARBOR LIGHTS 7", true},
      {"Harbor Lights", "Extras", false},
      {"Season 1", "Harbor Lights 01", false},
      {"Season 1", "Season 12", false},  // trailing digits go, leaving "Season " ≠ "season 1"
      {"Season", "Season 12", true},
      // Numerals of every script and category count as trailing numbers.
      {"Saga", "Saga \u2163", true},        // Roman numeral four
      {"Saga", "Saga \u00B2", true},        // superscript two
      {"Saga", "Saga \u0663", true},        // Arabic-Indic three
      {"Saga", "\uFF11\uFF12", true},       // full-width digits only
      {"Saga", "\u00BD", true},             // a fraction only
      {"Saga", "\u0663x", false},           // its digit is not trailing
      // Case folding is full Unicode, not only ASCII.
      {"\u00C9COLE", "\u00E9cole 3", true},
      {"\u00C9cole", "\u00C9COLE", false},
      {"Straße", "STRASSE 1", false},       // lower-casing, not folding: ß stays
      {"Noël", "Noël Special", true},
      {"\u03A3\u039F\u03A6\u0399\u0391", "\u03C3\u03BF\u03C6\u03B9\u03B1 1", true},  // Greek capitals
      {"\u0130zmir", "i\u0307zmir 3", true},  // capital I with dot lowers to i and a dot
      {"Izmir", "\u0131zmir 3", false},        // dotless i is no lowered I in any locale
      // The whole string is lowered: a capital sigma ending a word lowers to the final form.
      {"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u0399\u0391\u03A3", "\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03B9\u03B1\u03C2 2", true},
      {"\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03B9\u03B1\u03C2", "\u039F\u0394\u03A5\u03A3\u03A3\u0395\u0399\u0391\u03A3 3", true},
  };
  // The table holds the folder first, while the function takes the stem first. Both are plain C
  // strings, so a swapped call would still compile.
  for (const auto& tc : cases)
    EXPECT_EQ(is_episode_of_folder(tc.stem, tc.folder), tc.episode) << tc.folder << " / " << tc.stem;
}

// The part of a movie row that the tests compare. The defaulted equality lets whole maps of rows
// be checked in one expectation.
struct Row {
  std::string title;
  std::string children;  // "-" for a single movie
  bool operator==(const Row&) const = default;
};
// Googletest finds this operator through the argument's namespace and prints readable rows when a
// comparison of maps fails.
std::ostream& operator<<(std::ostream& o, const Row& r) { return o << "{" << r.title << ", " << r.children << "}"; }
using Rows = std::map<std::string, Row>;  // by relative path

// Gives each test its own data directory, catalog and recording app. The app holds the same
// database handle as the fixture, so what a scan writes is what the helpers read back.
class ScanTest : public ::testing::Test {
 protected:
  // The cover directory is made up front: a path such as cover/../keep.jpg resolves only while
  // that directory exists. A catalog that does not open is a fatal failure here, and googletest
  // then skips the test body, so no test runs on a null handle.
  void SetUp() override {
    data_dir = test::make_temp_dir("data");
    fs::create_directories(data_dir + "/cover");
    auto c = open_catalog(data_dir + "/library.db");
    ASSERT_TRUE(c.ok()) << c.error().chain();
    db = std::make_shared<Database>(std::move(c).value());
    app = std::make_unique<test::RecordingApp>(db, data_dir);
  }

  // Answers -1 when the place cannot be added; the failure is already recorded by then, and the
  // test goes on.
  int64_t place(const std::string& path) {
    auto id = with_catalog(db, [&](db::Connection& c) { return add_place(c, path, std::nullopt); });
    EXPECT_TRUE(id.ok());
    return id.value_or(-1);
  }
  std::string new_root(const std::string& prefix = "root") { return test::make_temp_dir(prefix); }
  // The files are empty because the scans here go by names alone. Missing parent folders are made
  // along the way, so tests can touch deep paths directly.
  void touch(const std::string& path) { test::write_file(path, ""); }

  // On failure this records an error and answers an empty summary. That value would satisfy a
  // comparison with RefreshSummary{}, so it is the recorded error that makes such a test fail.
  RefreshSummary scan(const ScanOptions& options = {}) {
    auto r = scan_library(db, *app, options);
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return r.value_or({});
  }

  // Keyed by relative path, so the order in which a scan wrote the rows does not matter. A NULL
  // title reads as "<null>" and NULL children as "-", which keeps a single movie apart from a
  // series. A failing step ends the loop just as the last row does.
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
  // Answers -1 when the place has no such row, so an id needed after a removal has to be fetched
  // before the scan that removes it.
  int64_t id_of(int64_t place_id, const std::string& rel) {
    return with_catalog(db, [&](db::Connection& c) -> int64_t {
      auto st = c.prepare("SELECT id FROM movie WHERE place_id = ?1 AND relative_path = ?2");
      st->bind(1, place_id).bind(2, rel);
      if (!st->step().value_or(false)) return -1;
      return st->get_i64(0).value();
    });
  }
  std::string sql(const std::string& q) { return query_list(*db, q); }
  void run_sql(const std::string& q) { exec_ok(*db, q); }

  std::string data_dir;
  DbHandle db;
  std::unique_ptr<test::RecordingApp> app;
};

TEST_F(ScanTest, GroupsFilesIntoMoviesAndSeries) {
  const std::string root = new_root();
  const std::string hl = root + "/Harbor Lights";
  for (const char* f : {"Harbor Lights 01.mkv", "harbor lights 2.mkv", "Harbor Lights S01E03.mkv", "04.mkv",
                        "- 05.mkv", "E06.mkv", "-07-.mkv", "Harbor Lights.mkv", "Extras.mkv", "notes.txt"})
    touch(hl + "/" + f);
  touch(hl + "/Season 1/Harbor Lights 01.mkv");
  // Directly in the place, an all-digit stem makes no series; the same kind of name inside a
  // folder, such as 04.mkv above, does.
  touch(root + "/12.mkv");
  touch(root + "/Show/Show E2.mkv");
  touch(root + "/Show/Show E10.mkv");
  const int64_t p = place(root);

  const RefreshSummary s = scan();
  // A series is keyed by its folder and a single movie by its file with the extension, so "/Harbor
  // Lights" and "/Harbor Lights/Harbor Lights.mkv" can stand side by side. The children's paths
  // are relative to the series folder.
  const Rows expected = {
      {"/12.mkv", {"12", "-"}},
      {"/Harbor Lights",
       {"Harbor Lights",
        R"(["/- 05.mkv","/04.mkv","/Harbor Lights 01.mkv","/Harbor Lights S01E03.mkv","/harbor lights 2.mkv"])"}},
      {"/Harbor Lights/-07-.mkv", {"-07-", "-"}},
      {"/Harbor Lights/E06.mkv", {"E06", "-"}},
      {"/Harbor Lights/Extras.mkv", {"Extras", "-"}},
      {"/Harbor Lights/Harbor Lights.mkv", {"Harbor Lights", "-"}},
      {"/Harbor Lights/Season 1/Harbor Lights 01.mkv", {"Harbor Lights 01", "-"}},
      {"/Show", {"Show", R"(["/Show E10.mkv","/Show E2.mkv"])"}},
  };
  EXPECT_EQ(rows(p), expected);
  EXPECT_EQ(s.added.size(), expected.size());
  EXPECT_TRUE(s.removed.empty() && s.updated.empty());

  // A place path with a trailing separator gives relative paths without the leading "/".
  const int64_t q = place(root + "/Show/");
  scan();
  EXPECT_EQ(rows(q), (Rows{{"Show E10.mkv", {"Show E10", "-"}}, {"Show E2.mkv", {"Show E2", "-"}}}));
}

// All cases rescan one unchanged tree, so each scan also has to drop the rows that the previous
// setting had let in.
TEST_F(ScanTest, ExtensionSettingChoosesTheFiles) {
  const std::string root = new_root();
  for (const char* f : {"a.mkv", "b.MKV", "c.mp4", "d", ".hidden", "f.", "g.txt", "h.tar.MkV"}) touch(root + "/" + f);
  const int64_t p = place(root);
  struct Case {
    const char* setting;  // nullptr: no row
    std::vector<std::string> found;
  };
  // Matching ignores case and looks at the last extension only, so h.tar.MkV counts as mkv. An
  // empty list and text that is not JSON both fall back to the default set. An empty entry selects
  // names without an extension, among them .hidden and "f.", while an entry written with its dot
  // matches nothing.
  const std::vector<Case> cases = {
      {nullptr, {"/a.mkv", "/b.MKV", "/c.mp4", "/h.tar.MkV"}},
      {R"(["MKV"])", {"/a.mkv", "/b.MKV", "/h.tar.MkV"}},
      {R"(["txt","mp4"])", {"/c.mp4", "/g.txt"}},
      {"[]", {"/a.mkv", "/b.MKV", "/c.mp4", "/h.tar.MkV"}},
      {"not json", {"/a.mkv", "/b.MKV", "/c.mp4", "/h.tar.MkV"}},
      {R"([""])", {"/.hidden", "/d", "/f."}},
      {R"([".mkv"])", {}},
  };
  for (const auto& tc : cases) {
    // Cleared for each case, so that the one without a setting meets no row left by another.
    run_sql("DELETE FROM config");
    if (tc.setting) {
      ASSERT_TRUE(
          with_catalog(db, [&](db::Connection& c) { return config_set(c, "search_extensions", tc.setting); }).ok());
    }
    scan();
    std::vector<std::string> found;
    for (auto& [rel, row] : rows(p)) found.push_back(rel);
    EXPECT_EQ(found, tc.found) << (tc.setting ? tc.setting : "<absent>");
  }
}

// The file in the folder 32 levels below the place is still found, the one at level 33 is not. The
// names atN do not start with their folder's name dN, so each file makes a row of its own and the
// row count equals the number of levels walked.
TEST_F(ScanTest, StopsThirtyTwoLevelsBelowThePlace) {
  const std::string root = new_root();
  std::string dir = root;
  for (int depth = 1; depth <= 34; ++depth) {
    dir += "/d" + std::to_string(depth);
    touch(dir + "/at" + std::to_string(depth) + ".mkv");
  }
  const int64_t p = place(root);
  scan();
  const Rows got = rows(p);
  auto found = [&](int depth) {
    const std::string title = "at" + std::to_string(depth);
    for (auto& [rel, row] : got)
      if (row.title == title) return true;
    return false;
  };
  EXPECT_EQ(got.size(), 32u);
  EXPECT_TRUE(found(1));
  EXPECT_TRUE(found(32));
  EXPECT_FALSE(found(33));
}

TEST_F(ScanTest, FollowsLinksOnceAndCountsBrokenLinksAsFiles) {
  const std::string root = new_root();
  const std::string outside = new_root("outside");
  touch(root + "/top.mkv");
  touch(root + "/sub/inner.mkv");
  touch(outside + "/far.mkv");
  // The place itself has been walked already when this link is met, so nothing appears below
  // /sub/back. Without that check the walk would go round until the depth limit.
  fs::create_directory_symlink(root, root + "/sub/back");       // a loop back to the place
  fs::create_directory_symlink(root + "/sub", root + "/again");  // the same folder twice
  fs::create_directory_symlink(outside, root + "/linked");
  // The target does not exist, so its kind cannot be told; the link is then taken as a file by its
  // own name.
  fs::create_symlink(root + "/nowhere.mkv", root + "/broken.mkv");
  const int64_t p = place(root);
  scan();
  std::vector<std::string> found;
  for (auto& [rel, row] : rows(p)) found.push_back(rel);
  // "/sub" and "/again" are one folder: whichever the listing meets first holds its file,
  // and the listing order is the file system's.
  const std::vector<std::string> through_sub = {"/broken.mkv", "/linked/far.mkv", "/sub/inner.mkv", "/top.mkv"};
  const std::vector<std::string> through_again = {"/again/inner.mkv", "/broken.mkv", "/linked/far.mkv", "/top.mkv"};
  EXPECT_TRUE(found == through_sub || found == through_again) << testing::PrintToString(found);
}

TEST_F(ScanTest, FifosSocketsAndDevicesAreNoTitles) {
  const std::string root = new_root();
  touch(root + "/film.mkv");
  ASSERT_EQ(mkfifo((root + "/pipe.mkv").c_str(), 0600), 0);
  // This link resolves, so it is judged by its target and left out like the pipe itself. The
  // broken link below has no target to judge and stays a title.
  fs::create_symlink(root + "/pipe.mkv", root + "/to-pipe.mkv");
  fs::create_symlink(root + "/gone.mkv", root + "/broken.mkv");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = root + "/socket.mp4";
  // sun_path is a fixed array, and the copy below takes the terminating NUL along, so the path
  // must be strictly shorter than the array. A long temporary directory would otherwise overrun
  // it.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's entry in the folder. Closing the descriptor after the
  // scan does not remove that entry.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A device node needs root; without it the other kinds still show the rule.
  if (geteuid() == 0) {
    ASSERT_EQ(mknod((root + "/device.ts").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  }
  const int64_t p = place(root);
  scan();
  close(sock);
  EXPECT_EQ(rows(p), (Rows{{"/broken.mkv", {"broken", "-"}}, {"/film.mkv", {"film", "-"}}}));
}

// Follows one catalog through three scans: the first adds, the second finds nothing to do, and the
// third updates one series and removes two films. Covers, container and progress are set by hand
// between them, to see which of these survive.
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
  run_sql("UPDATE movie SET cover = '/c/s.jpg', container = 'mkv' WHERE id = " + std::to_string(show));
  ASSERT_TRUE(with_catalog(db, [&](db::Connection& c) -> Status {
                VM_CHECK(upsert_progress(c, show, 2, 33.0));
                return upsert_progress(c, gone, 0, 12.0);
              }).ok());
  // Covers, duration, container and progress have changed since the first scan, but the files have
  // not. None of those fields may count as a difference, or each refresh would announce titles
  // that did not change.
  EXPECT_EQ(scan(), RefreshSummary{});

  // Renaming an episode changes only the children of the series. Its key is the folder path, so
  // the row is updated in place and keeps its id, cover, container and progress.
  fs::rename(root + "/Show/Show 2.mkv", root + "/Show/Show 3.mkv");
  fs::remove(root + "/Gone.mkv");
  fs::remove(root + "/Film.mkv");
  const RefreshSummary second = scan();
  EXPECT_TRUE(second.added.empty());
  EXPECT_EQ(second.updated, (std::vector<int64_t>{show}));
  EXPECT_EQ(second.removed, (std::vector<int64_t>{film, gone}));
  EXPECT_EQ(rows(p), (Rows{{"/Show", {"Show", R"(["/Show 1.mkv","/Show 3.mkv"])"}}}));
  // The progress of the removed film has gone with its row, and that of the series is still
  // attached to the same id.
  EXPECT_EQ(sql("SELECT movie_id || ':' || episode FROM progress"), std::to_string(show) + ":2");
  EXPECT_EQ(id_of(p, "/Show"), show);
  EXPECT_EQ(sql("SELECT cover || ',' || container FROM movie"), "/c/s.jpg,mkv");
  // The cover inside the cover directory is deleted with its title. The other path starts with the
  // same text but leads out through "..", so a plain prefix test on the string would have deleted
  // it too.
  EXPECT_FALSE(fs::exists(gone_cover));
  EXPECT_TRUE(fs::exists(film_cover)) << "a cover outside the cover directory must stay";
}

// A mount of its own on `dir` (root only), gone with the guard.
class TmpfsMount {
 public:
  // A refused mount does not throw; the caller has to ask mounted() before relying on it.
  explicit TmpfsMount(std::string dir) : dir_(std::move(dir)) {
    mounted_ = mount("velmarin-test", dir_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~TmpfsMount() { unmount(); }
  bool mounted() const { return mounted_; }
  // Clearing the flag makes a second call do nothing, so a test may unmount early and still let
  // the destructor run. MNT_DETACH takes the mount out of the tree even while something on it is
  // still open.
  void unmount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A root that is missing, or that has lost its mount, says nothing about the titles, so they stay.
// A root that is present in the same state as before and has no matching files means that the user
// removed them.
TEST_F(ScanTest, RootGoneOrUnmountedKeepsItsTitlesButAnEmptiedOneLosesThem) {
  struct Case {
    const char* name;
    bool own_mount;                                    // the root is a mount point
    std::function<void(const std::string&)> damage;  // may unmount through `mount`
    bool kept;
  };
  // Declared before the table because one case's lambda captures it by reference. It is filled
  // only later, for the case that is running.
  std::unique_ptr<TmpfsMount> mount_guard;
  auto empty = [](const std::string& r) {
    for (auto& e : fs::directory_iterator(r)) fs::remove_all(e.path());
  };
  const std::vector<Case> cases = {
      {"root removed", false, [](const std::string& r) { fs::remove_all(r); }, true},
      {"root replaced by a file", false,
       [](const std::string& r) {
         fs::remove_all(r);
         test::write_file(r, "");
       },
       true},
      {"ordinary folder emptied by the user", false, empty, false},
      {"only other files left", false,
       [](const std::string& r) {
         fs::remove(r + "/a.mkv");
         fs::remove_all(r + "/Show");
         test::write_file(r + "/readme.txt", "");
       },
       false},
      {"disk unmounted: its empty mount point is left", true, [&](const std::string&) { mount_guard->unmount(); },
       true},
      {"mounted disk emptied by the user", true, empty, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string root = new_root(), other = new_root("other");
    if (tc.own_mount) {
      if (geteuid() != 0) {
        std::cout << "skipped without root: " << tc.name << "\n";
        continue;
      }
      // Mounted before the files are made, so that they land on the tmpfs. Unmounting then
      // uncovers the empty folder beneath, which looks just like a folder the user has emptied.
      mount_guard = std::make_unique<TmpfsMount>(root);
      ASSERT_TRUE(mount_guard->mounted()) << strerror(errno);
    }
    touch(root + "/a.mkv");
    touch(root + "/Show/Show 1.mkv");
    touch(other + "/b.mkv");
    // Keeps the second place from being empty once b.mkv is gone, so its result does not hang on
    // how an empty root is judged.
    touch(other + "/keep.txt");
    const int64_t p = place(root), o = place(other);
    scan();
    // The scan stores whether the root was a mount point. This record lets the next scan tell an
    // unmounted disk from an emptied ordinary folder: 1 then and no mount now means that the disk
    // is away.
    EXPECT_EQ(sql("SELECT mounted_root FROM place WHERE id = " + std::to_string(p)), tc.own_mount ? "1" : "0");
    const int64_t a = id_of(p, "/a.mkv");
    ASSERT_TRUE(with_catalog(db, [&](db::Connection& c) { return upsert_progress(c, a, 0, 5.0); }).ok());
    const Rows before = rows(p);
    tc.damage(root);
    fs::remove(other + "/b.mkv");
    const RefreshSummary s = scan();
    // The checks below read only the catalog, so the mount can go now, before a failed expectation
    // or the next case gets in its way.
    mount_guard.reset();
    EXPECT_TRUE(rows(o).empty()) << "the healthy place is still reconciled";
    // b.mkv from the healthy place is removed in either case, which gives the count of 1. When the
    // damaged root loses its titles too, a.mkv and the Show series bring it to 3.
    if (tc.kept) {
      EXPECT_EQ(rows(p), before);
      EXPECT_EQ(sql("SELECT position_secs FROM progress WHERE movie_id = " + std::to_string(a)), "5.0");
      EXPECT_EQ(s.removed.size(), 1u);
    } else {
      EXPECT_TRUE(rows(p).empty());
      EXPECT_EQ(s.removed.size(), 3u);
    }
    // Leaves the next case's scan with only its own two places to walk, so its removal counts are
    // not mixed with these.
    run_sql("DELETE FROM place");
  }
}

TEST_F(ScanTest, EmptiedRootOfAPlaceNeverWalkedSinceTheUpgradeKeepsItsTitles) {
  const std::string root = new_root();
  touch(root + "/a.mkv");
  const int64_t p = place(root);
  scan();
  // An older catalog has no record of where the titles were found.
  run_sql("UPDATE place SET mounted_root = NULL");
  // The root is now empty, and nothing tells whether it used to be a mount. The scan cannot know a
  // deleted file from an absent disk here, so it keeps the title.
  fs::remove(root + "/a.mkv");
  EXPECT_EQ(scan(), RefreshSummary{});
  EXPECT_EQ(rows(p), (Rows{{"/a.mkv", {"a", "-"}}}));
}

// Disks below a place: a tmpfs mounted on a folder of it, a link to a bind mount (the
// same device, another mount) and a link to a tmpfs whose folder goes with the disk.
TEST_F(ScanTest, DisksAwayBelowAPlaceKeepTheirTitlesIdsPositionsAndCovers) {
  // Only Here goes on, so the mounts below are made in a private namespace and do not show in the
  // system's own. Done ends the test with nothing left to do in this process.
  switch (test::private_mount_namespace()) {
    case test::MountNamespace::Done: return;
    case test::MountNamespace::NotRoot: GTEST_SKIP() << "needs root for a mount namespace";
    case test::MountNamespace::Here: break;
  }
  const std::string root = new_root(), backing = new_root("backing"), usb = new_root("usb");
  // The card folder does not exist yet. The link to it is made dangling below and starts to work
  // once plug creates the folder and mounts on it.
  const std::string card = new_root("cardmounts") + "/card";
  test::write_file(backing + "/usb.mkv", "");
  fs::create_directories(root + "/NAS");
  fs::create_directory_symlink(usb, root + "/USB");
  fs::create_directory_symlink(card, root + "/Card");
  touch(root + "/top.mkv");
  std::vector<test::TestMount> disks;
  // Old mounts are dropped first, so that plugging in again does not stack a second mount on the
  // first. The bind mount brings its file along from the backing folder, while the two tmpfs disks
  // have to be filled anew.
  auto plug = [&] {
    disks.clear();
    disks.push_back(test::TestMount::tmpfs(root + "/NAS"));
    disks.push_back(test::TestMount::bind(backing, usb));
    fs::create_directories(card);
    disks.push_back(test::TestMount::tmpfs(card));
    // A fatal assertion inside a lambda leaves only the lambda, so the test body would still go on
    // after a failed mount.
    for (const auto& d : disks) ASSERT_TRUE(d.mounted()) << strerror(errno);
    // A tmpfs comes back empty: the same files again, as a disk plugged in again holds.
    touch(root + "/NAS/nas.mkv");
    touch(root + "/NAS/Show/Show 1.mkv");
    touch(card + "/card.mkv");
  };
  // The disks go away in different ways: two leave an empty mount point, and the card leaves a
  // broken link. The unmount has to come first, since a folder that is still a mount point cannot
  // be removed.
  auto unplug = [&] {
    disks.clear();
    fs::remove(card);  // the link to it breaks
  };
  plug();
  const int64_t p = place(root);
  scan();
  const Rows all = rows(p);
  // One film in the place, one on each of the three disks, and the Show series on the NAS.
  ASSERT_EQ(all.size(), 5u) << testing::PrintToString(all);
  std::map<std::string, int64_t> ids;
  for (const auto& [rel, row] : all) {
    const int64_t id = id_of(p, rel);
    ids[rel] = id;
    const std::string cover = data_dir + "/cover/" + std::to_string(id) + ".jpg";
    touch(cover);
    run_sql("UPDATE movie SET cover = '" + cover + "' WHERE id = " + std::to_string(id));
    // The position is derived from the id, so that a mix-up between titles would show: id 3 is
    // stored as 103 and read back as "103.0".
    ASSERT_TRUE(with_catalog(db, [&](db::Connection& c) { return upsert_progress(c, id, 0, 100.0 + id); }).ok());
  }
  // Comparing rows alone is not enough. A title removed and added again would give the same row
  // under a new id, without its position and cover, so those are checked for each title as well.
  auto expect_all_kept = [&] {
    EXPECT_EQ(rows(p), all);
    for (const auto& [rel, id] : ids) {
      EXPECT_EQ(id_of(p, rel), id) << rel;
      EXPECT_EQ(sql("SELECT position_secs FROM progress WHERE movie_id = " + std::to_string(id)),
                std::to_string(100 + id) + ".0")
          << rel;
      EXPECT_TRUE(fs::exists(data_dir + "/cover/" + std::to_string(id) + ".jpg")) << rel;
    }
  };

  unplug();
  EXPECT_EQ(scan(), RefreshSummary{});
  expect_all_kept();
  // Still away at the next refresh.
  EXPECT_EQ(scan(), RefreshSummary{});
  plug();
  // The tmpfs disks are new mounts with newly made files, yet their titles must be recognised by
  // path and not count as added or updated.
  EXPECT_EQ(scan(), RefreshSummary{});
  expect_all_kept();

  // Removals on disks that are present still remove.
  fs::remove(root + "/NAS/nas.mkv");
  fs::remove(card + "/card.mkv");
  RefreshSummary s = scan();
  // Both sides are sorted because only the set of removed ids matters here, not the order in which
  // the scan names them.
  std::sort(s.removed.begin(), s.removed.end());
  std::vector<int64_t> removed = {ids["/NAS/nas.mkv"], ids["/Card/card.mkv"]};
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(s.removed, removed);
  // nas.mkv is gone already, so this leaves the NAS wholly empty but still mounted. It is the
  // mount being present, not the folder having content, that allows the removal.
  fs::remove_all(root + "/NAS/Show");
  EXPECT_EQ(scan().removed, std::vector<int64_t>{ids["/NAS/Show"]}) << "an emptied disk that is mounted";
  disks.clear();
}

// A bind mount carries the device number of its source. With both folders on one file system,
// comparing the root's device with its parent's would not reveal the mount, so this case needs a
// finer test than the tmpfs ones.
TEST_F(ScanTest, BindMountedPlaceAwayKeepsItsTitles) {
  switch (test::private_mount_namespace()) {
    case test::MountNamespace::Done: return;
    case test::MountNamespace::NotRoot: GTEST_SKIP() << "needs root for a mount namespace";
    case test::MountNamespace::Here: break;
  }
  const std::string root = new_root(), backing = new_root("backing");
  touch(backing + "/a.mkv");
  touch(backing + "/b.mkv");
  auto disk = test::TestMount::bind(backing, root);
  ASSERT_TRUE(disk.mounted()) << strerror(errno);
  const int64_t p = place(root);
  scan();
  const Rows before = rows(p);
  ASSERT_EQ(before.size(), 2u);
  const int64_t a = id_of(p, "/a.mkv");
  disk.unmount();
  // The root is now the bare folder under the mount: present, readable and empty. The titles must
  // outlast this scan and be matched again by the next one, after the disk is back.
  EXPECT_EQ(scan(), RefreshSummary{});
  disk = test::TestMount::bind(backing, root);
  EXPECT_EQ(scan(), RefreshSummary{});
  EXPECT_EQ(rows(p), before);
  EXPECT_EQ(id_of(p, "/a.mkv"), a);
}

// Once the highest title is gone, the next new one does not take its id: a phone still
// showing the old list must not act on another film.
TEST_F(ScanTest, IdsAreNeverGivenTwice) {
  const std::string root = new_root();
  for (const char* f : {"Alpha", "Beta", "Zulu Old"}) touch(root + "/" + f + ".mkv");
  const int64_t p = place(root);
  scan();
  const int64_t zulu = id_of(p, "/Zulu Old.mkv");
  // Checks what the test rests on: Zulu Old sorts last, so it was given the highest id. Without
  // AUTOINCREMENT, SQLite takes the largest rowid plus one, and would hand out exactly this id
  // again after the removal.
  EXPECT_EQ(sql("SELECT max(id) FROM movie"), std::to_string(zulu));
  fs::remove(root + "/Zulu Old.mkv");
  EXPECT_EQ(scan().removed, std::vector<int64_t>{zulu});
  touch(root + "/Gamma New.mkv");
  const RefreshSummary s = scan();
  ASSERT_EQ(s.added.size(), 1u);
  EXPECT_GT(s.added[0], zulu);
  with_catalog(db, [&](db::Connection& c) {
    // Asking for a removed title is not an error; the answer is an empty optional.
    auto gone = get_movie(c, zulu);
    ASSERT_TRUE(gone.ok()) << gone.error().chain();
    EXPECT_FALSE(gone->has_value());
    // A client holding the old list may still send a position for the removed film. The foreign
    // key refuses it, so no progress row appears that a later title could inherit.
    const Status stale = upsert_progress(c, zulu, 0, 204.0);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().outer(), "FOREIGN KEY constraint failed");
  });
  EXPECT_EQ(sql("SELECT count(*) FROM progress"), "0");
}

TEST_F(ScanTest, PlacePathWithNulIsNotWalked) {
  const std::string root = new_root();
  touch(root + "/a.mkv");
  // The explicit length of 11 keeps the NUL and the ten characters after it. A system call would
  // stop reading at the NUL and see the existing root with a.mkv in it, so finding no title shows
  // that the path is refused and not cut short.
  const int64_t p = place(root + std::string("\0/elsewhere", 11));
  EXPECT_EQ(scan(), RefreshSummary{});
  EXPECT_TRUE(rows(p).empty());
}

// Permissions do not stop root: as root the case runs again as an unprivileged user.
TEST_F(ScanTest, UnreadableRootKeepsItsTitles) {
  if (test::ran_as_unprivileged_user()) return;
  struct Case {
    const char* name;
    const char* locked;  // below the root; "" is the root itself
    Rows after;          // the rows once /gone.mkv was removed and /Sub/Deep/new.mkv added
  };
  const Case cases[] = {
      {"root cannot be opened", "", {{"/Sub/Deep/old.mkv", {"old", "-"}}, {"/Sub/inner.mkv", {"inner", "-"}},
                                     {"/gone.mkv", {"gone", "-"}}, {"/top.mkv", {"top", "-"}}}},
      {"sub-folder cannot be opened", "/Sub", {{"/Sub/Deep/old.mkv", {"old", "-"}}, {"/Sub/inner.mkv", {"inner", "-"}},
                                               {"/top.mkv", {"top", "-"}}}},
      {"folder below it cannot be opened", "/Sub/Deep", {{"/Sub/Deep/old.mkv", {"old", "-"}},
                                                         {"/Sub/inner.mkv", {"inner", "-"}},
                                                         {"/top.mkv", {"top", "-"}}}},
  };
  // Before the folder is locked, one film is removed and another is added. What the scan may
  // conclude depends on where the lock sits: with the root locked even gone.mkv stays, while with
  // only a sub-folder locked its absence is seen and the row goes. new.mkv lies behind the lock in
  // each case and is not found.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string root = new_root();
    touch(root + "/top.mkv");
    touch(root + "/gone.mkv");
    touch(root + "/Sub/inner.mkv");
    touch(root + "/Sub/Deep/old.mkv");
    const int64_t p = place(root);
    scan();
    ASSERT_EQ(rows(p).size(), 4u);
    const int64_t inner = id_of(p, "/Sub/inner.mkv");
    ASSERT_TRUE(with_catalog(db, [&](db::Connection& c) { return upsert_progress(c, inner, 0, 42.0); }).ok());
    fs::remove(root + "/gone.mkv");
    touch(root + "/Sub/Deep/new.mkv");
    const std::string locked = root + tc.locked;
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    scan();
    // Permissions come back before the checks, so that a failing one does not leave a folder
    // behind that cannot be cleaned up.
    chmod(locked.c_str(), 0755);
    EXPECT_EQ(rows(p), tc.after);
    EXPECT_EQ(sql("SELECT position_secs FROM progress WHERE movie_id = " + std::to_string(inner)), "42.0");
    run_sql("DELETE FROM place");
  }
}

// Which of two entries of `dir` its listing gives first: a one-thread walk meets that
// one first.
std::string first_listed(const std::string& dir, const std::string& a, const std::string& b) {
  DIR* d = opendir(dir.c_str());
  std::string first;
  // A folder that does not open gives a null entry at once, and the answer is then an empty
  // string, as when neither name is listed. The expected rows rely on the scan being given the
  // same order for the unchanged folder.
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name == a || e->d_name == b) {
      first = e->d_name;
      break;
    }
  }
  if (d) closedir(d);
  return first;
}

// The walk runs on several threads; whichever order they take, a scan finds what one
// thread walking in listing order finds, and a rescan of the same tree changes nothing.
TEST_F(ScanTest, ThreadedWalkFindsWhatTheListingOrderGives) {
  if (test::ran_as_unprivileged_user()) return;
  // Folders enough that every thread has work.
  auto filler = [&](const std::string& root, Rows& rows) {
    for (int i = 0; i < 24; ++i) {
      const std::string show = "Show " + std::to_string(i);
      touch(root + "/" + show + "/" + show + " 01.mkv");
      touch(root + "/" + show + "/" + show + " 02.mkv");
      touch(root + "/" + show + "/Extras.mkv");
      touch(root + "/" + show + "/Season 1/" + show + " 01.mkv");
      rows["/" + show] = {show, "[\"/" + show + " 01.mkv\",\"/" + show + " 02.mkv\"]"};
      rows["/" + show + "/Extras.mkv"] = {"Extras", "-"};
      rows["/" + show + "/Season 1/" + show + " 01.mkv"] = {show + " 01", "-"};
    }
  };
  struct Case {
    const char* name;
    std::function<Rows(const std::string& root)> build;  // makes the tree, answers the rows
    size_t dropped = 0;  // matching files in no row
  };
  const Case cases[] = {
      {"series rules in many folders",
       [&](const std::string& root) {
         Rows r;
         filler(root, r);
         touch(root + "/12.mkv");
         r["/12.mkv"] = {"12", "-"};
         return r;
       }},
      {"a loop back to the place and a link to a folder outside",
       [&](const std::string& root) {
         Rows r;
         filler(root, r);
         const std::string outside = new_root("outside");
         touch(outside + "/far.mkv");
         // Leads back to the place, which is already being walked, so no row is expected below it.
         fs::create_directory_symlink(root, root + "/Show 3/back");
         fs::create_directory_symlink(outside, root + "/out");
         r["/out/far.mkv"] = {"far", "-"};
         return r;
       }},
      {"one folder by two paths: the one listed first walks it",
       [&](const std::string& root) {
         Rows r;
         filler(root, r);
         touch(root + "/real/x.mkv");
         touch(root + "/real/sub/y.mkv");
         fs::create_directory_symlink(root + "/real", root + "/alias");
         // Both names lead to one folder, which is walked once. Whichever is listed first gives
         // its name to the whole subtree, so the file in sub moves along with x.mkv.
         const std::string via = "/" + first_listed(root, "real", "alias");
         r[via + "/x.mkv"] = {"x", "-"};
         r[via + "/sub/y.mkv"] = {"y", "-"};
         return r;
       }},
      {"links far down to folders near the top",
       [&](const std::string& root) {
         Rows r;
         filler(root, r);
         // Several pairs, so that in some the deep path is listed first: a thread then
         // takes the folder by its short path before a one-thread walk would.
         for (int k = 0; k < 8; ++k) {
           const std::string top = "top" + std::to_string(k), deep = "deep" + std::to_string(k);
           touch(root + "/" + top + "/t" + std::to_string(k) + ".mkv");
           fs::create_directories(root + "/" + deep + "/d2/d3");
           fs::create_directory_symlink(root + "/" + top, root + "/" + deep + "/d2/d3/up");
           // With deep listed first, a one-thread walk goes down through it and reaches the folder
           // by the link before it gets to top. The expected key is then "/deep0/d2/d3/up/t0.mkv"
           // and not "/top0/t0.mkv", even though another thread may have taken the short path
           // earlier.
           const bool deep_first = first_listed(root, top, deep) == deep;
           r[(deep_first ? "/" + deep + "/d2/d3/up/t" : "/" + top + "/t") + std::to_string(k) + ".mkv"] = {
               "t" + std::to_string(k), "-"};
         }
         return r;
       }},
      {"unreadable folders give nothing",
       [&](const std::string& root) {
         Rows r;
         filler(root, r);
         // Neither locked file is entered in the expected rows: the place is new, so there are no
         // earlier titles to keep. The modes are restored after the scans.
         touch(root + "/Show 5/Locked/a.mkv");
         touch(root + "/Locked Too/b.mkv");
         chmod((root + "/Show 5/Locked").c_str(), 0);
         chmod((root + "/Locked Too").c_str(), 0);
         return r;
       }},
      {"thirty-two levels and no more",
       [&](const std::string& root) {
         Rows r;
         filler(root, r);
         std::string dir = root, rel;
         for (int depth = 1; depth <= 34; ++depth) {
           dir += "/d" + std::to_string(depth);
           rel += "/d" + std::to_string(depth);
           touch(dir + "/at" + std::to_string(depth) + ".mkv");
           if (depth <= 32) r[rel + "/at" + std::to_string(depth) + ".mkv"] = {"at" + std::to_string(depth), "-"};
         }
         return r;
       }},
      {"names that read alike once made valid text: the one listed first holds the key",
       [&](const std::string& root) {
         Rows r;
         filler(root, r);
         // Two folders of one series text: their episodes join one row.
         touch(root + "/A\xFF/A\xFF 1.mkv");
         // The bytes FF and FE are not valid UTF-8, and each turns into U+FFFD. The two folders
         // thus share one key, and their episodes are joined under it.
         touch(root + "/A\xFE/A\xFE 2.mkv");
         r["/A\uFFFD"] = {"A\uFFFD", "[\"/A\uFFFD 1.mkv\",\"/A\uFFFD 2.mkv\"]"};
         // A single movie and a series with the same key.
         touch(root + "/X\xFF.mkv");
         touch(root + "/X\xFE.mkv/X\xFE.mkv 1.mkv");
         if (first_listed(root, "X\xFF.mkv", "X\xFE.mkv") == "X\xFF.mkv")
           r["/X\uFFFD.mkv"] = {"X\uFFFD", "-"};
         else
           r["/X\uFFFD.mkv"] = {"X\uFFFD.mkv", "[\"/X\uFFFD.mkv 1.mkv\"]"};
         return r;
       },
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string root = new_root();
    const Rows expected = tc.build(root);
    const int64_t p = place(root);
    const RefreshSummary first = scan();
    EXPECT_EQ(rows(p), expected);
    EXPECT_EQ(first.added.size(), expected.size());
    // The last progress report counts every matching file once, whichever walk found them.
    size_t files = 0;
    // A single movie stands for one file and a series for as many as its JSON array lists, so the
    // filler alone gives 96.
    for (const auto& [rel, row] : expected)
      files += row.children == "-" ? 1 : json::parse(row.children).value().size();
    // Taken before the rescan below, so that the last event belongs to the first scan of this
    // case.
    const auto progress = app->events_named(kScanProgressEvent);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(json::parse(progress.back().payload).value()["found"], files + tc.dropped);
    EXPECT_EQ(scan(), RefreshSummary{}) << "a rescan of the same tree changed rows";
    // Only one case has these folders. In the others chmod finds nothing and its failure is
    // ignored.
    for (const char* locked : {"/Show 5/Locked", "/Locked Too"}) chmod((root + locked).c_str(), 0755);
    run_sql("DELETE FROM place");
  }
}

TEST_F(ScanTest, NamesThatAreNotUtf8GiveStableKeys) {
  const std::string root = new_root();
  touch(root + "/Caf\xE9.mkv");
  touch(root + "/Sh\xF6w/Sh\xF6w 1.mkv");
  touch(root + "/Sh\xF6w/Sh\xF6w 2.mkv");
  const int64_t p = place(root);
  const RefreshSummary first = scan();
  EXPECT_EQ(first.added.size(), 2u);
  EXPECT_EQ(rows(p), (Rows{{"/Caf\uFFFD.mkv", {"Caf\uFFFD", "-"}},
                          {"/Sh\uFFFDw", {"Sh\uFFFDw", "[\"/Sh\uFFFDw 1.mkv\",\"/Sh\uFFFDw 2.mkv\"]"}}}));
  // The stored key is the converted text, so the second scan has to convert the names in the same
  // way before comparing. Raw bytes would not match, and both titles would be removed and added
  // again.
  EXPECT_EQ(scan(), RefreshSummary{});
}

// The two cases fail at different points: one on writing a new row, the other on reading a stored
// one. In both, the whole change must be undone and no cover deleted.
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
    // Applied after the first scan, which has to succeed and store the rows that the failing scan
    // must then leave untouched.
    run_sql(tc.damage);
    fs::remove(root + "/Old.mkv");
    touch(root + "/Alpha.mkv");
    touch(root + "/Boom.mkv");
    // Called directly, because the fixture's scan() would record the expected failure as an error
    // of the test.
    auto r = scan_library(db, *app);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), tc.error);
    // New rows are written in key order, so Alpha goes in before the trigger refuses Boom. Its
    // absence here shows that the insert was rolled back, and Old shows that its removal was not
    // kept either.
    EXPECT_EQ(rows(p), (Rows{{"/Keep.mkv", {"Keep", "-"}}, {"/Old.mkv", {"Old", "-"}}}));
    // A deleted file cannot be rolled back, so the cover of a removed title may go only once the
    // catalog change has succeeded.
    EXPECT_TRUE(fs::exists(cover));
    // The progress of the walk is still flushed: the last event has every file.
    const auto progress = app->events_named(kScanProgressEvent);
    ASSERT_FALSE(progress.empty());
    // Keep, Alpha and Boom are on disk at this point; Old was removed before the scan.
    EXPECT_EQ(json::parse(progress.back().payload).value()["found"], 3);
    run_sql("DROP TRIGGER IF EXISTS refuse");
    run_sql("DELETE FROM place");
  }
}

TEST_F(ScanTest, PlacesChangedDuringTheWalkAreLeftAlone) {
  const std::string a = new_root("a"), b = new_root("b"), c = new_root("c");
  touch(a + "/a.mkv");
  touch(b + "/b.mkv");
  touch(c + "/c.mkv");
  // Place b is added last and so has the highest id, which SQLite gives out again once that row is
  // deleted. The swap made during the walk depends on this order.
  const int64_t pa = place(a), pb = place(b);
  // The walk runs without the catalog lock: the first progress event removes place b
  // and adds place c.
  bool locked_out = false, changed = false;
  app->on_emit = [&](std::string_view event, std::string_view) {
    if (event != kScanProgressEvent || changed) return;
    // Tries the lock and does not wait for it: if the scan held the catalog during the walk,
    // waiting inside its own callback would never end. A refusal is noted and fails the test
    // afterwards.
    const bool free = try_with_catalog(*db, [&](db::Connection& conn) {
      changed = true;
      ASSERT_TRUE(remove_place(conn, pb).ok());
      auto added = add_place(conn, c, std::nullopt);
      ASSERT_TRUE(added.ok());
      EXPECT_EQ(*added, pb) << "the fixture relies on SQLite reusing the removed place's id";
    });
    if (!free) locked_out = true;
  };
  const RefreshSummary s = scan();
  EXPECT_FALSE(locked_out);
  ASSERT_TRUE(changed);
  // The id of place b now belongs to place c. A scan that went by the id alone would store b.mkv
  // under the wrong place, so neither b.mkv nor the unwalked c.mkv may appear.
  EXPECT_EQ(s.added, (std::vector<int64_t>{id_of(pa, "/a.mkv")}));
  EXPECT_EQ(sql("SELECT relative_path FROM movie"), "/a.mkv");
}

TEST_F(ScanTest, ProgressIsThrottledAndEndsWithTheTotal) {
  const std::string a = new_root("a"), b = new_root("b");
  for (int i = 0; i < 40; ++i) touch(a + "/f" + std::to_string(i) + ".mkv");
  for (int i = 0; i < 25; ++i) touch(b + "/g" + std::to_string(i) + ".mp4");
  touch(b + "/skip.txt");
  place(a);
  place(b);
  // Each clock reading advances 7 ms, so about every 15th report is due.
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::chrono::steady_clock::time_point> emitted_at;
  ScanOptions options;
  options.clock = [&] { return now += std::chrono::milliseconds(7); };
  // The hook stores the time last handed out by the clock, so the gaps between entries are those
  // that the throttle itself saw.
  app->on_emit = [&](std::string_view event, std::string_view) {
    if (event == kScanProgressEvent) emitted_at.push_back(now);
  };
  scan(options);
  const auto events = app->events_named(kScanProgressEvent);
  ASSERT_GE(events.size(), 3u);
  // The first report goes out at once, when the walk enters the first place and has counted no
  // file yet.
  EXPECT_EQ(events.front().payload, scan_progress_json({.path = a, .found = 0}));
  for (size_t i = 1; i + 1 < emitted_at.size(); ++i)
    EXPECT_GE(emitted_at[i] - emitted_at[i - 1], std::chrono::milliseconds(100)) << "event " << i;
  const json::Value last = json::parse(events.back().payload).value();
  EXPECT_EQ(last["found"], 65);
  // Reports between emits are dropped: far fewer events than visited entries.
  EXPECT_LT(events.size(), 12u);
}

TEST(ScanProgressReporter, KeepsOnlyTheNewestReportBetweenEmits) {
  auto db = std::make_shared<Database>(test::open_fresh_catalog());
  test::RecordingApp app(db, "");
  app.fail_emits = true;  // failures are ignored, and still count as an attempt
  auto now = std::chrono::steady_clock::time_point{};
  ScanProgressReporter r(app, std::chrono::milliseconds(100), [&] { return now; });
  r.report("/p/one", 1);        // first: at once
  now += std::chrono::milliseconds(50);
  r.report("/p/two", 2);        // held
  r.report("/p/three", 3);      // replaces it
  now += std::chrono::milliseconds(50);
  // Due exactly at the interval, so the limit is inclusive. It also displaces the held third
  // report, which is why neither of the two in between shows up among the payloads.
  r.report("/p/four", 4);       // 100 ms after the first: due
  r.next_place();
  now += std::chrono::milliseconds(10);
  // The stray byte would make the JSON invalid, so the path is made valid text first and shows
  // U+FFFD in the payload.
  r.report("/q/f\xFFve", 1);    // held; continues from the first place's 4
  r.flush();
  r.flush();                    // nothing left
  std::vector<std::string> payloads;
  for (auto& e : app.events()) payloads.push_back(e.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"path":"/p/one","found":1})", R"({"path":"/p/four","found":4})",
                                                "{\"path\":\"/q/f\uFFFDve\",\"found\":5}"}));
}

TEST(Announcements, RefreshGoesToWindowAndBus) {
  auto db = std::make_shared<Database>(test::open_fresh_catalog());
  test::RecordingApp app(db, "");
  SseBus bus;
  auto rx = bus.subscribe();

  // An empty list of ids is no news: neither the bus nor the window hears of it.
  publish_library_updated(bus, app, {});
  EXPECT_EQ(rx.try_receive().kind, BusMessage::Kind::Empty);
  EXPECT_TRUE(app.events().empty());

  app.fail_emits = true;
  publish_library_updated(bus, app, {4, 5});
  auto msg = rx.try_receive();
  ASSERT_EQ(msg.kind, BusMessage::Kind::Text);
  // The bus message names its kind in a type field, while the window gets the same lists under an
  // event name and needs no such field.
  EXPECT_EQ(*msg.text, R"({"type":"refresh","added":[],"removed":[],"updated":[4,5]})");
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "library:refresh");
  EXPECT_EQ(app.events()[0].payload, R"({"added":[],"removed":[],"updated":[4,5]})");

  // Here the refusal comes back to the caller as an error, whereas publishing above went through
  // although the window refused.
  auto failed = emit_library_refresh(app, RefreshSummary{.added = {1}, .removed = {2}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(), "emit refused");
  EXPECT_EQ(app.events().back().payload, R"({"added":[1],"removed":[2],"updated":[]})");
  EXPECT_FALSE(resolve_app_data_dir(app).ok());
  EXPECT_EQ(resolve_app_data_dir(app).error().chain(), "resolve app_data_dir: no data directory");
}

}  // namespace
}  // namespace vm
