/*
 * Checks the places of the catalog: adding, listing and removing them, and cutting a root off a
 * path. Movies hang on places and progress on movies, so the tests watch the dependent rows as
 * well as the place.
 */
#include "library/catalog.h"

#include <gtest/gtest.h>

#include "catalog_fixture.h"

namespace vm {
namespace {

using test::CatalogTest;
using test::exec_ok;
using test::query_list;
using test::query_text;

TEST_F(CatalogTest, RemovingAPlaceCascadesToMoviesAndProgress) {
  const int64_t a = movie(1, "/a.mkv", "a");
  const int64_t b = movie(2, "b.mkv", "b");
  ASSERT_TRUE(upsert_progress(c, a, 0, 10.0).ok());
  ASSERT_TRUE(upsert_progress(c, b, 0, 20.0).ok());
  ASSERT_TRUE(remove_place(c, 1).ok());
  EXPECT_EQ(query_list(c, "SELECT id FROM movie"), std::to_string(b));
  EXPECT_EQ(query_list(c, "SELECT movie_id FROM progress"), std::to_string(b));
  // Deletes the movie directly, to show that progress follows its movie and not just its place.
  exec_ok(c, "DELETE FROM movie");
  EXPECT_EQ(query_text(c, "SELECT count(*) FROM progress"), "0");
}

TEST(StripRootPrefix, IsPlainTextPrefixRemoval) {
  struct Case {
    const char* path;
    const char* root;
    const char* out;
  };
  // The root is compared as text, not by folder: /media/Movies also matches /media/MoviesX and
  // leaves "X/a.mkv". A path that does not start with the root comes back unchanged.
  const Case cases[] = {
      {"/media/Movies/a.mkv", "/media/Movies", "/a.mkv"},
      {"/media/Movies/a.mkv", "/media/Movies/", "a.mkv"},
      {"/media/Movies/a.mkv", "/other", "/media/Movies/a.mkv"},
      {"/media/Movies/a.mkv", "", "/media/Movies/a.mkv"},
      {"/media/MoviesX/a.mkv", "/media/Movies", "X/a.mkv"},
      {"/media", "/media/Movies", "/media"},
  };
  for (const auto& tc : cases) EXPECT_EQ(strip_root_prefix(tc.path, tc.root), tc.out) << tc.path << " " << tc.root;
}

TEST_F(CatalogTest, PlacesKeepTheirIdAndMoviesWhenAddedAgain) {
  auto first = add_place(c, "/srv/film", std::string("Film"));
  ASSERT_TRUE(first.ok());
  const int64_t m = movie(*first, "/x.mkv", "x");
  // The same path gives the old id back. Replacing the row instead would cascade and delete the
  // movie added above.
  auto second = add_place(c, "/srv/film", std::nullopt);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  auto empty = add_place(c, "", std::nullopt);
  ASSERT_TRUE(empty.ok()) << empty.error().chain();
  auto places = list_places(c);
  ASSERT_TRUE(places.ok());
  // The second add passed no name, and that replaces "Film".
  EXPECT_EQ(*places, (std::vector<PlaceRow>{{.id = 1, .path = "/media/Movies"},
                                            {.id = 2, .path = "/media/Shows/"},
                                            {.id = *first, .path = "/srv/film"},
                                            {.id = *empty, .path = ""}}));
  auto still = get_movie(c, m);
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(still->has_value());
}

}  // namespace
}  // namespace vm
