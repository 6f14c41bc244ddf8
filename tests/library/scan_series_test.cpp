// Files merged into single movies and series.
#include "library/scan.h"

#include <gtest/gtest.h>

#include "scan_fixture.h"

namespace vm {
namespace {

using test::Rows;
using test::ScanTest;

TEST_F(ScanTest, GroupsFilesIntoMoviesAndSeries) {
  const std::string root = new_root();
  const std::string hl = root + "/Harbor Lights";
  for (const char* f : {"Harbor Lights 01.mkv", "harbor lights 2.mkv", "Harbor Lights S01E03.mkv", "04.mkv",
                        "- 05.mkv", "E06.mkv", "-07-.mkv", "Harbor Lights.mkv", "Extras.mkv", "notes.txt"})
    touch(hl + "/" + f);
  // The file is judged against its direct folder, Season 1, and not against Harbor Lights above
  // it, so it stays a single movie.
  touch(hl + "/Season 1/Harbor Lights 01.mkv");
  // A file lying directly in the place joins no series, so this one stays single although its stem
  // is all digits.
  touch(root + "/12.mkv");
  touch(root + "/Show/Show E2.mkv");
  touch(root + "/Show/Show E10.mkv");
  const int64_t p = place(root);

  const RefreshSummary s = scan();
  // Children are sorted as plain text, not by episode number: dash, digit, capital, small letter.
  // Show E10 therefore precedes Show E2, as 1 sorts before 2.
  const Rows expected = {
      {"/12.mkv", {"12", "-"}},
      {"/Harbor Lights",
       {"Harbor Lights",
        R"(["/- 05.mkv","/04.mkv","/Harbor Lights 01.mkv","/Harbor Lights S01E03.mkv","/harbor lights 2.mkv"])"}},
      {"/Harbor Lights/-07-.mkv", {"-07-", "-"}},
      {"/Harbor Lights/E06.mkv", {"E06", "-"}},
      {"/Harbor Lights/Extras.mkv", {"Extras", "-"}},
      {"/Harbor Lights/Harbor Lights.mkv", {"Harbor Lights", "-"}},
      {"/Harbor Lights/Season 1/Harbor Lights 01.mkv", {"Harbor Lights 01", "-"}},
      {"/Show", {"Show", R"(["/Show E10.mkv","/Show E2.mkv"])"}},
  };
  EXPECT_EQ(rows(p), expected);
  EXPECT_EQ(s.added.size(), expected.size());
  EXPECT_TRUE(s.removed.empty() && s.updated.empty());

  // A place path with a trailing separator gives relative paths without the leading "/".
  const int64_t q = place(root + "/Show/");
  scan();
  // Both files now lie directly in the place, so the series of the first place becomes two single
  // movies here.
  EXPECT_EQ(rows(q), (Rows{{"Show E10.mkv", {"Show E10", "-"}}, {"Show E2.mkv", {"Show E2", "-"}}}));
}

}  // namespace
}  // namespace vm
