#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/url.h"
#include "shell/asset_protocol.h"
#include "support/test_env.h"

namespace vm::shell {
namespace {

struct ScopeFixture {
  std::string app = vm::test::make_temp_dir("appdata");
  std::string cover = app + "/cover";
  std::string outside = vm::test::make_temp_dir("outside");
  ScopeFixture() {
    vm::test::write_file(cover + "/1.jpg", "JPEG");
    vm::test::write_file(cover + "/nested/deep/2.PNG", "PNG");
    vm::test::write_file(cover + "/notes.txt", "text");
    vm::test::write_file(app + "/library.db", "SQLite format 3");
    vm::test::write_file(app + "/leak.jpg", "beside cover");
    vm::test::write_file(outside + "/secret.jpg", "secret");
    std::filesystem::create_directories(cover + "/dir.jpg");
    symlink((outside + "/secret.jpg").c_str(), (cover + "/link.jpg").c_str());
    symlink(outside.c_str(), (cover + "/linkdir").c_str());
    symlink((cover + "/1.jpg").c_str(), (cover + "/inner-link.jpg").c_str());
    mkfifo((cover + "/fifo.jpg").c_str(), 0600);
  }
};

TEST(AssetProtocol, ServesOnlyImagesInsideTheCoverScope) {
  ScopeFixture f;
  std::string root = scope_root(kAssetScopePattern, f.app);
  EXPECT_EQ(root, f.app + "/cover");
  struct C { std::string path; bool served; const char* body; };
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
    if (r.ok()) { EXPECT_EQ(r->bytes, c.body) << c.path; }
  }
  EXPECT_EQ(read_scoped_asset(root, f.cover + "/1.jpg")->mime, "image/jpeg");
  EXPECT_EQ(read_scoped_asset(root, f.cover + "/missing.jpg").error().kind, AssetRefusal::NotFound);
  EXPECT_EQ(read_scoped_asset(root, f.app + "/library.db").error().kind, AssetRefusal::Forbidden);
}

TEST(AssetProtocol, UrlPathsDecodeOnce) {
  struct U { const char* url_path; std::optional<std::string> path; };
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

TEST(AssetProtocol, ImageTypes) {
  struct T { const char* path; const char* mime; };
  const T cases[] = {{"a.jpg", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.png", "image/png"},
                     {"a.webp", "image/webp"}, {"a.svg", nullptr},        {"a.db", nullptr},
                     {"jpg", nullptr},         {"dir.jpg/file", nullptr}, {"a.", nullptr}};
  for (const T& c : cases) {
    std::optional<std::string_view> m = image_mime(c.path);
    if (c.mime) { EXPECT_EQ(m, std::string_view(c.mime)) << c.path; }
    else { EXPECT_FALSE(m.has_value()) << c.path; }
  }
}

}  // namespace
}  // namespace vm::shell
