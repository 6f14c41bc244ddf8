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
#include <optional>
#include <set>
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

// A disk of the tests' own. Its file system is made once; plugging mounts that same file
// system at a folder again, as the automounter does when the disk comes back: a tmpfs
// bound in, a loop ext4 mounted from its device, a FUSE share served again under its
// source name with its files.
class Disk {
 public:
  enum class Kind { Tmpfs, Ext4, Fuse };
  Disk(Kind kind, const std::string& name, const std::string& store) : kind_(kind), name_(name), store_(store) {
    if (kind == Kind::Tmpfs) {
      backing_.emplace(TestMount::tmpfs(store));
      if (!backing_->mounted()) error_ = strerror(errno);
    } else if (kind == Kind::Ext4) {
      const std::string image = store + "/disk.img";
      auto made = run_process({"sh", "-c", "truncate -s 8M '" + image + "' && mkfs.ext4 -q -F '" + image +
                                                "' && losetup -f --show '" + image + "'"});
      if (!made.ok() || !made->success()) {
        error_ = made.ok() ? made->output : made.error().chain();
        return;
      }
      device_ = made->output.substr(0, made->output.find('\n'));
    }
  }
  ~Disk() {
    unplug(false);
    if (!device_.empty()) (void)run_process({"losetup", "-d", device_});
  }
  const std::string& error() const { return error_; }

  void plug(const std::string& at) {
    fs::create_directories(at);
    at_ = at;
    if (kind_ == Kind::Tmpfs) {
      mount_.emplace(TestMount::bind(store_, at));
    } else if (kind_ == Kind::Ext4) {
      mount_.emplace(at, ::mount(device_.c_str(), at.c_str(), "ext4", 0, nullptr) == 0);
      fs::remove(at + "/lost+found");  // a disk of films holds nothing else
    } else {
      share_ = std::make_unique<TestFuse>(at, true, "nas.local:/" + name_);
      for (const auto& f : files_) share_->add(f);
    }
    EXPECT_TRUE(share_ ? share_->mounted() : mount_->mounted()) << name_ << ": " << strerror(errno);
  }
  // The automounter removes its folder, unless it lingers.
  void unplug(bool remove_folder = true) {
    if (at_.empty()) return;
    share_.reset();
    mount_.reset();
    if (remove_folder) fs::remove(at_);
    at_.clear();
  }
  void add(const std::string& rel) {
    files_.insert(rel);
    if (share_) share_->add(rel);
    else test::write_file(at_ + "/" + rel, "");
  }
  void remove(const std::string& rel) {
    files_.erase(rel);
    if (share_) share_->remove(rel);
    else fs::remove(at_ + "/" + rel);
  }

 private:
  struct Mounted {
    Mounted(TestMount m) : bound(std::move(m)) {}
    Mounted(const std::string& dir, bool ok) : dir(dir), ok(ok) {}
    ~Mounted() {
      if (!dir.empty() && ok) ::umount2(dir.c_str(), MNT_DETACH);
    }
    bool mounted() const { return bound ? bound->mounted() : ok; }
    std::optional<TestMount> bound;
    std::string dir;
    bool ok = false;
  };
  Kind kind_;
  std::string name_, store_, at_, error_, device_;
  std::optional<TestMount> backing_;
  std::optional<Mounted> mount_;
  std::unique_ptr<TestFuse> share_;
  std::set<std::string> files_;
};

// Two disks of one label, one after the other and both at once in either order, a disk
// back at LABEL1 beside its lingering folder, and a share whose own disk is not mounted,
// on each kind of file system: every title keeps its id, position and cover, no title
// shows twice, and a disk that is present is still reconciled.
TEST_F(ScanTest, DisksOfOneLabelAndSharesBeforeTheirDiskLoseNothingOnEveryFileSystem) {
  switch (test::private_mount_namespace()) {
    case test::MountNamespace::Done: return;
    case test::MountNamespace::NotRoot: GTEST_SKIP() << "needs root for a mount namespace";
    case test::MountNamespace::Here: break;
  }
  std::vector<Disk::Kind> kinds = {Disk::Kind::Tmpfs};
  if (test::have_program("mkfs.ext4") && test::have_program("losetup")) kinds.push_back(Disk::Kind::Ext4);
  else std::cout << "without mkfs.ext4 and losetup: the ext4 disks are left out\n";
  if (TestFuse::available()) kinds.push_back(Disk::Kind::Fuse);
  else std::cout << "without /dev/fuse: the FUSE disks are left out\n";
  const char* kind_names[] = {"tmpfs", "ext4", "fuse"};

  struct Case {
    const char* name;
    // Runs the case below the automounter's folder `media`, the place's path.
    std::function<void(const std::string& media, int64_t p, std::unique_ptr<Disk>& a, std::unique_ptr<Disk>& b)> run;
  };
  auto fill = [](Disk& d, const char* film) {
    d.add(film);
    d.add(std::string("Show ") + film[0] + "/Show " + film[0] + " 1.mkv");
  };
  const std::vector<Case> cases = {
      {"same label one after the other",
       [&](const std::string& media, int64_t p, auto& a, auto& b) {
         a->plug(media + "/Elements");
         fill(*a, "a.mkv");
         scan();
         const Rows first = rows(p);
         ASSERT_EQ(first.size(), 2u) << testing::PrintToString(first);
         const auto ids = give_covers_and_positions(p);
         a->unplug();
         b->plug(media + "/Elements");
         fill(*b, "b.mkv");
         const RefreshSummary second = scan();
         EXPECT_TRUE(second.removed.empty());
         EXPECT_EQ(second.added.size(), 2u);
         for (const auto& [rel, id] : ids) EXPECT_EQ(id_of(p, rel), id) << rel;
         const Rows both = rows(p);
         EXPECT_EQ(both.size(), 4u) << testing::PrintToString(both);
         b->unplug();
         a->plug(media + "/Elements");
         EXPECT_EQ(scan(), RefreshSummary{}) << "the first disk back, the second away";
         EXPECT_EQ(rows(p), both);
         expect_kept(p, both, ids);
         a->remove("a.mkv");
         EXPECT_EQ(scan().removed, std::vector<int64_t>{ids.at("/Elements/a.mkv")}) << "a disk present is reconciled";
         EXPECT_EQ(rows(p).size(), 3u);
       }},
      {"both at once, then plugged in the other order",
       [&](const std::string& media, int64_t p, auto& a, auto& b) {
         a->plug(media + "/Elements");
         fill(*a, "a.mkv");
         b->plug(media + "/Elements1");
         fill(*b, "b.mkv");
         scan();
         const auto ids = give_covers_and_positions(p);
         ASSERT_EQ(ids.size(), 4u);
         a->unplug();
         b->unplug();
         b->plug(media + "/Elements");
         a->plug(media + "/Elements1");
         RefreshSummary swapped = scan();
         EXPECT_TRUE(swapped.added.empty() && swapped.removed.empty()) << testing::PrintToString(swapped);
         EXPECT_EQ(swapped.updated.size(), 4u);
         std::map<std::string, int64_t> moved;
         for (const auto& [rel, id] : ids) {
           std::string to = rel.starts_with("/Elements1/") ? "/Elements" + rel.substr(10) : "/Elements1" + rel.substr(9);
           moved[to] = id;
         }
         expect_kept(p, rows(p), moved);
         EXPECT_EQ(rows(p).size(), 4u);
         EXPECT_EQ(scan(), RefreshSummary{});
       }},
      {"back at LABEL1 while its old folder lingers",
       [&](const std::string& media, int64_t p, auto& a, auto&) {
         a->plug(media + "/Elements");
         fill(*a, "a.mkv");
         scan();
         const auto ids = give_covers_and_positions(p);
         a->unplug(false);
         a->plug(media + "/Elements1");
         const RefreshSummary back = scan();
         EXPECT_TRUE(back.added.empty() && back.removed.empty()) << testing::PrintToString(back);
         std::map<std::string, int64_t> moved;
         for (const auto& [rel, id] : ids) moved["/Elements1" + rel.substr(9)] = id;
         expect_kept(p, rows(p), moved);
         EXPECT_EQ(rows(p).size(), 2u) << "no second copy";
         a->unplug();
         a->plug(media + "/Elements");
         EXPECT_EQ(scan().added, std::vector<int64_t>{}) << "and back at its first folder";
         EXPECT_EQ(rows(p).size(), 2u);
       }},
      {"a share up before its disk, at the place's folder and below it",
       [&](const std::string& media, int64_t p, auto& a, auto&) {
         a->plug(media + "/NAS");
         fill(*a, "a.mkv");
         a->add("Films/f.mkv");
         scan();
         const Rows all = rows(p);
         const auto ids = give_covers_and_positions(p);
         for (const char* f : {"a.mkv", "Show a/Show a 1.mkv", "Films/f.mkv"}) a->remove(f);
         for (const char* d : {"Show a", "Films"}) a->remove(d);
         EXPECT_EQ(scan(), (RefreshSummary{.away = {media + "/NAS"}}));
         expect_kept(p, all, ids);
         // The place is the share itself.
         const int64_t q = place(media + "/NAS");
         run_sql("UPDATE place SET mounted_root = 1 WHERE id = " + std::to_string(q));
         run_sql("UPDATE movie SET place_id = " + std::to_string(q) + ", relative_path = substr(relative_path, 5)");
         EXPECT_EQ(scan(), (RefreshSummary{.away = {media + "/NAS"}}));
         EXPECT_EQ(rows(q).size(), 3u);
       }},
  };
  for (const Disk::Kind kind : kinds) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(kind_names[static_cast<int>(kind)]) + ": " + tc.name);
      const std::string media = new_root("media");
      auto a = std::make_unique<Disk>(kind, "a", new_root("store-a"));
      auto b = std::make_unique<Disk>(kind, "b", new_root("store-b"));
      ASSERT_EQ(a->error() + b->error(), "");
      const int64_t p = place(media);
      tc.run(media, p, a, b);
      a.reset();
      b.reset();
      run_sql("DELETE FROM place");
    }
  }
}

// The release before recorded a link into another partition as a mount; the first walk
// of today's build judges it again by its target, so that the folder is walked as a
// catalog made by today's build from the start walks it.
TEST_F(ScanTest, ALinkRecordOfTheReleaseBeforeIsJudgedAgainOnce) {
  switch (test::private_mount_namespace()) {
    case test::MountNamespace::Done: return;
    case test::MountNamespace::NotRoot: GTEST_SKIP() << "needs root for a mount namespace";
    case test::MountNamespace::Here: break;
  }
  const std::string base = new_root("upgrade");
  fs::create_directories(base + "/home");
  TestMount home = TestMount::tmpfs(base + "/home");
  ASSERT_TRUE(home.mounted()) << strerror(errno);
  fs::create_directories(base + "/home/Videos");
  fs::create_directories(base + "/data/Films");
  fs::create_directory_symlink(base + "/data/Films", base + "/home/Videos/Films");
  touch(base + "/data/Films/old.mkv");
  touch(base + "/data/Films/kept.mkv");
  const int64_t p = place(base + "/home/Videos");
  // As that release left it: the link's folder recorded as a mount, with no file system.
  run_sql("UPDATE place SET mounted_root = 0 WHERE id = " + std::to_string(p));
  run_sql("INSERT INTO mount_folder (place_id, relative_path) VALUES (" + std::to_string(p) + ", '/Films')");
  for (const char* f : {"/Films/old.mkv", "/Films/kept.mkv"})
    run_sql("INSERT INTO movie (relative_path, place_id, title) VALUES ('" + std::string(f) + "', " +
            std::to_string(p) + ", '" + fs::path(f).stem().string() + "')");
  const auto ids = give_covers_and_positions(p);
  fs::remove(base + "/data/Films/old.mkv");
  touch(base + "/data/Films/new.mkv");
  const RefreshSummary s = scan();
  EXPECT_EQ(s.removed, std::vector<int64_t>{ids.at("/Films/old.mkv")});
  EXPECT_EQ(s.added, std::vector<int64_t>{id_of(p, "/Films/new.mkv")});
  expect_kept(p, Rows{{"/Films/kept.mkv", {"kept", "-"}}, {"/Films/new.mkv", {"new", "-"}}},
              {{"/Films/kept.mkv", ids.at("/Films/kept.mkv")}});
  EXPECT_EQ(sql("SELECT count(*) FROM mount_folder"), "0");
  touch(base + "/data/Films/later.mkv");
  const RefreshSummary later = scan();
  EXPECT_EQ(later.added, std::vector<int64_t>{id_of(p, "/Films/later.mkv")}) << "walked as any folder from now on";
}

// A disk or NAS in standby answers its first listing after seconds: it is waited for,
// and its new films are found.
TEST_F(ScanTest, ADiskThatWakesSlowlyIsWalked) {
  if (!TestFuse::available()) GTEST_SKIP() << "needs /dev/fuse";
  switch (test::private_mount_namespace()) {
    case test::MountNamespace::Done: return;
    case test::MountNamespace::NotRoot: GTEST_SKIP() << "needs root for a mount namespace";
    case test::MountNamespace::Here: break;
  }
  const std::string at = new_root("sleeping");
  TestFuse share(at, true);
  ASSERT_TRUE(share.mounted()) << share.error();
  share.add("old.mkv");
  const int64_t p = place(at);
  scan();
  share.add("new.mkv");
  share.set_mode(TestFuse::Mode::Hang);
  std::thread wake([&] {
    std::this_thread::sleep_for(std::chrono::seconds(8));
    share.set_mode(TestFuse::Mode::Normal);
  });
  const RefreshSummary s = scan();
  wake.join();
  EXPECT_EQ(s, (RefreshSummary{.added = {id_of(p, "/new.mkv")}}));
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
