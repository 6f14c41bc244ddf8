/*
 * Checks how movies and their resume points are read from a real catalog database: single lookup,
 * lists with search and paging, and the mapping from an episode number to a file. Rows come from
 * the fixture's movie() or from raw SQL on connection c, and are read back through get_movie and
 * list_movies. The JSON list, whole or in pieces, is held to serialize_movies over the records of
 * the same query, so the record path is the reference. Raw SQL also damages rows to see the reads
 * fail.
 */
#include "library/catalog.h"

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "core/json_read.h"

namespace vm {
namespace {

using test::CatalogTest;
using test::exec_ok;

// Episodes go in as 10, 2, 0, 1 and must come back as 0, 1, 2, 10. The reader therefore sorts
// them, and by number: as text, 10 would stand before 2.
TEST_F(CatalogTest, ProgressUpsertKeepsOneRowPerEpisodeOrderedByEpisode) {
  const int64_t s = movie(2, "Show", "Show", R"(["/1.mkv","/2.mkv"])");
  for (int64_t ep : {10, 2, 0, 1}) ASSERT_TRUE(upsert_progress(c, s, ep, static_cast<double>(ep) * 1.5).ok());
  // Sets the stamp far back so that the next upsert has to refresh it. Two upserts close together
  // could carry equal stamps, and the comparison below would then prove nothing.
  exec_ok(c, "UPDATE progress SET updated_at = 5 WHERE episode = 2");
  ASSERT_TRUE(upsert_progress(c, s, 2, 99.25).ok());

  auto m = get_movie(c, s);
  ASSERT_TRUE(m.ok() && m->has_value());
  std::vector<int64_t> episodes;
  for (auto& p : (*m)->progress) episodes.push_back(p.episode);
  EXPECT_EQ(episodes, (std::vector<int64_t>{0, 1, 2, 10}));
  // The second write for episode 2 replaces its first position of 3.0 (2 * 1.5) without adding a
  // row, so index 2 is still episode 2.
  EXPECT_EQ((*m)->progress[2].position_secs, 99.25);
  EXPECT_GT((*m)->progress[2].updated_at, 5);

  auto listed = list_movies(c, {});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].progress, (*m)->progress);

  // No movie has id 4242, so the foreign key rejects the row. The error is SQLite's own text with
  // no context in front.
  auto missing = upsert_progress(c, 4242, 0, 1.0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(), "FOREIGN KEY constraint failed");
}

TEST_F(CatalogTest, GetMovieAnswersNoneForUnknownIdAndJoinsPlacePath) {
  const int64_t a = movie(1, "/Film.mkv", std::nullopt);
  // The sole row has id a, so a + 100 matches nothing. That is a successful answer holding an
  // empty optional: callers check the result first, then the optional.
  auto none = get_movie(c, a + 100);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto m = get_movie(c, a);
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->path, "/media/Movies/Film.mkv");
  EXPECT_EQ((*m)->place_id, 1);
  EXPECT_FALSE((*m)->title.has_value());
}

// A stored value of the wrong type is reported as an error, not read as null or converted. One
// such row fails the list just as it fails the lookup.
TEST_F(CatalogTest, StrictColumnTypesFailTheWholeQuery) {
  struct Case {
    const char* damage;
    // Compared for equality with the whole error chain, so it must hold the full text and not just
    // its start.
    const char* error_start;
  };
  // SQLite lets these values into typed columns: blobs are stored as they are, 'soon' has no
  // integer form and 1.5 would lose its fraction. The index in the message is the zero-based
  // column of the read query, not of the table: duration is 5 here but 4 in the table.
  const Case cases[] = {
      {"UPDATE movie SET title = x'41'", "Invalid column type Blob at index: 1, name: title"},
      {"UPDATE movie SET added_at = 'soon'", "Invalid column type Text at index: 8, name: added_at"},
      {"UPDATE movie SET width = 1.5", "Invalid column type Real at index: 12, name: width"},
      {"UPDATE movie SET duration = x'00'", "Invalid column type Blob at index: 5, name: duration"},
  };
  for (const auto& tc : cases) {
    // Removes the damaged row of the previous case, which would make list_movies fail with that
    // case's message.
    exec_ok(c, "DELETE FROM movie");
    const int64_t id = movie(1, "/x.mkv", "x");
    exec_ok(c, tc.damage);
    auto one = get_movie(c, id);
    ASSERT_FALSE(one.ok()) << tc.damage;
    EXPECT_EQ(one.error().chain(), tc.error_start);
    auto all = list_movies(c, {});
    ASSERT_FALSE(all.ok()) << tc.damage;
    EXPECT_EQ(all.error().chain(), tc.error_start);
  }
  // A float column accepts a stored integer.
  exec_ok(c, "DELETE FROM movie");
  const int64_t id = movie(1, "/y.mkv", "y");
  exec_ok(c, "UPDATE movie SET duration = 90");
  auto m = get_movie(c, id);
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->duration, 90.0);
}

// Keeps the list order, so comparing the result checks both which movies were found and how they
// are sorted. A null title gets a marker to tell it from an empty one.
std::vector<std::string> titles(const std::vector<Movie>& movies) {
  std::vector<std::string> out;
  for (auto& m : movies) out.push_back(m.title.value_or("<null>"));
  return out;
}

TEST_F(CatalogTest, ListMoviesSearchTakesWildcardsLiterallyAndFoldsOnlyAscii) {
  // The titles come in pairs that a wrong match would confuse: 5000 would answer to "50%" if %
  // were a wildcard, and axb to "a_b" if _ were one.
  for (const char* t : {"50% off", "5000", "a_b", "axb", "a\\_b", "ABBA", "abc", "Élan", "élan"})
    movie(1, (std::string("/") + t).c_str(), t);
  movie(1, "/untitled.mkv", std::nullopt);
  struct Case {
    std::optional<std::string> search;
    std::vector<std::string> titles;
  };
  // An empty search filters nothing, like an absent one, and a term is not trimmed, so " abc"
  // finds no title. Case is folded for ASCII letters only: "ABC" finds abc, while "élan" misses
  // Élan. The movie without a title appears only where no filter applies.
  const Case cases[] = {
      {std::nullopt, {"50% off", "5000", "a_b", "axb", "a\\_b", "ABBA", "abc", "Élan", "élan", "<null>"}},
      {"", {"50% off", "5000", "a_b", "axb", "a\\_b", "ABBA", "abc", "Élan", "élan", "<null>"}},
      {"50%", {"50% off"}},
      {"a_b", {"a_b"}},
      {"a\\_b", {"a\\_b"}},
      {"ab", {"ABBA", "abc"}},
      {"ABC", {"abc"}},
      {"élan", {"élan"}},
      {"lan", {"Élan", "élan"}},
      {" abc", {}},
  };
  for (const auto& tc : cases) {
    auto r = list_movies(c, {.search = tc.search});
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(titles(*r), tc.titles) << "search " << tc.search.value_or("<absent>");
  }
}

TEST_F(CatalogTest, ListMoviesPagingClampsLimitAndOffset) {
  // Ids are given as 1 to 10005, so the first id of a page is its offset plus one. The count is
  // five above the largest page, which makes the cap of 10000 visible.
  exec_ok(c,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10005) "
          "INSERT INTO movie (id, relative_path, place_id, title) SELECT i, '/' || i, 1, 't' || i FROM n");
  struct Case {
    std::optional<int64_t> offset, limit;
    size_t count;
    int64_t first_id;
  };
  // A limit is brought into 1 to 10000 (0 and -3 give one row, 20000 gives 10000) and a negative
  // offset counts as 0. Without a limit the offset is ignored: offset 5 alone still returns all
  // 10005 rows from id 1. An offset past the end gives an empty list, not an error.
  const Case cases[] = {
      {std::nullopt, 0, 1, 1},      {std::nullopt, -3, 1, 1},      {std::nullopt, 20000, 10000, 1},
      {-5, 10, 10, 1},              {5, 10, 10, 6},                {5, std::nullopt, 10005, 1},
      {10004, 10, 1, 10005},        {20000, 10, 0, 0},             {std::nullopt, std::nullopt, 10005, 1},
  };
  {
    // Long enough for the streamed form to size its buffer from the first rows.
    auto records = list_movies(c, {});
    auto streamed = list_movies_json(c, {});
    ASSERT_TRUE(records.ok() && streamed.ok());
    EXPECT_EQ(*streamed, serialize_movies(*records));
  }
  for (const auto& tc : cases) {
    auto r = list_movies(c, {.offset = tc.offset, .limit = tc.limit});
    ASSERT_TRUE(r.ok()) << r.error().chain();
    SCOPED_TRACE(testing::Message() << "offset " << tc.offset.value_or(-999) << " limit " << tc.limit.value_or(-999));
    EXPECT_EQ(r->size(), tc.count);
    // The page past the end is empty, and front() on an empty vector is undefined.
    if (tc.count) {
      EXPECT_EQ(r->front().id, tc.first_id);
    }
  }
}

TEST_F(CatalogTest, StreamedListMatchesTheRecordsWritten) {
  std::vector<int64_t> ids;
  for (const char* t : {"alpha", "beta", "gamma", "delta", "epsilon"}) ids.push_back(movie(1, t, t));
  movie(2, "Show", std::nullopt, R"(["/1.mkv"])");
  // Progress before, inside and after each selection, and several episodes per movie.
  for (int64_t id : {ids[0], ids[2], ids[4]})
    for (int64_t ep : {3, 0, 1}) ASSERT_TRUE(upsert_progress(c, id, ep, static_cast<double>(id * 10 + ep)).ok());
  exec_ok(c, "UPDATE movie SET duration = 42.25, width = 640 WHERE id = " + std::to_string(ids[2]));
  // Offset 1 with limit 2 selects beta and gamma, so alpha's progress lies before the selection,
  // gamma's inside and epsilon's after. Positions are id * 10 + episode, so a row attached to the
  // wrong movie changes the text. The last two queries select nothing.
  const MoviesQuery queries[] = {
      {},
      {.search = "a"},
      {.search = "EPS"},
      {.offset = 1, .limit = 2},
      {.offset = 3, .limit = 1},
      {.search = "nothing"},
      {.offset = 100, .limit = 5},
  };
  for (const auto& q : queries) {
    auto records = list_movies(c, q);
    auto streamed = list_movies_json(c, q);
    ASSERT_TRUE(records.ok() && streamed.ok());
    EXPECT_EQ(*streamed, serialize_movies(*records))
        << "search " << q.search.value_or("-") << " limit " << q.limit.value_or(-1);
  }
  // In pieces of any size the joined text is the same, with limits, offsets and
  // progress rows across piece boundaries.
  for (size_t rows : {1, 2, 3}) {
    for (const auto& q : queries) {
      auto records = list_movies(c, q);
      ASSERT_TRUE(records.ok());
      MovieListPieces pieces(q, rows);
      std::string joined;
      // A selection without movies still has to yield a piece, because the joined text must equal
      // "[]". So done() is false on a new object even when nothing matches.
      while (!pieces.done()) {
        auto piece = pieces.next(c);
        ASSERT_TRUE(piece.ok()) << piece.error().chain();
        joined += *piece;
      }
      EXPECT_EQ(joined, serialize_movies(*records))
          << rows << " rows; search " << q.search.value_or("-") << " limit " << q.limit.value_or(-1);
    }
  }
  auto all = list_movies(c, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)[2].progress.size(), 3u);
  EXPECT_TRUE((*all)[1].progress.empty());
  // A damaged progress row fails both forms.
  exec_ok(c, "UPDATE progress SET updated_at = 'later' WHERE movie_id = " + std::to_string(ids[2]));
  // Only gamma's progress is damaged, yet the whole list fails instead of leaving that movie out.
  EXPECT_FALSE(list_movies(c, {}).ok());
  EXPECT_FALSE(list_movies_json(c, {}).ok());
}

// A piece goes on from the last id written: a movie removed or added between two
// pieces neither shifts the rest (no movie skipped or sent twice) nor breaks the text.
TEST_F(CatalogTest, MovieListPiecesGoOnFromTheLastIdWritten) {
  std::vector<int64_t> ids;
  for (const char* t : {"a", "b", "c", "d"}) ids.push_back(movie(1, t, t));
  // The first piece holds a and b. If the next one started at position 2 after a is deleted, it
  // would face b, c, d, e and begin at d, losing c.
  MovieListPieces pieces({}, 2);
  auto first = pieces.next(c);
  ASSERT_TRUE(first.ok());
  exec_ok(c, "DELETE FROM movie WHERE id = " + std::to_string(ids[0]));
  // The row with the highest id is still there, so the new movie gets a larger one and belongs at
  // the end of the list.
  const int64_t added = movie(1, "e", "e");
  std::string joined = *first;
  while (!pieces.done()) {
    auto piece = pieces.next(c);
    ASSERT_TRUE(piece.ok()) << piece.error().chain();
    joined += *piece;
  }
  auto parsed = json::parse(joined);
  ASSERT_TRUE(parsed.ok()) << joined;
  std::vector<int64_t> got;
  for (const auto& m : *parsed) got.push_back(m.at("id").get<int64_t>());
  EXPECT_EQ(got, (std::vector<int64_t>{ids[0], ids[1], ids[2], ids[3], added}));
}

// With a child list, episodes count from 1 and 0 means the first, so 0 and 1 name the same file.
// Without a list only episode 0 exists. Bad input gives no file and no error.
TEST(EpisodeFile, NamesTheFileOfEachEpisode) {
  Movie single;
  single.path = "/media/Movies/Film.mkv";
  Movie series;
  series.path = "/media/Shows/Show";
  series.children_json = R"(["/E01.mkv","/E02.mkv"])";
  // After JSON unescaping the entry starts with two slashes and a backslash. All three are
  // stripped before it is joined to the folder with a single slash.
  Movie doubled = series;
  doubled.children_json = R"(["//\\E01.mkv"])";
  Movie broken = series;
  broken.children_json = "not json";
  // Episode 1 is a proper text entry here, but the number beside it makes the whole list unusable.
  Movie mixed = series;
  mixed.children_json = R"(["/E01.mkv", 2])";
  Movie empty = series;
  empty.children_json = "[]";
  Movie slash_root = series;
  slash_root.path = "/media/Show/";
  slash_root.children_json = R"(["E1.mkv"])";

  struct Case {
    const char* name;
    const Movie* movie;
    int64_t episode;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"single 0", &single, 0, "/media/Movies/Film.mkv"},
      {"single 1", &single, 1, std::nullopt},
      {"single -1", &single, -1, std::nullopt},
      {"series 0", &series, 0, "/media/Shows/Show/E01.mkv"},
      {"series 1", &series, 1, "/media/Shows/Show/E01.mkv"},
      {"series 2", &series, 2, "/media/Shows/Show/E02.mkv"},
      {"series 3", &series, 3, std::nullopt},
      {"series -1", &series, -1, std::nullopt},
      {"separators stripped", &doubled, 1, "/media/Shows/Show/E01.mkv"},
      {"unparsable", &broken, 0, std::nullopt},
      {"non-text entry", &mixed, 1, std::nullopt},
      {"empty list", &empty, 0, std::nullopt},
      {"path with trailing slash", &slash_root, 0, "/media/Show/E1.mkv"},
  };
  for (const auto& tc : cases) EXPECT_EQ(episode_file(*tc.movie, tc.episode), tc.file) << tc.name;
}

}  // namespace
}  // namespace vm
