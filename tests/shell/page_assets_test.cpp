/*
 * Serves pages from a small in-memory table and checks which file answers which request. Test data
 * is compressed with the real Brotli encoder, so looking a page up also exercises the
 * decompression. Further tests cover the hashes that go with a page and the refusal of damaged or
 * oversized data.
 */
#include <brotli/encode.h>

#include <gtest/gtest.h>

#include "shell/page_assets.h"

namespace vm::shell {
namespace {

std::string compress(std::string_view s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
  // The length goes in as the room available and comes back as the bytes written, to which the
  // buffer is then cut.
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// Members are initialised in the order they are declared, so the compressed strings must stand
// before the file list that uses them, and the list before the assets. The file /broken.js claims
// to be Brotli but is not, to show what a failed decompression leads to.
struct Table {
  std::string index = compress("<html>desktop</html>");
  std::string mobile = compress("<html>phone</html>");
  std::string script = compress("console.log(1)");
  std::string docs = compress("docs index");
  std::vector<PageFile> files{
      {.path = "/assets/app.js", .mime = "text/javascript", .data = script, .brotli = true},
      {.path = "/docs/index.html", .mime = "text/html", .data = docs, .brotli = true},
      {.path = "/favicon.svg", .mime = "image/svg+xml", .data = "<svg/>", .brotli = false},
      {.path = "/index.html", .mime = "text/html", .data = index, .brotli = true},
      {.path = "/mobile.html", .mime = "text/html", .data = mobile, .brotli = true},
      {.path = "/broken.js", .mime = "text/javascript", .data = "not brotli at all", .brotli = true},
  };
  PageAssets assets{files, {{.kind = CspHash::Kind::Script, .source = "'sha256-x'"}},
                    {{"/index.html", {}}, {"/mobile.html", {{.kind = CspHash::Kind::Script, .source = "'sha256-inline'"}}}}};
};

TEST(PageAssets, LookupFallsBackToTheDesktopPage) {
  Table t;
  struct L { const char* request; const char* served; };
  // A request is tried as it stands, then as a page with .html added, then as a folder with an
  // index.html: /mobile finds /mobile.html and /docs finds /docs/index.html. What matches nothing
  // gets the desktop page, and so does a file that cannot be decompressed. Names are
  // case-sensitive.
  const L cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},            {"/index.html", "/index.html"},
      {"/mobile", "/mobile.html"},  {"/mobile.html", "/mobile.html"}, {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"}, {"/assets/app.js", "/assets/app.js"}, {"/nowhere", "/index.html"},
      {"/assets/", "/index.html"},  {"/favicon.svg", "/favicon.svg"}, {"//index.html", "/index.html"},
      {"/ASSETS/app.js", "/index.html"}, {"/broken.js", "/index.html"},
  };
  for (const L& c : cases) {
    std::optional<PageContent> got = t.assets.resolve(c.request);
    ASSERT_TRUE(got.has_value()) << c.request;
    EXPECT_EQ(got->path, c.served) << c.request;
  }
  // The bytes come back decompressed; a file stored plain passes through unchanged.
  EXPECT_EQ(t.assets.resolve("/")->bytes, "<html>desktop</html>");
  EXPECT_EQ(t.assets.resolve("/favicon.svg")->bytes, "<svg/>");
  EXPECT_EQ(t.assets.resolve("/assets/app.js")->mime, "text/javascript");
}

TEST(PageAssets, NothingWithoutADesktopPage) {
  std::vector<PageFile> files{{.path = "/favicon.svg", .mime = "image/svg+xml", .data = "<svg/>", .brotli = false}};
  PageAssets a(files, {}, {});
  // The fallback itself is absent here, so an unknown path has no answer at all.
  EXPECT_FALSE(a.resolve("/missing").has_value());
  EXPECT_FALSE(a.get("/index.html").has_value());
}

TEST(PageAssets, HashesAreScriptsThenThePagesOwn) {
  Table t;
  // The script hash shared by the pages counts even for a page whose own list is empty; the phone
  // page adds its own one after it.
  EXPECT_EQ(t.assets.csp_hashes("/index.html").size(), 1u);
  std::vector<CspHash> m = t.assets.csp_hashes("/mobile.html");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].source, "'sha256-x'");
  EXPECT_EQ(m[1].source, "'sha256-inline'");
}

TEST(PageAssets, BrotliRefusesDamageAndOversize) {
  std::string big(10000, 'a');
  std::string packed = compress(big);
  EXPECT_EQ(brotli_decompress(packed).value(), big);
  // The limit is one byte below the 10000 the data expands to. A stream cut in half and one with
  // bytes after its end are refused as well.
  EXPECT_FALSE(brotli_decompress(packed, 9999).ok());
  EXPECT_FALSE(brotli_decompress(packed.substr(0, packed.size() / 2)).ok());
  EXPECT_FALSE(brotli_decompress(packed + "trailing").ok());
}

}  // namespace
}  // namespace vm::shell
