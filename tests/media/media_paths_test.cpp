// Where the HLS root and the tools live, and how private directories are checked.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/text.h"
#include "media/hls_sessions.h"
#include "core/private_dir.h"
#include "media/tools.h"
#include "support/test_env.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own bits and not those of its target. The mask 07777
// keeps setuid, setgid and sticky beside the rwx bits, so a comparison with 0700 also fails when
// one of those is set. A path that can't be read gives 0, which matches neither 0700 nor 0755.
mode_t mode_of(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrivateDir, CreatesOrRefuses) {
  const std::string base = test::make_temp_dir("priv");
  fs::create_directories(base + "/target");
  // Set explicitly because create_directories applies the umask. The last check of this test needs
  // exactly 0755 here, and "open" needs bits for the call to take away.
  fs::permissions(base + "/target", fs::perms(0755), fs::perm_options::replace);
  fs::create_directories(base + "/open");
  fs::permissions(base + "/open", fs::perms(0755), fs::perm_options::replace);
  test::write_file(base + "/file", "x");
  fs::create_directory_symlink(base + "/target", base + "/link");

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> error;  // part of the failure text; none: accepted
  } cases[] = {
      {"missing: created", base + "/new", std::nullopt},
      {"ours with group and other bits: tightened", base + "/open", std::nullopt},
      {"a symbolic link to a directory", base + "/link", "is a symbolic link"},
      {"a regular file", base + "/file", "is not a directory"},
      {"missing parent", base + "/no/such", "create " + base + "/no/such"},
  };
  for (const auto& c : cases) {
    // The accepted cases both end at exactly 0700, whether the directory was made or already
    // there. The missing parent case shows that one level is created at most: with "no" absent,
    // "no/such" fails and the message names the full path.
    auto r = ensure_private_dir(c.path);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
      EXPECT_EQ(mode_of(c.path), 0700u) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().chain().find(*c.error), std::string::npos) << c.name << ": " << r.error().chain();
    }
  }
  // Refusing the link left what it points at alone.
  EXPECT_EQ(mode_of(base + "/target"), 0755u);
}

TEST(PrivateDir, ForeignOwnerRefusedAndKept) {
  VM_REQUIRE_ROOT();
  const std::string dir = test::make_temp_dir("foreign");
  test::write_file(dir + "/theirs", "data");
  // Giving a directory to another user needs privilege, hence the root requirement above.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto r = ensure_private_dir(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().chain().find("owned by another user"), std::string::npos);

  // Removal has to refuse before it deletes anything: the file inside must still be readable after
  // the failed call.
  auto removed = remove_hls_root(dir);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(test::read_file(dir + "/theirs"), "data");
}

TEST(HlsRoot, PerUserBelowTmpdir) {
  const std::string uid = to_text_u(::geteuid());
  // Trailing slashes are dropped before the name is joined, so "/var/tmp/x//" and "/var/tmp/x"
  // give the same root, and "///" gives a single leading slash. An empty TMPDIR counts as unset
  // and falls back to /tmp.
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string root;
  } cases[] = {
      {"/var/tmp/x", "/var/tmp/x/velmarin-hls-" + uid},
      {"/var/tmp/x//", "/var/tmp/x/velmarin-hls-" + uid},
      {"/", "/velmarin-hls-" + uid},
      {"///", "/velmarin-hls-" + uid},
      {nullptr, "/tmp/velmarin-hls-" + uid},
      {"", "/tmp/velmarin-hls-" + uid},
  };
  // Copied into a string because the setenv calls below may invalidate the pointer getenv
  // returned. If TMPDIR was unset, it ends up empty after the loop, which the last case shows to
  // give the same root.
  const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  for (const auto& c : cases) {
    if (c.tmpdir)
      ::setenv("TMPDIR", c.tmpdir, 1);
    else
      ::unsetenv("TMPDIR");
    // Each round expects a new answer in the same process, so the root must be computed from the
    // environment on every call and not remembered.
    EXPECT_EQ(hls_root_dir(), c.root) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
  ::setenv("TMPDIR", saved.c_str(), 1);
  EXPECT_EQ(playlist_url("7-123-0"), "/stream/7-123-0/master.m3u8");
}

TEST(HlsRoot, StaleRootRemoval) {
  // The steps share this one path and depend on their order: absent, then a directory tree, then a
  // link. Each starts from the empty spot the previous removal left.
  const std::string root = hls_root_dir();
  EXPECT_TRUE(remove_hls_root(root).ok());  // missing: nothing to say

  test::write_file(root + "/1-2-3/seg_00000.m4s", "x");
  ASSERT_TRUE(remove_hls_root(root).ok());
  EXPECT_FALSE(fs::exists(root));

  // A planted link is removed as a link; what it points at stays.
  const std::string target = test::make_temp_dir("target");
  test::write_file(target + "/keep", "k");
  fs::create_directory_symlink(target, root);
  ASSERT_TRUE(remove_hls_root(root).ok());
  // symlink_status looks at the link itself. A plain exists(root) follows it, and would also say
  // false for a leftover link whose target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(test::read_file(target + "/keep"), "k");
}

TEST(Tools, SidecarBesideTheExecutableWins) {
  const std::string dir = test::make_temp_dir("bin");
  test::write_file(dir + "/velmarin-ffmpeg", "#!/bin/sh\n");
  fs::create_symlink(dir + "/nowhere", dir + "/velmarin-ffprobe");  // dangling
  struct Case {
    const char* name;
    // Without a known directory, or with one that lacks the sidecar, the result is the bare
    // program name.
    std::optional<std::string> exe_dir;
    std::string expected;
  } cases[] = {
      {"ffmpeg", dir, dir + "/velmarin-ffmpeg"},
      {"ffmpeg", dir + "/", dir + "/velmarin-ffmpeg"},
      {"ffprobe", dir, "ffprobe"},  // a dangling link does not count
      {"ffmpeg", std::nullopt, "ffmpeg"},
      {"ffmpeg", test::make_temp_dir("empty"), "ffmpeg"},
  };
  for (const auto& c : cases) EXPECT_EQ(sidecar_path(c.name, c.exe_dir), c.expected) << c.name << " in " << c.exe_dir.value_or("-");
  // The test binary has no sidecar: the bare names.
  EXPECT_EQ(ffmpeg_path(), "ffmpeg");
  EXPECT_EQ(ffprobe_path(), "ffprobe");
}

}  // namespace
}  // namespace vm
