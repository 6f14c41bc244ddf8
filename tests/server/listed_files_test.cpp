// Which paths name a title's own file in the catalog: a movie's file and the episodes a
// series lists, spelled as the catalog spells them, and nothing around them.
#include <gtest/gtest.h>

#include "library/catalog_fixture.h"
#include "library/listed_files.h"

namespace vm::test {
namespace {

TEST(ListedFiles, OnlyTheFilesTheCatalogLists) {
  db::Connection c = open_fresh_catalog();
  exec_ok(c, "INSERT INTO place (id, path) VALUES (1, '/home/ann/Videos'), (2, '/srv/nas/')");
  exec_ok(c,
          "INSERT INTO movie (id, title, relative_path, place_id, children_json) VALUES "
          "(1, 'Film', '/NAS/Film (2020).mkv', 1, NULL), "
          "(2, 'Show', '/NAS/Show', 1, '[\"/Show E01.mkv\", \"Season 2/Show E02.mkv\"]'), "
          "(3, 'Odd', '/Odd', 1, '[\"/a.mkv\", 7]'), "
          "(4, 'Deep', 'Deep/x.mkv', 2, NULL)");
  struct Row {
    const char* path;
    bool listed;
  };
  const Row rows[] = {
      {"/home/ann/Videos/NAS/Film (2020).mkv", true},
      {"/home/ann/Videos/NAS/Show/Show E01.mkv", true},
      {"/home/ann/Videos/NAS/Show/Season 2/Show E02.mkv", true},
      {"/srv/nas/Deep/x.mkv", true},
      {"/home/ann/Videos/NAS/Film (2020).mkv/", false},
      {"/home/ann/Videos/NAS/Film (2020)", false},
      {"/home/ann/Videos/NAS/Show", false},  // a series folder is no file
      {"/home/ann/Videos/NAS/Show/Show E03.mkv", false},
      {"/home/ann/Videos/NAS/Show/Season 2", false},
      {"/home/ann/Videos/NAS/./Film (2020).mkv", false},
      {"/home/ann/Videos/NAS/Show/../Film (2020).mkv", false},
      {"/home/ann/Videos/NAS/Show/./Show E01.mkv", false},
      {"/home/ann/Videos/Odd/a.mkv", false},  // a list that is not all texts plays nothing
      {"/home/ann/VideosNAS/Film (2020).mkv", false},
      {"/srv/nas/Deep/y.mkv", false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto listed = is_listed_file(c, row.path);
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    EXPECT_EQ(*listed, row.listed);
  }
}

}  // namespace
}  // namespace vm::test
