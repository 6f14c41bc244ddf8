// Disks and shares away in the layouts desktops make, and places that stop answering:
// the record of what was mounted decides, and a place holds up only itself.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "library/scan.h"
#include "scan_fixture.h"
#include "test_fuse.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::Rows;
using test::ScanTest;
using test::TestFuse;
using test::TestMount;

// One layout: a disk whose titles are "film.mkv" and the series "Show", at `disk` below
// the place (empty: the place's folder itself).
struct Layout {
  const char* name;
  bool fuse;         // needs /dev/fuse
  std::string disk;
  std::function<std::string(const std::string& base)> make;  // answers the place's path
  std::function<void()> plug;                                 // mounts the disk with its files
  std::function<void()> unplug;
  std::function<void()> delete_film;                          // on the disk, while it is mounted
};

TEST_F(ScanTest, DisksAwayInEveryLayoutKeepTheirTitlesIdsPositionsAndCovers) {
  switch (test::private_mount_namespace()) {
    case test::MountNamespace::Done: return;
    case test::MountNamespace::NotRoot: GTEST_SKIP() << "needs root for a mount namespace";
    case test::MountNamespace::Here: break;
  }
  std::vector<TestMount> mounts;
  std::unique_ptr<TestFuse> share;
  const bool fuse = TestFuse::available();
  if (!fuse) std::cout << "without /dev/fuse: the share's layout is left out\n";
  std::string at;  // the disk's mount folder
  auto fill = [&] {
    touch(at + "/film.mkv");
    touch(at + "/Show/Show 1.mkv");
    touch(at + "/Show/Show 2.mkv");
  };
  auto mount_tmpfs = [&] {
    mounts.push_back(TestMount::tmpfs(at));
    ASSERT_TRUE(mounts.back().mounted()) << strerror(errno);
    fill();
  };
  auto unmount_last = [&] {
    mounts.back().unmount();
    mounts.pop_back();
  };
  auto delete_film = [&] { fs::remove(at + "/film.mkv"); };
  const std::vector<Layout> layouts = {
      {"the automounter removes the mount folder below a place of its parent", false, "/LABEL",
       [&](const std::string& base) {
         at = base + "/LABEL";
         return base;
       },
       [&] {
         fs::create_directory(at);
         mount_tmpfs();
       },
       [&] {
         unmount_last();
         fs::remove(at);
       },
       delete_film},
      {"a bare mount folder as the place gets a stray folder", false, "",
       [&](const std::string& base) {
         at = base + "/disk";
         fs::create_directory(at);
         return at;
       },
       mount_tmpfs,
       [&] {
         unmount_last();
         touch(at + "/incoming/partial.mkv");
         touch(at + "/note.txt");
       },
       delete_film},
      {"a bare mount folder below the place gets a stray folder", false, "/Disk",
       [&](const std::string& base) {
         at = base + "/Disk";
         fs::create_directory(at);
         return base;
       },
       mount_tmpfs,
       [&] {
         unmount_last();
         touch(at + "/incoming/partial.mkv");
       },
       delete_film},
      {"a link on the home disk to a mount folder on another", false, "/External",
       [&](const std::string& base) {
         // The place lies on a disk of its own, as a /home partition does.
         fs::create_directory(base + "/home");
         mounts.push_back(TestMount::tmpfs(base + "/home"));
         EXPECT_TRUE(mounts.back().mounted()) << strerror(errno);
         at = base + "/mnt/external";
         fs::create_directories(at);
         fs::create_directories(base + "/home/Videos");
         fs::create_directory_symlink(at, base + "/home/Videos/External");
         return base + "/home/Videos";
       },
       mount_tmpfs, unmount_last, delete_film},
      {"a share whose listings carry no type and whose stat fails with EIO", true, "",
       [&](const std::string& base) {
         at = base + "/share";
         fs::create_directory(at);
         share = std::make_unique<TestFuse>(at, false);
         EXPECT_TRUE(share->mounted()) << share->error();
         for (const char* f : {"film.mkv", "Show/Show 1.mkv", "Show/Show 2.mkv"}) share->add(f);
         return at;
       },
       [&] { share->set_mode(TestFuse::Mode::Normal); }, [&] { share->set_mode(TestFuse::Mode::Eio); },
       [&] { share->remove("film.mkv"); }},
  };
  for (const auto& layout : layouts) {
    if (layout.fuse && !fuse) continue;
    SCOPED_TRACE(layout.name);
    const std::string base = new_root("layout"), local = new_root("local");
    const std::string path = layout.make(base);
    layout.plug();
    touch(local + "/local.mkv");
    const int64_t p = place(path), l = place(local);
    scan();
    // Every title with a cover and a resume point, to be found unchanged.
    const Rows all = rows(p);
    ASSERT_EQ(all.size(), 2u) << testing::PrintToString(all);
    const std::map<std::string, int64_t> ids = give_covers_and_positions(p);
    auto expect_kept = [&](const char* when) {
      SCOPED_TRACE(when);
      ScanTest::expect_kept(p, all, ids);
    };

    layout.unplug();
    touch(local + "/new.mkv");
    const RefreshSummary away = scan();
    const int64_t fresh = id_of(l, "/new.mkv");
    EXPECT_EQ(away.added, std::vector<int64_t>{fresh}) << "the other place is written";
    EXPECT_TRUE(away.removed.empty());
    expect_kept("away");
    EXPECT_EQ(scan(), RefreshSummary{});
    expect_kept("still away");

    layout.plug();
    EXPECT_EQ(scan(), RefreshSummary{});
    expect_kept("back");

    layout.delete_film();
    EXPECT_EQ(scan().removed, std::vector<int64_t>{ids.at(layout.disk + "/film.mkv")})
        << "a file deleted on a disk that is present";

    share.reset();
    while (!mounts.empty()) unmount_last();
    run_sql("DELETE FROM place");
  }
}

// A share that stops answering, at once or below its folder: the refresh writes the other
// places, counts the share as not answering and keeps its titles; once it answers again
// it is walked as before.
TEST_F(ScanTest, APlaceThatStopsAnsweringHoldsUpOnlyItself) {
  if (!TestFuse::available()) GTEST_SKIP() << "needs /dev/fuse";
  switch (test::private_mount_namespace()) {
    case test::MountNamespace::Done: return;
    case test::MountNamespace::NotRoot: GTEST_SKIP() << "needs root for a mount namespace";
    case test::MountNamespace::Here: break;
  }
  for (const auto mode : {TestFuse::Mode::Hang, TestFuse::Mode::HangBelow}) {
    SCOPED_TRACE(mode == TestFuse::Mode::Hang ? "hangs at its folder" : "hangs below its folder");
    const std::string local = new_root("local"), at = new_root("share");
    TestFuse share(at, true);
    ASSERT_TRUE(share.mounted()) << share.error();
    share.add("top.mkv");
    share.add("Film/film.mkv");
    touch(local + "/a.mkv");
    const int64_t s = place(at), l = place(local);
    scan();
    const Rows before = rows(s);
    ASSERT_EQ(before.size(), 2u);

    share.set_mode(mode);
    fs::remove(local + "/a.mkv");
    touch(local + "/b.mkv");
    const int64_t a = id_of(l, "/a.mkv");
    ScanOptions options;
    // The local place keeps moving far within it.
    options.first_answer_limit = options.stall_limit = std::chrono::seconds(5);
    const RefreshSummary hung = scan(options);
    EXPECT_EQ(hung.not_answering, 1u);
    EXPECT_EQ(hung.added, std::vector<int64_t>{id_of(l, "/b.mkv")});
    EXPECT_EQ(hung.removed, std::vector<int64_t>{a});
    EXPECT_EQ(rows(s), before);
    EXPECT_NE(refresh_summary_json(hung).find(R"("notAnswering":1,"notAnsweringPlaces":[")" + at + R"("])"),
              std::string::npos);
    // Its walk is still stuck: the next refresh does not start another one.
    EXPECT_EQ(scan(options), (RefreshSummary{.not_answering = 1, .not_answering_places = {at}}));
    EXPECT_EQ(rows(s), before);

    // Answering again: the stuck walk ends, and the place is walked as before.
    share.set_mode(TestFuse::Mode::Normal);
    RefreshSummary back;
    for (int i = 0; i < 300; ++i) {
      back = scan(options);
      if (back.not_answering == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(back, RefreshSummary{});
    share.remove("top.mkv");
    const int64_t top = id_of(s, "/top.mkv");
    EXPECT_EQ(scan(options).removed, std::vector<int64_t>{top});
    EXPECT_EQ(rows(s), (Rows{{"/Film/film.mkv", {"film", "-"}}}));
    run_sql("DELETE FROM place");
  }
}

// The application quits with a walk stuck in a share: the process ends (its walk
// threads are not waited for) as soon as the system lets the stuck call go, which a
// share does for a caller that is killed.
TEST_F(ScanTest, TheProcessEndsWhileAWalkIsStuck) {
  if (!TestFuse::available()) GTEST_SKIP() << "needs /dev/fuse";
  switch (test::private_mount_namespace()) {
    case test::MountNamespace::Done: return;
    case test::MountNamespace::NotRoot: GTEST_SKIP() << "needs root for a mount namespace";
    case test::MountNamespace::Here: break;
  }
  if (const char* stuck = getenv("VELMARIN_STUCK_PLACE")) {
    // The quitting process: a refresh that leaves a walk stuck, then the end.
    place(stuck);
    ScanOptions options;
    options.first_answer_limit = std::chrono::milliseconds(200);
    EXPECT_EQ(scan(options), (RefreshSummary{.not_answering = 1, .not_answering_places = {stuck}}));
    return;
  }
  const std::string at = new_root("share");
  TestFuse share(at, true);
  ASSERT_TRUE(share.mounted()) << share.error();
  share.add("film.mkv");
  share.set_mode(TestFuse::Mode::Hang);
  std::error_code ec;
  const std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  const auto started = std::chrono::steady_clock::now();
  auto run = run_process({"env", "VELMARIN_STUCK_PLACE=" + at, exe,
                          "--gtest_filter=ScanTest.TheProcessEndsWhileAWalkIsStuck"},
                         {std::chrono::seconds(120)});
  ASSERT_TRUE(run.ok()) << run.error().chain();
  EXPECT_FALSE(run->timed_out) << "still running after "
                               << std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()
                               << " s";
  EXPECT_TRUE(run->success()) << run->output;
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;
}

}  // namespace
}  // namespace vm
