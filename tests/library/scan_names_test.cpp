// The scan's name rules: which files are titles, which are episodes, and their keys.
#include "library/scan.h"

#include <gtest/gtest.h>

#include "scan_fixture.h"

namespace vm {
namespace {

using test::Rows;
using test::ScanTest;

TEST(EpisodeRule, ClassifiesNamesAgainstTheirFolder) {
  struct Case {
    const char* folder;
    const char* stem;
    bool episode;
  };
  const Case cases[] = {
      {"Harbor Lights", "Harbor Lights 01", true},
      {"Harbor Lights", "harbor lights 2", true},
      {"Harbor Lights", "Harbor Lights S01E03", true},
      {"Harbor Lights", "04", true},
      {"Harbor Lights", "- 05", true},
      {"Harbor Lights", "", true},
      {"Harbor Lights", "E06", false},
      {"Harbor Lights", "-07-", false},
      {"Harbor Lights", "Harbor Lights", false},
      {"Harbor Lights", "HARBOR LIGHTS 7", true},
      {"Harbor Lights", "Extras", false},
      {"Season 1", "Harbor Lights 01", false},
      {"Season 1", "Season 12", false},  // trailing digits go, leaving "Season " ≠ "season 1"
      {"Season", "Season 12", true},
      // Numerals of every script and category count as trailing numbers.
      {"Saga", "Saga \u2163", true},        // Roman numeral four
      {"Saga", "Saga \u00B2", true},        // superscript two
      {"Saga", "Saga \u0663", true},        // Arabic-Indic three
      {"Saga", "\uFF11\uFF12", true},       // full-width digits only
      {"Saga", "\u00BD", true},             // a fraction only
      {"Saga", "\u0663x", false},           // its digit is not trailing
      // Case folding is full Unicode, not only ASCII.
      {"\u00C9COLE", "\u00E9cole 3", true},
      {"\u00C9cole", "\u00C9COLE", false},
      {"Straße", "STRASSE 1", false},       // lower-casing, not folding: ß stays
      {"Noël", "Noël Special", true},
      {"\u03A3\u039F\u03A6\u0399\u0391", "\u03C3\u03BF\u03C6\u03B9\u03B1 1", true},  // Greek capitals
      {"\u0130zmir", "i\u0307zmir 3", true},  // capital I with dot lowers to i and a dot
      {"Izmir", "\u0131zmir 3", false},        // dotless i is no lowered I in any locale
      // The whole string is lowered: a capital sigma ending a word lowers to the final form.
      {"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u0399\u0391\u03A3", "\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03B9\u03B1\u03C2 2", true},
      {"\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03B9\u03B1\u03C2", "\u039F\u0394\u03A5\u03A3\u03A3\u0395\u0399\u0391\u03A3 3", true},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(is_episode_of_folder(tc.stem, tc.folder), tc.episode) << tc.folder << " / " << tc.stem;
}

TEST_F(ScanTest, ExtensionSettingChoosesTheFiles) {
  const std::string root = new_root();
  for (const char* f : {"a.mkv", "b.MKV", "c.mp4", "d", ".hidden", "f.", "g.txt", "h.tar.MkV"}) touch(root + "/" + f);
  const int64_t p = place(root);
  struct Case {
    const char* setting;  // nullptr: no row
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {nullptr, {"/a.mkv", "/b.MKV", "/c.mp4", "/h.tar.MkV"}},
      {R"(["MKV"])", {"/a.mkv", "/b.MKV", "/h.tar.MkV"}},
      {R"(["txt","mp4"])", {"/c.mp4", "/g.txt"}},
      {"[]", {"/a.mkv", "/b.MKV", "/c.mp4", "/h.tar.MkV"}},
      {"not json", {"/a.mkv", "/b.MKV", "/c.mp4", "/h.tar.MkV"}},
      {R"([""])", {"/.hidden", "/d", "/f."}},
      {R"([".mkv"])", {}},
  };
  for (const auto& tc : cases) {
    run_sql("DELETE FROM config");
    if (tc.setting) {
      ASSERT_TRUE(
          with_catalog(db, [&](db::Connection& c) { return config_set(c, "search_extensions", tc.setting); }).ok());
    }
    scan();
    std::vector<std::string> found;
    for (auto& [rel, row] : rows(p)) found.push_back(rel);
    EXPECT_EQ(found, tc.found) << (tc.setting ? tc.setting : "<absent>");
  }
}

TEST_F(ScanTest, NamesThatAreNotUtf8GiveStableKeys) {
  const std::string root = new_root();
  touch(root + "/Caf\xE9.mkv");
  touch(root + "/Sh\xF6w/Sh\xF6w 1.mkv");
  touch(root + "/Sh\xF6w/Sh\xF6w 2.mkv");
  const int64_t p = place(root);
  const RefreshSummary first = scan();
  EXPECT_EQ(first.added.size(), 2u);
  EXPECT_EQ(rows(p), (Rows{{"/Caf\uFFFD.mkv", {"Caf\uFFFD", "-"}},
                          {"/Sh\uFFFDw", {"Sh\uFFFDw", "[\"/Sh\uFFFDw 1.mkv\",\"/Sh\uFFFDw 2.mkv\"]"}}}));
  EXPECT_EQ(scan(), RefreshSummary{});
}

}  // namespace
}  // namespace vm
