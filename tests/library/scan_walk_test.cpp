// The walk of a place's folders: depth, links, kinds of files, unreadable folders, threads.
#include "library/scan.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "scan_fixture.h"
#include "core/json_read.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::Rows;
using test::ScanTest;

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
  fs::create_directory_symlink(root, root + "/sub/back");       // a loop back to the place
  fs::create_directory_symlink(root + "/sub", root + "/again");  // the same folder twice
  fs::create_directory_symlink(outside, root + "/linked");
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
  fs::create_symlink(root + "/pipe.mkv", root + "/to-pipe.mkv");
  fs::create_symlink(root + "/gone.mkv", root + "/broken.mkv");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = root + "/socket.mp4";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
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

TEST_F(ScanTest, PlacePathWithNulIsNotWalked) {
  const std::string root = new_root();
  touch(root + "/a.mkv");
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
    for (const auto& [rel, row] : expected)
      files += row.children == "-" ? 1 : json::parse(row.children).value().size();
    const auto progress = app->events_named(kScanProgressEvent);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(json::parse(progress.back().payload).value()["found"], files + tc.dropped);
    EXPECT_EQ(scan(), RefreshSummary{}) << "a rescan of the same tree changed rows";
    for (const char* locked : {"/Show 5/Locked", "/Locked Too"}) chmod((root + locked).c_str(), 0755);
    run_sql("DELETE FROM place");
  }
}

}  // namespace
}  // namespace vm
