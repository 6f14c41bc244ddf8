// The generated front-end tables against the folder the build wrote: same files, same
// bytes, sorted, every reference between the files resolvable.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/embedded_assets.h"
#include "core/random.h"
#include "core/shell_assets.h"

namespace fs = std::filesystem;

namespace vm {
namespace {

const fs::path kDist = VELMARIN_UI_DIST_DIR;
constexpr uint64_t kBuildTime = 1788839116;

// Binary mode keeps the bytes exact. An unreadable file gives an empty string, just as an empty
// one does.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Directory iteration has no fixed order, so the paths are sorted by bytes to compare with the
// table. generic_string() gives forward slashes.
std::vector<std::string> dist_paths() {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), kDist).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the 32 raw digest bytes, not hex: they are compared with the table's digest and
// base64-encoded for the policy hashes.
std::string sha256(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string brotli_decode(std::string_view in, size_t size) {
  std::string out(size, '\0');
  // Holds the buffer's capacity on the way in and the number of bytes written on the way out. Data
  // that expands beyond `size` fails to decode; shorter data is cut to its real length, so the
  // caller's comparison shows the difference.
  size_t out_size = size;
  auto rc = BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) return "<brotli failure>";
  out.resize(out_size);
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  // The length test must come first: with a shorter `s` the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Quoted texts in `text` that start with one of `prefixes` and name a script or a
// stylesheet: the pages' src/href values and the scripts' import strings.
std::vector<std::string> quoted_refs(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> refs;
  // Quotes are not paired: each quote character is tried as an opening one, and the prefix test
  // drops those that are not followed by a reference. In src="/assets/a.js" the first quote yields
  // /assets/a.js. At the last character, i + 1 equals the size, which substr accepts and answers
  // with an empty view.
  for (size_t i = 0; i < text.size(); ++i) {
    char q = text[i];
    if (q != '"' && q != '\'' && q != '`') continue;
    for (auto prefix : prefixes) {
      if (text.substr(i + 1, prefix.size()) != prefix) continue;
      size_t end = text.find(q, i + 1);
      if (end == std::string_view::npos) break;
      std::string ref(text.substr(i + 1, end - i - 1));
      if (ends_with(ref, ".js") || ends_with(ref, ".css")) refs.push_back(ref);
      // One quote gives at most one reference, even if several prefixes would match.
      break;
    }
  }
  return refs;
}

TEST(EmbeddedAssets, TableIsTheBuiltFolder) {
  ASSERT_TRUE(fs::is_directory(kDist)) << kDist;
  std::vector<std::string> table;
  for (const auto& a : embedded_assets()) table.emplace_back(a.path);
  EXPECT_EQ(table, dist_paths());
  // The predicate is true for an equal pair as well as a descending one, so a duplicate path fails
  // here too.
  EXPECT_TRUE(std::adjacent_find(embedded_assets().begin(), embedded_assets().end(),
                                 [](const auto& a, const auto& b) { return !(a.path < b.path); }) ==
              embedded_assets().end())
      << "not strictly sorted by path bytes";
}

TEST(EmbeddedAssets, RecordsCarryTheFileBytesDigestTimesAndType) {
  struct MimeCase { std::string_view ext, mime; };
  constexpr MimeCase kMime[] = {
      {".js", "text/javascript"}, {".css", "text/css"}, {".html", "text/html"}, {".svg", "image/svg+xml"},
  };
  for (const auto& a : embedded_assets()) {
    SCOPED_TRACE(std::string(a.path));
    EXPECT_EQ(a.bytes, slurp(kDist / std::string(a.path)));
    // An assertion, since the next check reads 32 bytes through this pointer.
    ASSERT_NE(a.sha256, nullptr);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(a.sha256), 32), sha256(a.bytes));
    EXPECT_EQ(a.modified, kBuildTime);
    EXPECT_EQ(a.created, kBuildTime);
    // The extension alone decides the expected type. A build that emits another kind of file fails
    // here until kMime gets a row for it.
    auto known = std::find_if(std::begin(kMime), std::end(kMime), [&](const MimeCase& c) { return ends_with(a.path, c.ext); });
    ASSERT_NE(known, std::end(kMime)) << "unexpected file type in the build";
    EXPECT_EQ(a.mime, known->mime);
  }
}

TEST(EmbeddedAssets, Lookup) {
  for (const auto& a : embedded_assets()) {
    std::string path(a.path);
    // Compares addresses: the lookup has to return the table's own record, not an equal one.
    EXPECT_EQ(lookup_embedded_asset(path), &a) << path;
    // Backslashes count as slashes in a lookup, but a leading one is still a miss, as the list
    // below shows.
    std::string backslashed = path;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    EXPECT_EQ(lookup_embedded_asset(backslashed), &a) << backslashed;
  }
  // The first path is expected to lie under "assets/", whose 7 characters substr(7) drops:
  // "assets/a.js" becomes "assets//a.js". The other variants are one character too long or too
  // short, or differ in case, spaces or slashes. The explicit length 11 keeps the NUL at the end
  // of "index.html".
  const std::string some_script(embedded_assets().front().path);
  const std::string misses[] = {
      "", "assets/", "assets", "/index.html", "\\index.html", "INDEX.HTML", "Index.html", "index.htm",
      "index.html ", " index.html", "index.html/", "./index.html", "assets//" + some_script.substr(7),
      "/" + some_script, some_script + "x", some_script.substr(0, some_script.size() - 1),
      std::string("index.html\0", 11), "zzz",
  };
  for (const auto& m : misses) EXPECT_EQ(lookup_embedded_asset(m), nullptr) << "\"" << m << "\"";
}

TEST(EmbeddedAssets, PagesLoadTheirScriptsAndStylesAndHoldNoInlineScript) {
  struct PageCase { std::string_view page, script, style; };
  constexpr PageCase kPages[] = {{"index.html", "desktop-", "desktop-"}, {"mobile.html", "mobile-", "mobile-"}};
  for (const auto& c : kPages) {
    SCOPED_TRACE(std::string(c.page));
    const auto* page = lookup_embedded_asset(c.page);
    ASSERT_NE(page, nullptr);
    std::string html(page->bytes);
    auto refs = quoted_refs(html, {"/assets/"});
    std::set<std::string> kinds;
    for (const auto& r : refs) {
      // Page references start with a slash and table paths do not, so substr(1) turns
      // "/assets/desktop-x.js" into the key "assets/desktop-x.js". substr(8) below leaves the bare
      // name "desktop-x.js".
      EXPECT_NE(lookup_embedded_asset(r.substr(1)), nullptr) << r << " is not in the table";
      std::string name = r.substr(8);
      // The bundler names the shared chunk after one of its modules: anything not the page's own is shared.
      const bool own = name.rfind(ends_with(name, ".js") ? c.script : c.style, 0) == 0;
      if (ends_with(name, ".js")) kinds.insert(own ? "script" : "shared script");
      if (ends_with(name, ".css")) kinds.insert(own ? "style" : "shared style");
    }
    // A set, so several shared chunks count once, but each of the four kinds must occur on both
    // pages.
    EXPECT_EQ(kinds, (std::set<std::string>{"script", "style", "shared script", "shared style"}));
    EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);
    EXPECT_NE(html.find("href=\"/favicon.svg\""), std::string::npos);
    // Every script element loads a file: the shell's policy admits no inline script.
    for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
      // The tag is cut before its '>', so a src further on in the page cannot satisfy the check.
      // The space before src rules out attributes that merely end in it, such as data-src.
      auto tag = html.substr(at, html.find('>', at) - at);
      EXPECT_NE(tag.find(" src=\"/assets/"), std::string::npos) << tag;
    }
  }
}

TEST(EmbeddedAssets, ScriptImportsResolve) {
  size_t scripts = 0;
  for (const auto& a : embedded_assets()) {
    if (!ends_with(a.path, ".js")) continue;
    ++scripts;
    for (const auto& r : quoted_refs(a.bytes, {"./", "assets/", "/assets/"})) {
      // Brings the three spellings to a table path: "./x.js" and "/assets/x.js" both become
      // "assets/x.js", and "assets/x.js" stays as it is.
      std::string target = r.rfind("./", 0) == 0 ? "assets/" + r.substr(2) : r.rfind('/', 0) == 0 ? r.substr(1) : r;
      EXPECT_NE(lookup_embedded_asset(target), nullptr) << a.path << " imports " << r;
    }
  }
  // Without this the test would pass on a table that holds no scripts.
  EXPECT_GT(scripts, 0u);
}

TEST(ShellAssets, SameFilesCompressed) {
  auto lan = embedded_assets();
  auto shell = shell_assets();
  // The loop indexes both tables with one counter, so unequal sizes must end the test here.
  ASSERT_EQ(shell.size(), lan.size());
  for (size_t i = 0; i < lan.size(); ++i) {
    SCOPED_TRACE(std::string(lan[i].path));
    EXPECT_EQ(shell[i].path, "/" + std::string(lan[i].path));
    EXPECT_EQ(shell[i].mime, lan[i].mime);
    EXPECT_EQ(shell[i].size, lan[i].bytes.size());
    EXPECT_EQ(brotli_decode(shell[i].brotli, shell[i].size), lan[i].bytes);
    EXPECT_EQ(lookup_shell_asset(shell[i].path), &shell[i]);
  }
  for (std::string_view miss : {"", "/", "index.html", "/INDEX.HTML", "/assets/"}) {
    EXPECT_EQ(lookup_shell_asset(miss), nullptr) << miss;
  }
}

TEST(ShellAssets, PolicyHashes) {
  std::vector<std::string> want;
  for (const auto& a : embedded_assets()) {
    // A policy source is the base64 digest in single quotes. The hashes are expected in table
    // order, since the lists are compared element by element.
    if (ends_with(a.path, ".js")) want.push_back("'sha256-" + base64_encode(sha256(a.bytes)) + "'");
  }
  std::vector<std::string> got(shell_script_hashes().begin(), shell_script_hashes().end());
  EXPECT_EQ(got, want);
  // 32 digest bytes make 44 base64 characters; with "sha256-" (7) and two quotes that is 53.
  for (const auto& h : got) EXPECT_EQ(h.size(), 53u) << h;

  for (std::string_view page : {"/index.html", "/mobile.html"}) {
    auto hashes = shell_page_script_hashes(page);
    // An empty list means a known page without inline scripts; no value means the path is not a
    // page at all, as for the icon or a name without its slash.
    ASSERT_TRUE(hashes.has_value()) << page;
    EXPECT_TRUE(hashes->empty()) << page << " has inline scripts";
  }
  for (std::string_view other : {"/favicon.svg", "index.html", "/missing.html"}) {
    EXPECT_FALSE(shell_page_script_hashes(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace vm
