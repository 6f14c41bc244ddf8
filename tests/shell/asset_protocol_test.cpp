/*
 * Runs the shell's cover-serving code on throwaway directories and pictures. One half is about
 * paths: which files below the cover directory may be read, and how a URL path turns into a file
 * path. The other half is about the reduced pictures made from covers: their size, their crop and
 * when the cache is used. The path tests draw on a prepared tree of good and bad entries; the tile
 * tests write a JPEG, pass it to cover_tile and decode the bytes that come back.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "core/url.h"
#include "shell/asset_protocol.h"
#include "shell/cover_tile.h"
#include "support/test_env.h"

namespace vm::shell {
namespace {

// A cover directory with files to serve and entries to refuse. The members are initialized in the
// order declared, so app must stay above cover, which is built from it.
struct ScopeFixture {
  std::string app = vm::test::make_temp_dir("appdata");
  std::string cover = app + "/cover";
  std::string outside = vm::test::make_temp_dir("outside");
  ScopeFixture() {
    vm::test::write_file(cover + "/1.jpg", "JPEG");
    vm::test::write_file(cover + "/nested/deep/2.PNG", "PNG");
    vm::test::write_file(cover + "/notes.txt", "text");
    vm::test::write_file(app + "/library.db", "SQLite format 3");
    // A proper image name outside the cover directory, so that only its place can be the reason to
    // refuse it.
    vm::test::write_file(app + "/leak.jpg", "beside cover");
    vm::test::write_file(outside + "/secret.jpg", "secret");
    std::filesystem::create_directories(cover + "/dir.jpg");
    // Two links lead out of the cover directory, one to a file and one to a directory, and must be
    // refused; the third points to a file inside it and is served.
    symlink((outside + "/secret.jpg").c_str(), (cover + "/link.jpg").c_str());
    symlink(outside.c_str(), (cover + "/linkdir").c_str());
    symlink((cover + "/1.jpg").c_str(), (cover + "/inner-link.jpg").c_str());
    // A plain open of a FIFO for reading blocks until a writer comes, so code that opened it
    // without care would hang the test here.
    mkfifo((cover + "/fifo.jpg").c_str(), 0600);
  }
};

TEST(AssetProtocol, ServesOnlyImagesInsideTheCoverScope) {
  ScopeFixture f;
  std::string root = scope_root(kAssetScopePattern, f.app);
  EXPECT_EQ(root, f.app + "/cover");
  struct C { std::string path; bool served; const char* body; };
  // The "x/1.jpg" row begins with the same characters as the scope but names a sibling directory.
  // In the last row the explicit length of 11 keeps the bytes after the NUL: the string ends in
  // .png, while a C call would see 1.jpg.
  const C cases[] = {
      {f.cover + "/1.jpg", true, "JPEG"},
      {f.cover + "/nested/deep/2.PNG", true, "PNG"},
      {f.cover + "/inner-link.jpg", true, "JPEG"},
      {f.cover + "/./1.jpg", true, "JPEG"},
      {f.cover + "/../library.db", false, ""},
      {f.cover + "/../leak.jpg", false, ""},
      {f.app + "/library.db", false, ""},
      {f.cover + "/notes.txt", false, ""},
      {f.cover + "/link.jpg", false, ""},
      {f.cover + "/linkdir/secret.jpg", false, ""},
      {f.cover + "/dir.jpg", false, ""},
      {f.cover + "/fifo.jpg", false, ""},
      {f.cover + "/missing.jpg", false, ""},
      {f.cover, false, ""},
      {f.cover + "x/1.jpg", false, ""},
      {"cover/1.jpg", false, ""},
      {"", false, ""},
      {f.cover + std::string("/1.jpg\0.png", 11), false, ""},
  };
  for (const C& c : cases) {
    Result<AssetFile, AssetError> r = read_scoped_asset(root, c.path);
    EXPECT_EQ(r.ok(), c.served) << c.path;
    // The tile route checks the same scope before it makes a rendition.
    EXPECT_EQ(resolve_scoped_asset(root, c.path).ok(), c.served) << c.path;
    if (r.ok()) { EXPECT_EQ(r->bytes, c.body) << c.path; }
  }
  EXPECT_EQ(read_scoped_asset(root, f.cover + "/1.jpg")->mime, "image/jpeg");
  // A missing file inside the scope is NotFound, while one outside is Forbidden even though it
  // exists.
  EXPECT_EQ(read_scoped_asset(root, f.cover + "/missing.jpg").error().kind, AssetRefusal::NotFound);
  EXPECT_EQ(read_scoped_asset(root, f.app + "/library.db").error().kind, AssetRefusal::Forbidden);
}

TEST(AssetProtocol, UrlPathsDecodeOnce) {
  struct U { const char* url_path; std::optional<std::string> path; };
  // The first slash belongs to the URL and is dropped, so "/relative.jpg" leaves a path that is
  // not absolute and is refused. "%252e" becomes "%2e" and no further. Dots are decoded but not
  // resolved here; the scope check deals with them.
  const U cases[] = {
      {"/%2Fhome%2Fa%2Fcover%2F1.jpg", "/home/a/cover/1.jpg"},
      {"/%2Fhome/a/cover/1.jpg", "/home/a/cover/1.jpg"},
      {"/%2Fcover%2F%2e%2e%2Flibrary.db", "/cover/../library.db"},
      {"/%2Fa%252e", "/a%2e"},
      {"/%2Fa%00b", std::nullopt},
      {"/%2Fa%2", std::nullopt},
      {"/%2Fa%zz", std::nullopt},
      {"/relative.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const U& c : cases) EXPECT_EQ(asset_path_from_url_path(c.url_path), c.path) << c.url_path;
  EXPECT_EQ(asset_url("/home/a b/c.jpg"), "asset://localhost/%2Fhome%2Fa%20b%2Fc.jpg");
  std::string url_path(1, '/');
  url_path += percent_encode("/x/ü %.jpg", UrlKeep::Unreserved);
  EXPECT_EQ(asset_path_from_url_path(url_path), "/x/ü %.jpg");
}

// A JPEG of w by h pixels: the left half red, the right half blue, a green centre column.
void write_jpeg(const std::string& path, int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* px = gdk_pixbuf_get_pixels(p);
  const int stride = gdk_pixbuf_get_rowstride(p);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      guchar* q = px + y * stride + x * 3;
      // The band is wide enough to survive scaling and JPEG loss: for a width of 1280 it takes the
      // columns less than 65 from the middle, 129 in all.
      const bool centre = std::abs(x - w / 2) < w / 20 + 1;
      q[0] = centre ? 0 : x < w / 2 ? 255 : 0;
      q[1] = centre ? 255 : 0;
      q[2] = centre ? 0 : x < w / 2 ? 0 : 255;
    }
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), "jpeg", nullptr, "quality", "95", nullptr));
  g_object_unref(p);
}

// Stays all zero when the bytes do not decode, so the size checks fail for a broken picture.
struct Picture {
  int width = 0, height = 0;
  unsigned centre_green = 0;  // the green channel in the middle
};
Picture read_picture(const std::string& bytes) {
  GdkPixbufLoader* l = gdk_pixbuf_loader_new();
  Picture out;
  if (gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(l, nullptr)) {
    // The loader owns this pixbuf, so it gets no unref of its own and must be read before the
    // loader is released.
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(l);
    out.width = gdk_pixbuf_get_width(p);
    out.height = gdk_pixbuf_get_height(p);
    const int n = gdk_pixbuf_get_n_channels(p);
    out.centre_green = gdk_pixbuf_get_pixels(p)[(out.height / 2) * gdk_pixbuf_get_rowstride(p) + (out.width / 2) * n + 1];
  }
  g_object_unref(l);
  return out;
}

// A directory that does not exist counts as empty, because the error code ends the loop before it
// starts.
size_t files_in(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

// The wall's rendition: the centre 2:3 part of the cover (what the tile shows), at most
// 480 pixels high, made once and made again when the cover is replaced.
TEST(CoverTile, CentreCropOfTheCoverMadeOnce) {
  const std::string dir = vm::test::make_temp_dir("covers");
  const std::string cache = vm::test::make_temp_dir("cache") + "/cover-tiles";
  struct C { int w, h, want_w, want_h; };
  // 1280x720 is cropped to 480x720 and scaled to 320x480; 720x1280 is cropped to 720x1080 first.
  // At 200x100 two thirds of the height is 66.7, cut to 66, and nothing is scaled.
  const C cases[] = {
      {1280, 720, 320, 480},  // a frame of the backfill
      {1920, 800, 320, 480},  // wider
      {720, 1280, 320, 480},  // portrait, taller than 2:3
      {200, 100, 66, 100},    // small: cropped, not enlarged
  };
  for (const C& c : cases) {
    const std::string source = dir + "/" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".jpg";
    write_jpeg(source, c.w, c.h);
    Result<std::string> tile = cover_tile(cache, source);
    ASSERT_TRUE(tile.ok()) << tile.error().chain();
    Picture p = read_picture(*tile);
    EXPECT_EQ(p.width, c.want_w) << source;
    EXPECT_EQ(p.height, c.want_h) << source;
    // A crop taken from the left or right edge of a wide cover would have red or blue in its
    // middle.
    EXPECT_GT(p.centre_green, 200u) << source << ": not the centre of the cover";
  }
  EXPECT_EQ(files_in(cache), 4u);

  // Asked again: the rendition comes from the cache, not made anew.
  const std::string source = dir + "/1280x720.jpg";
  Result<std::string> first = cover_tile(cache, source);
  ASSERT_TRUE(first.ok());
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  // The cache name depends on the source's path, size and modification time in nanoseconds, so the
  // test must pass the same values to find the file.
  const std::string cached = tile_cache_path(cache, source, static_cast<uint64_t>(st.st_size),
                                             static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  // Text that is no picture takes the place of the rendition; getting it back shows that the cache
  // was read.
  vm::test::write_file(cached, "kept");
  EXPECT_EQ(cover_tile(cache, source).value_or(""), "kept");

  // A replaced cover gets a rendition of its own.
  write_jpeg(dir + "/next.jpg", 640, 360);
  // The path stays the same but size and time change, so the "kept" file no longer matches.
  // 640x360 is cropped to 240x360 and is low enough to keep its height.
  std::filesystem::rename(dir + "/next.jpg", source);
  Result<std::string> again = cover_tile(cache, source);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(read_picture(*again).height, 360);
  EXPECT_EQ(read_picture(*again).width, 240);
}

TEST(CoverTile, ABrokenCoverLeavesNothingInTheCache) {
  const std::string dir = vm::test::make_temp_dir("covers");
  const std::string cache = vm::test::make_temp_dir("cache") + "/cover-tiles";
  vm::test::write_file(dir + "/1.jpg", "not a picture");
  EXPECT_FALSE(cover_tile(cache, dir + "/1.jpg").ok());
  EXPECT_FALSE(cover_tile(cache, dir + "/missing.jpg").ok());
  // Neither an unreadable picture nor a missing one may leave a file, not even a partial one, that
  // a later call could take for a rendition.
  EXPECT_EQ(files_in(cache), 0u);
}

}  // namespace
}  // namespace vm::shell
