// The rendition cache of the wall's tiles: trimmed to the current covers and a size cap,
// and a full cache disk still answers every tile.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "shell/cover_tile.h"
#include "support/test_env.h"

namespace vm::shell {
namespace {

namespace fs = std::filesystem;

void write_jpeg(const std::string& path, int w, int h, guchar shade) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(p, (static_cast<guint32>(shade) << 24) | 0xff);
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), "jpeg", nullptr, "quality", "90", nullptr));
  g_object_unref(p);
}

std::string rendition_of(const std::string& cache, const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return {};
  return tile_cache_path(cache, source, static_cast<uint64_t>(st.st_size),
                         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

void set_age(const std::string& path, int64_t seconds_ago) {
  const int64_t t = static_cast<int64_t>(::time(nullptr)) - seconds_ago;
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A cover removed (the scan removed its title, or its place's titles), a cover rewritten,
// writes that never finished and one under way; then the size cap, oldest first.
TEST(CoverTileCache, TrimKeepsOnlyCurrentRenditionsWithinTheCap) {
  const std::string covers = fs::canonical(test::make_temp_dir("cover")).string();
  const std::string cache = test::make_temp_dir("cache") + "/cover-tiles";
  for (int id : {1, 2, 3, 4}) write_jpeg(covers + "/" + std::to_string(id) + ".jpg", 320, 180, 40 * id);
  for (int id : {1, 2, 3, 4}) ASSERT_TRUE(cover_tile(cache, covers + "/" + std::to_string(id) + ".jpg").ok());
  const std::string old3 = rendition_of(cache, covers + "/3.jpg");
  ASSERT_TRUE(fs::exists(old3));
  fs::remove(covers + "/2.jpg");
  const std::string gone2 = rendition_of(cache, covers + "/2.jpg");
  EXPECT_TRUE(gone2.empty());
  write_jpeg(covers + "/3.jpg", 640, 360, 200);
  ASSERT_TRUE(cover_tile(cache, covers + "/3.jpg").ok());
  test::write_file(cache + "/x.jpg.part-0000000000000001", "left by a crash");
  set_age(cache + "/x.jpg.part-0000000000000001", 3600);
  test::write_file(cache + "/y.jpg.part-0000000000000002", "being written");
  // Oldest first for the cap: 4, then 1, then 3.
  set_age(rendition_of(cache, covers + "/4.jpg"), 300);
  set_age(rendition_of(cache, covers + "/1.jpg"), 200);
  set_age(rendition_of(cache, covers + "/3.jpg"), 100);

  TileTrim t = trim_tile_cache(cache, covers);
  const std::string r1 = fs::path(rendition_of(cache, covers + "/1.jpg")).filename().string();
  const std::string r3 = fs::path(rendition_of(cache, covers + "/3.jpg")).filename().string();
  const std::string r4 = fs::path(rendition_of(cache, covers + "/4.jpg")).filename().string();
  EXPECT_EQ(names_in(cache), (std::set<std::string>{r1, r3, r4, "y.jpg.part-0000000000000002"}));
  EXPECT_EQ(t.kept, 3u);
  EXPECT_EQ(t.removed, 3u);  // 2's, 3's old one, the crash's leftover

  const uint64_t newest = fs::file_size(cache + "/" + r3);
  t = trim_tile_cache(cache, covers, newest + fs::file_size(cache + "/" + r1));
  EXPECT_EQ(names_in(cache), (std::set<std::string>{r1, r3, "y.jpg.part-0000000000000002"}));
  t = trim_tile_cache(cache, covers, newest);
  EXPECT_EQ(names_in(cache), (std::set<std::string>{r3, "y.jpg.part-0000000000000002"}));
  EXPECT_EQ(t.kept, 1u);

  // Every cover gone (the place's titles removed): nothing of them stays.
  for (int id : {1, 3, 4}) fs::remove(covers + "/" + std::to_string(id) + ".jpg");
  trim_tile_cache(cache, covers);
  EXPECT_EQ(names_in(cache), (std::set<std::string>{"y.jpg.part-0000000000000002"}));
  // A cover folder that cannot be listed says nothing of what is stale.
  test::write_file(cache + "/" + r1, "kept");
  trim_tile_cache(cache, covers + "/missing");
  EXPECT_TRUE(fs::exists(cache + "/" + r1));
}

// The cache on a disk with no room left: the tile is answered from memory, and no
// partial file stays behind.
TEST(CoverTileCache, AFullCacheDiskStillAnswersTheTile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  const std::string covers = fs::canonical(test::make_temp_dir("cover")).string();
  const std::string cache = test::make_temp_dir("cache");
  ASSERT_EQ(::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  {
    const int fd = ::open((cache + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  const std::string tiles = cache + "/cover-tiles";
  for (int id : {1, 2}) {
    const std::string source = covers + "/" + std::to_string(id) + ".jpg";
    write_jpeg(source, 1280, 720, 90);
    Result<std::string> tile = cover_tile(tiles, source);
    ASSERT_TRUE(tile.ok()) << tile.error().chain();
    GdkPixbufLoader* l = gdk_pixbuf_loader_new();
    ASSERT_TRUE(gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(tile->data()), tile->size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(l, nullptr));
    EXPECT_EQ(gdk_pixbuf_get_height(gdk_pixbuf_loader_get_pixbuf(l)), kTileHeight);
    g_object_unref(l);
  }
  for (const std::string& name : names_in(tiles)) ADD_FAILURE() << "left in the full cache: " << name;
  ::umount2(cache.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vm::shell
