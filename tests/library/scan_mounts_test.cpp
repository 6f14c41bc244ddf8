// Places and folders on disks that come and go: their titles stay while the disk is away.
#include "library/scan.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include <gtest/gtest.h>

#include "scan_fixture.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::Rows;
using test::ScanTest;

TEST_F(ScanTest, RootGoneUnmountedOrAnEmptyMountKeepsItsTitlesButAnEmptiedFolderLosesThem) {
  struct Case {
    const char* name;
    bool own_mount;                                    // the root is a mount point
    std::function<void(const std::string&)> damage;  // may unmount through `mount`
    bool kept;
    bool named_away = false;  // in the summary as a mount that lists nothing
  };
  std::optional<test::TestMount> mount_guard;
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
      // A user who really emptied such a disk removes the place.
      {"a mount of its own that lists nothing (a share up before its disk)", true, empty, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string root = new_root(), other = new_root("other");
    if (tc.own_mount) {
      if (geteuid() != 0) {
        std::cout << "skipped without root: " << tc.name << "\n";
        continue;
      }
      mount_guard = test::TestMount::tmpfs(root);
      ASSERT_TRUE(mount_guard->mounted()) << strerror(errno);
    }
    touch(root + "/a.mkv");
    touch(root + "/Show/Show 1.mkv");
    touch(other + "/b.mkv");
    touch(other + "/keep.txt");
    const int64_t p = place(root), o = place(other);
    scan();
    EXPECT_EQ(sql("SELECT mounted_root FROM place WHERE id = " + std::to_string(p)), tc.own_mount ? "1" : "0");
    const int64_t a = id_of(p, "/a.mkv");
    ASSERT_TRUE(with_catalog(db, [&](db::Connection& c) { return upsert_progress(c, a, 0, 5.0); }).ok());
    const Rows before = rows(p);
    tc.damage(root);
    fs::remove(other + "/b.mkv");
    const RefreshSummary s = scan();
    mount_guard.reset();
    EXPECT_TRUE(rows(o).empty()) << "the healthy place is still reconciled";
    if (tc.kept) {
      EXPECT_EQ(rows(p), before);
      EXPECT_EQ(sql("SELECT position_secs FROM progress WHERE movie_id = " + std::to_string(a)), "5.0");
      EXPECT_EQ(s.removed.size(), 1u);
      EXPECT_EQ(s.away, tc.named_away ? std::vector<std::string>{root} : std::vector<std::string>{});
    } else {
      EXPECT_TRUE(rows(p).empty());
      EXPECT_EQ(s.removed.size(), 3u);
    }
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
  fs::remove(root + "/a.mkv");
  EXPECT_EQ(scan(), RefreshSummary{});
  EXPECT_EQ(rows(p), (Rows{{"/a.mkv", {"a", "-"}}}));
}

// Disks below a place: a tmpfs mounted on a folder of it, a link to a bind mount (the
// same device, another mount) and a link to a tmpfs whose folder goes with the disk.
TEST_F(ScanTest, DisksAwayBelowAPlaceKeepTheirTitlesIdsPositionsAndCovers) {
  switch (test::private_mount_namespace()) {
    case test::MountNamespace::Done: return;
    case test::MountNamespace::NotRoot: GTEST_SKIP() << "needs root for a mount namespace";
    case test::MountNamespace::Here: break;
  }
  const std::string root = new_root(), backing = new_root("backing"), usb = new_root("usb");
  const std::string card = new_root("cardmounts") + "/card";
  test::write_file(backing + "/usb.mkv", "");
  fs::create_directories(root + "/NAS");
  fs::create_directory_symlink(usb, root + "/USB");
  fs::create_directory_symlink(card, root + "/Card");
  touch(root + "/top.mkv");
  // Each disk is a file system of its own, mounted once; plugging binds it in, so that it
  // comes back as the same disk with its files.
  const std::string nas_disk = new_root("nasdisk"), card_disk = new_root("carddisk");
  const auto nas_fs = test::TestMount::tmpfs(nas_disk), card_fs = test::TestMount::tmpfs(card_disk);
  ASSERT_TRUE(nas_fs.mounted() && card_fs.mounted()) << strerror(errno);
  touch(nas_disk + "/nas.mkv");
  touch(nas_disk + "/Show/Show 1.mkv");
  touch(card_disk + "/card.mkv");
  touch(card_disk + "/notes.txt");  // a card whose film is deleted still lists something
  std::vector<test::TestMount> disks;
  auto plug = [&] {
    disks.clear();
    disks.push_back(test::TestMount::bind(nas_disk, root + "/NAS"));
    disks.push_back(test::TestMount::bind(backing, usb));
    fs::create_directories(card);
    disks.push_back(test::TestMount::bind(card_disk, card));
    for (const auto& d : disks) ASSERT_TRUE(d.mounted()) << strerror(errno);
  };
  auto unplug = [&] {
    disks.clear();
    fs::remove(card);  // the link to it breaks
  };
  plug();
  const int64_t p = place(root);
  scan();
  const Rows all = rows(p);
  ASSERT_EQ(all.size(), 5u) << testing::PrintToString(all);
  std::map<std::string, int64_t> ids = give_covers_and_positions(p);
  auto expect_all_kept = [&] { expect_kept(p, all, ids); };

  unplug();
  EXPECT_EQ(scan(), RefreshSummary{});
  expect_all_kept();
  // Still away at the next refresh.
  EXPECT_EQ(scan(), RefreshSummary{});
  plug();
  EXPECT_EQ(scan(), RefreshSummary{});
  expect_all_kept();

  // Removals on disks that are present still remove.
  fs::remove(root + "/NAS/nas.mkv");
  fs::remove(card + "/card.mkv");
  RefreshSummary s = scan();
  std::sort(s.removed.begin(), s.removed.end());
  std::vector<int64_t> removed = {ids["/NAS/nas.mkv"], ids["/Card/card.mkv"]};
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(s.removed, removed);
  // A mounted disk that lists nothing is one not there yet (a share before its disk).
  fs::remove_all(root + "/NAS/Show");
  EXPECT_EQ(scan(), (RefreshSummary{.away = {root + "/NAS"}}));
  EXPECT_EQ(rows(p).count("/NAS/Show"), 1u);
  touch(root + "/NAS/readme.txt");
  EXPECT_EQ(scan().removed, std::vector<int64_t>{ids["/NAS/Show"]}) << "a folder deleted on a disk that lists files";
  disks.clear();
}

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
  EXPECT_EQ(scan(), RefreshSummary{});
  disk = test::TestMount::bind(backing, root);
  EXPECT_EQ(scan(), RefreshSummary{});
  EXPECT_EQ(rows(p), before);
  EXPECT_EQ(id_of(p, "/a.mkv"), a);
}

}  // namespace
}  // namespace vm
