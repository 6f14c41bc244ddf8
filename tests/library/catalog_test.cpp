/*
 * Covers the catalog from opening a file to writing movies as JSON. The OpenCatalog tests work on
 * files of their own, including old layouts written by the sqlite3 program, while the CatalogTest
 * fixture gives each test a new database with two places. Data goes in through movie(), the
 * catalog's own writers or raw SQL, and comes back through the readers, whose order, null handling
 * and error texts are compared exactly. EpisodeFile, StripRootPrefix and SerializeMovie need no
 * database.
 */
#include "library/catalog.h"

#include <chrono>

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/subprocess.h"

namespace vm {
namespace {

using test::exec_ok;
using test::query_list;
using test::query_text;

constexpr const char* kAllMovieColumns =
    "id,title,relative_path,place_id,duration,cover,children_json,added_at,container,video_codec,"
    "audio_codec,width,height,playability,probed_at";

// Lists the columns by position and joined with commas, so a column added in the wrong place shows
// as well as a missing one.
std::string movie_columns(db::Connection& c) {
  return query_list(c, "SELECT name FROM pragma_table_info('movie')");
}

// The stored CREATE statements change whenever a table is altered, which makes this text a
// fingerprint of the schema.
std::string schema_text(db::Connection& c) {
  return query_list(c, "SELECT sql FROM sqlite_master ORDER BY name");
}

// Writes a file without the catalog code, which would upgrade the layout under test. Its ASSERTs
// return from this function only and do not stop the caller.
void run_sqlite3(const std::string& file, const std::string& sql) {
  auto r = run_process({"sqlite3", file, sql});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_TRUE(r->success()) << r->output;
}

TEST(OpenCatalog, FreshFileGetsEveryTableAndColumnAndEnforcesForeignKeys) {
  auto c = test::open_fresh_catalog();
  EXPECT_EQ(query_list(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            "place,movie,progress,config");
  EXPECT_EQ(movie_columns(c), kAllMovieColumns);
  // SQLite leaves foreign keys off on a new connection unless it was built otherwise, so this
  // shows that opening the catalog turns them on.
  EXPECT_EQ(query_text(c, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_text(c, "PRAGMA busy_timeout"), "5000");
}

// Catalogs written by older versions: the missing probe columns are appended in order,
// rows keep their values and read null in the new columns, and a second open is a no-op.
struct LegacyCase {
  const char* name;
  // A complete statement with its semicolon, since it is placed between other statements in one
  // batch.
  const char* movie_table;
};
// One table has none of the probe columns and the other has the first of them, so an upgrade that
// adds all or nothing would fail on one.
constexpr LegacyCase kLegacyCases[] = {
    {"eight columns",
     "CREATE TABLE movie (id INTEGER PRIMARY KEY, title TEXT, relative_path TEXT NOT NULL, "
     "place_id INTEGER NOT NULL REFERENCES place(id) ON DELETE CASCADE, duration REAL, cover TEXT, "
     "children_json TEXT, added_at INTEGER NOT NULL DEFAULT (unixepoch()), UNIQUE (relative_path, place_id));"},
    {"container already present",
     "CREATE TABLE movie (id INTEGER PRIMARY KEY, title TEXT, relative_path TEXT NOT NULL, "
     "place_id INTEGER NOT NULL REFERENCES place(id) ON DELETE CASCADE, duration REAL, cover TEXT, "
     "children_json TEXT, added_at INTEGER NOT NULL DEFAULT (unixepoch()), container TEXT, "
     "UNIQUE (relative_path, place_id));"},
};

TEST(OpenCatalog, LegacyCatalogGainsMissingColumnsInOrderAndKeepsRows) {
  VM_REQUIRE_PROGRAM("sqlite3");
  for (const auto& tc : kLegacyCases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a folder of its own, so no file is upgraded twice by accident.
    const std::string file = test::make_temp_dir("legacy") + "/library.db";
    run_sqlite3(file, std::string("CREATE TABLE place (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT);") +
                          tc.movie_table +
                          "INSERT INTO place (id, path, name) VALUES (3, '/media/Movies', 'Films');"
                          "INSERT INTO movie (id, title, relative_path, place_id, duration, cover, added_at) "
                          "VALUES (7, 'Night Train', '/Night Train.mkv', 3, 5400.5, '/c/7.jpg', 1700000000);");
    {
      auto c = open_catalog(file);
      ASSERT_TRUE(c.ok()) << c.error().chain();
      EXPECT_EQ(movie_columns(*c), kAllMovieColumns);
      auto m = get_movie(*c, 7);
      ASSERT_TRUE(m.ok()) << m.error().chain();
      ASSERT_TRUE(m->has_value());
      // The first star opens the result and the second the optional; the two ASSERTs above make
      // both valid.
      const Movie& movie = **m;
      EXPECT_EQ(movie.title, "Night Train");
      EXPECT_EQ(movie.path, "/media/Movies/Night Train.mkv");
      EXPECT_EQ(movie.duration, 5400.5);
      EXPECT_EQ(movie.cover, "/c/7.jpg");
      EXPECT_EQ(movie.added_at, 1700000000);
      EXPECT_FALSE(movie.container || movie.video_codec || movie.width || movie.playability);
      // query_text shows SQL NULL as the word NULL, which tells it from an empty text.
      EXPECT_EQ(query_text(*c, "SELECT probed_at FROM movie WHERE id = 7"), "NULL");
    }
    auto before = open_catalog(file);
    ASSERT_TRUE(before.ok());
    const std::string schema = schema_text(*before);
    before = db::Connection();  // close before reopening
    auto again = open_catalog(file);
    ASSERT_TRUE(again.ok()) << again.error().chain();
    // The schema was already current when its text was taken, so opening the file once more must
    // leave it untouched.
    EXPECT_EQ(schema_text(*again), schema);
    EXPECT_EQ(movie_columns(*again), kAllMovieColumns);
  }
}

TEST(OpenCatalog, FailuresCarrySqliteTextUnderTheCallersContext) {
  const std::string dir = test::make_temp_dir("bad");
  test::write_file(dir + "/garbage.db", std::string(4096, 'x'));
  struct Case {
    std::string path;
    std::string chain;
  };
  // Three failures at different stages: a file with the wrong content, a path that is a folder,
  // and a name refused for its NUL byte. The explicit length of 7 keeps that NUL and the
  // characters after it in the string.
  const Case cases[] = {
      {dir + "/garbage.db", "open library db: file is not a database"},
      {dir, "open library db: unable to open database file"},
      {dir + std::string("/a\0b.db", 7), "open library db: path contains a NUL byte"},
  };
  for (const auto& tc : cases) {
    // The context is added by the caller and stands before the cause, separated by a colon;
    // open_catalog does not name the operation itself.
    auto r = open_catalog(tc.path).context("open library db");
    ASSERT_FALSE(r.ok()) << tc.path;
    EXPECT_EQ(r.error().chain(), tc.chain);
  }
}

TEST(OpenCatalog, ReportsExtendedResultCodes) {
  auto c = test::open_fresh_catalog();
  auto st = c.prepare("INSERT INTO progress (movie_id, position_secs) VALUES (99, 1.0)");
  ASSERT_TRUE(st.ok());
  // Movie 99 does not exist. The precise code depends on extended result codes being on for this
  // connection; otherwise SQLite answers with the general constraint code.
  EXPECT_EQ(sqlite3_step(st->raw()), SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST(OpenCatalog, WaitsForAnotherWriterBeforeFailing) {
  const std::string file = test::make_temp_dir("busy") + "/library.db";
  auto holder = open_catalog(file);
  ASSERT_TRUE(holder.ok());
  // An exclusive transaction keeps other connections from reading as well as writing, so even an
  // open that would change nothing has to wait.
  exec_ok(*holder, "BEGIN EXCLUSIVE");
  const auto t0 = std::chrono::steady_clock::now();
  auto second = open_catalog(file);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain(), "database is locked");
  // The connection waits up to 5000 ms. The lower bound is a little less, so that timer precision
  // cannot fail the test, but a missing timeout would.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  exec_ok(*holder, "COMMIT");
  EXPECT_TRUE(open_catalog(file).ok());
}

// Gives each test an empty catalog with two places. GoogleTest builds a new fixture object for
// every test, so ids and rows do not carry over from one to the next.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = test::open_fresh_catalog();
    // The ids are fixed so that tests can pass 1 or 2 directly. One root ends with a slash and the
    // other does not, and movie paths are written to match: "/a.mkv" for place 1, "b.mkv" for
    // place 2.
    exec_ok(c, "INSERT INTO place (id, path) VALUES (1, '/media/Movies'), (2, '/media/Shows/')");
  }
  // Inserts a movie and returns its id. The checks are EXPECT and not ASSERT because GoogleTest
  // allows fatal assertions only in functions that return void.
  int64_t movie(int64_t place, const char* rel, std::optional<std::string> title,
                std::optional<std::string> children = std::nullopt) {
    auto st = c.prepare("INSERT INTO movie (relative_path, place_id, title, children_json) VALUES (?1, ?2, ?3, ?4)");
    EXPECT_TRUE(st.ok());
    // An empty optional is bound as NULL, which is how tests make a movie without a title or
    // without a child list.
    st->bind(1, rel).bind(2, place).bind(3, title).bind(4, children);
    EXPECT_TRUE(st->run().ok()) << c.errmsg();
    // The id belongs to the last insert on this connection, so it has to be read before anything
    // else is inserted.
    return c.last_insert_rowid();
  }
  db::Connection c;
};

TEST_F(CatalogTest, RemovingAPlaceCascadesToMoviesAndProgress) {
  const int64_t a = movie(1, "/a.mkv", "a");
  const int64_t b = movie(2, "b.mkv", "b");
  ASSERT_TRUE(upsert_progress(c, a, 0, 10.0).ok());
  ASSERT_TRUE(upsert_progress(c, b, 0, 20.0).ok());
  // Removes place 1 alone. Movie b and its progress belong to place 2 and have to survive.
  ASSERT_TRUE(remove_place(c, 1).ok());
  EXPECT_EQ(query_list(c, "SELECT id FROM movie"), std::to_string(b));
  EXPECT_EQ(query_list(c, "SELECT movie_id FROM progress"), std::to_string(b));
  // No place is removed this time, so the remaining progress row can go only through its link to
  // the movie.
  exec_ok(c, "DELETE FROM movie");
  EXPECT_EQ(query_text(c, "SELECT count(*) FROM progress"), "0");
}

TEST_F(CatalogTest, ProgressUpsertKeepsOneRowPerEpisodeOrderedByEpisode) {
  const int64_t s = movie(2, "Show", "Show", R"(["/1.mkv","/2.mkv"])");
  // Written out of order on purpose, with 10 first, to show that the reader sorts by episode
  // number and not by time of writing.
  for (int64_t ep : {10, 2, 0, 1}) ASSERT_TRUE(upsert_progress(c, s, ep, static_cast<double>(ep) * 1.5).ok());
  // The old stamp makes the refresh visible: after the next upsert it must be greater than 5.
  exec_ok(c, "UPDATE progress SET updated_at = 5 WHERE episode = 2");
  ASSERT_TRUE(upsert_progress(c, s, 2, 99.25).ok());

  auto m = get_movie(c, s);
  ASSERT_TRUE(m.ok() && m->has_value());
  std::vector<int64_t> episodes;
  for (auto& p : (*m)->progress) episodes.push_back(p.episode);
  EXPECT_EQ(episodes, (std::vector<int64_t>{0, 1, 2, 10}));
  EXPECT_EQ((*m)->progress[2].position_secs, 99.25);
  EXPECT_GT((*m)->progress[2].updated_at, 5);

  auto listed = list_movies(c, {});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // The list gathers progress for many movies and the lookup for one; both must give the same rows
  // in the same order.
  EXPECT_EQ((*listed)[0].progress, (*m)->progress);

  // An upsert does not create the movie it refers to. The foreign key turns the unknown id into an
  // error.
  auto missing = upsert_progress(c, 4242, 0, 1.0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(), "FOREIGN KEY constraint failed");
}

TEST_F(CatalogTest, GetMovieAnswersNoneForUnknownIdAndJoinsPlacePath) {
  const int64_t a = movie(1, "/Film.mkv", std::nullopt);
  // An unknown id is not a failure: the result is ok and the optional inside is empty.
  auto none = get_movie(c, a + 100);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto m = get_movie(c, a);
  ASSERT_TRUE(m.ok() && m->has_value());
  // The full path is the place's root followed directly by the relative path, whose leading slash
  // separates the two.
  EXPECT_EQ((*m)->path, "/media/Movies/Film.mkv");
  EXPECT_EQ((*m)->place_id, 1);
  EXPECT_FALSE((*m)->title.has_value());
}

// A damaged or hand-edited catalog with an invalid UTF-8 byte in a title and a place name
// still opens and lists both; the list's JSON carries U+FFFD, never the raw byte.
TEST(OpenCatalog, InvalidUtf8InTextsOpensAndLists) {
  const std::string dir = test::make_temp_dir("cat");
  {
    db::Connection c = test::open_fresh_catalog(dir);
    exec_ok(c, "INSERT INTO place (id, path, name) VALUES (1, '/media/Films', CAST(X'46696C6DFF' AS TEXT))");
    exec_ok(c, "INSERT INTO movie (relative_path, place_id, title) VALUES ('/a.mkv', 1, CAST(X'436166C3' AS TEXT))");
  }
  auto c = open_catalog(dir + "/library.db");
  ASSERT_TRUE(c.ok()) << c.error().chain();
  auto places = list_places(*c);
  ASSERT_TRUE(places.ok()) << places.error().chain();
  ASSERT_EQ(places->size(), 1u);
  // The catalog returns the stored byte as it is. Only the JSON writer replaces it, so code that
  // uses the name elsewhere still meets invalid UTF-8.
  EXPECT_EQ((*places)[0].name, std::optional<std::string>("Film\xff"));
  auto list = list_movies_json(*c, {});
  ASSERT_TRUE(list.ok()) << list.error().chain();
  auto parsed = json::parse(*list);
  ASSERT_TRUE(parsed.ok()) << parsed.error().chain() << "\n" << *list;
  // Must hold before the next lines, which index the first element and dereference its title.
  ASSERT_TRUE(parsed->is_array() && parsed->size() == 1) << *list;
  EXPECT_EQ(json::as_string(*json::member((*parsed)[0], "title")).value_or("?"), "Caf\xef\xbf\xbd");
  EXPECT_EQ(json::quote((*places)[0].name.value_or("")), "\"Film\xef\xbf\xbd\"");
}

TEST_F(CatalogTest, StrictColumnTypesFailTheWholeQuery) {
  struct Case {
    const char* damage;
    // The whole chain must equal this text, including the column's index and name.
    const char* error_start;
  };
  // Each statement has no WHERE, since the table holds a single row at that point. The types named
  // are those SQLite really stored: it keeps a blob, a text that is no number and a fraction as
  // they are instead of refusing them.
  const Case cases[] = {
      {"UPDATE movie SET title = x'41'", "Invalid column type Blob at index: 1, name: title"},
      {"UPDATE movie SET added_at = 'soon'", "Invalid column type Text at index: 8, name: added_at"},
      {"UPDATE movie SET width = 1.5", "Invalid column type Real at index: 12, name: width"},
      {"UPDATE movie SET duration = x'00'", "Invalid column type Blob at index: 5, name: duration"},
  };
  for (const auto& tc : cases) {
    // A row left over from the previous case would still be damaged, and the list would report its
    // column instead of this one.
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

// Reduces movies to titles in list order, so that one comparison covers both selection and
// sorting.
std::vector<std::string> titles(const std::vector<Movie>& movies) {
  std::vector<std::string> out;
  for (auto& m : movies) out.push_back(m.title.value_or("<null>"));
  return out;
}

TEST_F(CatalogTest, ListMoviesSearchTakesWildcardsLiterallyAndFoldsOnlyAscii) {
  // Several titles are decoys. If the search passed its term to LIKE unescaped, "50%" would also
  // find 5000, and "a_b" would also find axb.
  for (const char* t : {"50% off", "5000", "a_b", "axb", "a\\_b", "ABBA", "abc", "Élan", "élan"})
    movie(1, (std::string("/") + t).c_str(), t);
  movie(1, "/untitled.mkv", std::nullopt);
  struct Case {
    std::optional<std::string> search;
    std::vector<std::string> titles;
  };
  // Expected titles stand in order of insertion. "lan" finds both Élan and élan because it avoids
  // the accented letter; "élan" finds one, since É and é are not treated as equal. A leading blank
  // is part of the term.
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
  // Builds all rows in one statement. The explicit ids make position and id agree: the row after
  // offset 5 is id 6.
  exec_ok(c,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10005) "
          "INSERT INTO movie (id, relative_path, place_id, title) SELECT i, '/' || i, 1, 't' || i FROM n");
  struct Case {
    std::optional<int64_t> offset, limit;
    size_t count;
    // Not looked at when count is 0.
    int64_t first_id;
  };
  // Offset 10004 with limit 10 reaches only the last row, id 10005. A limit below 1 still returns
  // one row and a limit above 10000 is cut to that, but no limit at all returns everything, so the
  // cap applies to given limits only. An offset without a limit has no effect.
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
    // Names the case in any failure below. -999 marks an absent value, as no case uses that
    // number.
    SCOPED_TRACE(testing::Message() << "offset " << tc.offset.value_or(-999) << " limit " << tc.limit.value_or(-999));
    EXPECT_EQ(r->size(), tc.count);
    if (tc.count) {
      EXPECT_EQ(r->front().id, tc.first_id);
    }
  }
}

TEST_F(CatalogTest, StreamedListMatchesTheRecordsWritten) {
  std::vector<int64_t> ids;
  for (const char* t : {"alpha", "beta", "gamma", "delta", "epsilon"}) ids.push_back(movie(1, t, t));
  // This movie has no title but has a child list, so the full list also covers null and nested
  // quotes in the streamed text.
  movie(2, "Show", std::nullopt, R"(["/1.mkv"])");
  // Progress before, inside and after each selection, and several episodes per movie.
  for (int64_t id : {ids[0], ids[2], ids[4]})
    for (int64_t ep : {3, 0, 1}) ASSERT_TRUE(upsert_progress(c, id, ep, static_cast<double>(id * 10 + ep)).ok());
  exec_ok(c, "UPDATE movie SET duration = 42.25, width = 640 WHERE id = " + std::to_string(ids[2]));
  // These cover the whole list, searches, pages and two empty selections. "a" leaves out epsilon,
  // whose progress must then not leak into the text; offset 3 with limit 1 picks delta, which has
  // no progress though both its neighbours in the data, gamma and epsilon, do.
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
      // An object serves one pass over one query, so each combination starts with a new one.
      MovieListPieces pieces(q, rows);
      std::string joined;
      // next() takes the connection on each call and may fail, so every piece is checked before it
      // is appended. An empty selection must still produce "[]" through this loop.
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
  // The full list is in order of insertion: index 2 is gamma with three episodes, index 1 is beta
  // with none.
  EXPECT_EQ((*all)[2].progress.size(), 3u);
  EXPECT_TRUE((*all)[1].progress.empty());
  // A damaged progress row fails both forms.
  exec_ok(c, "UPDATE progress SET updated_at = 'later' WHERE movie_id = " + std::to_string(ids[2]));
  EXPECT_FALSE(list_movies(c, {}).ok());
  EXPECT_FALSE(list_movies_json(c, {}).ok());
}

// A piece goes on from the last id written: a movie removed or added between two
// pieces neither shifts the rest (no movie skipped or sent twice) nor breaks the text.
TEST_F(CatalogTest, MovieListPiecesGoOnFromTheLastIdWritten) {
  std::vector<int64_t> ids;
  for (const char* t : {"a", "b", "c", "d"}) ids.push_back(movie(1, t, t));
  // With two rows a piece, the first call writes a and b. Resuming after b's id leaves c, d and
  // the new movie, whatever happened to a in between.
  MovieListPieces pieces({}, 2);
  auto first = pieces.next(c);
  ASSERT_TRUE(first.ok());
  exec_ok(c, "DELETE FROM movie WHERE id = " + std::to_string(ids[0]));
  const int64_t added = movie(1, "e", "e");
  // The pieces are fragments of one JSON array, so the first must lead and none can be parsed
  // alone; the parse below proves that brackets and commas fit across the change.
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
  // The deleted movie is still listed, because its piece was written before it was removed.
  EXPECT_EQ(got, (std::vector<int64_t>{ids[0], ids[1], ids[2], ids[3], added}));
}

TEST(EpisodeFile, NamesTheFileOfEachEpisode) {
  Movie single;
  single.path = "/media/Movies/Film.mkv";
  Movie series;
  series.path = "/media/Shows/Show";
  series.children_json = R"(["/E01.mkv","/E02.mkv"])";
  Movie doubled = series;
  doubled.children_json = R"(["//\\E01.mkv"])";
  Movie broken = series;
  broken.children_json = "not json";
  // Asked for episode 1, which is itself valid text, to show that a single wrong entry makes the
  // entire list unusable.
  Movie mixed = series;
  mixed.children_json = R"(["/E01.mkv", 2])";
  Movie empty = series;
  empty.children_json = "[]";
  // Folder with a trailing slash and entry without a leading one: the join must give one slash,
  // not two or none.
  Movie slash_root = series;
  slash_root.path = "/media/Show/";
  slash_root.children_json = R"(["E1.mkv"])";

  struct Case {
    const char* name;
    const Movie* movie;
    int64_t episode;
    std::optional<std::string> file;
  };
  // Episode 0 stands for the only file of a single movie and for the first file of a series, where
  // 1 names the same file. Numbers below 0 or beyond the list give no file.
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

TEST(StripRootPrefix, IsPlainTextPrefixRemoval) {
  struct Case {
    const char* path;
    const char* root;
    const char* out;
  };
  // Nothing is normalised: the slash after the root stays or goes with the root's own spelling,
  // and a root longer than the path does not match.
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
  // Adding a known path must update the existing row. A delete and insert would give a new id and,
  // through the cascade, take the movie with it.
  auto second = add_place(c, "/srv/film", std::nullopt);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  // An empty path is accepted and becomes a place with its own id.
  auto empty = add_place(c, "", std::nullopt);
  ASSERT_TRUE(empty.ok()) << empty.error().chain();
  auto places = list_places(c);
  ASSERT_TRUE(places.ok());
  EXPECT_EQ(*places, (std::vector<PlaceRow>{{1, "/media/Movies", std::nullopt},
                                            {2, "/media/Shows/", std::nullopt},
                                            {*first, "/srv/film", std::nullopt},
                                            {*empty, "", std::nullopt}}));
  auto still = get_movie(c, m);
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(still->has_value());
}

TEST_F(CatalogTest, ConfigStoreAndTheTranscodeSwitch) {
  auto none = config_get(c, "never");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // With no stored value the switch is on.
  EXPECT_TRUE(hw_accel_enabled(c));

  struct Case {
    const char* value;
    bool enabled;
  };
  // The comparison is exact, so "OFF" and " off" do not turn it off. The raw value is still stored
  // and returned unchanged.
  const Case cases[] = {{"off", false}, {"on", true}, {"OFF", true}, {"", true}, {" off", true}};
  for (const auto& tc : cases) {
    ASSERT_TRUE(config_set(c, "hw_accel", tc.value).ok());
    auto v = config_get(c, "hw_accel");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, std::optional<std::string>(tc.value));
    EXPECT_EQ(hw_accel_enabled(c), tc.enabled) << "'" << tc.value << "'";
  }
  // Null is no valid text for config_get, so it reports an error where a missing key gives an
  // empty optional. The switch follows that difference: on for missing, off for the error.
  exec_ok(c, "UPDATE config SET value = NULL WHERE key = 'hw_accel'");
  EXPECT_FALSE(config_get(c, "hw_accel").ok());
  EXPECT_FALSE(hw_accel_enabled(c));
}

TEST_F(CatalogTest, SearchExtensionsFallBackToDefaults) {
  const std::vector<std::string> defaults = {"mp4", "mkv", "avi", "mov", "webm", "ts", "m2ts", "wmv", "flv"};
  EXPECT_EQ(search_extensions(c), defaults);
  struct Case {
    const char* stored;  // nullptr: SQL NULL
    std::vector<std::string> result;
  };
  // Entries are lowercased but not otherwise changed, so ".Mp4" keeps its dot. The defaults
  // replace the list as a whole when it is empty, is not a JSON array or contains anything but
  // text; the valid "mkv" beside the 3 is not kept.
  const std::vector<Case> cases = {
      {R"(["MKV"])", {"mkv"}},
      {R"(["ÉXT", ".Mp4", ""])", {"éxt", ".mp4", ""}},
      {"[]", defaults},
      {"mkv", defaults},
      {R"(["mkv", 3])", defaults},
      {R"({"a":"mkv"})", defaults},
      {nullptr, defaults},
  };
  // Rows are inserted directly, not with config_set, so that the null case can be stored the same
  // way.
  for (const auto& tc : cases) {
    exec_ok(c, "DELETE FROM config");
    auto st = c.prepare("INSERT INTO config (key, value) VALUES ('search_extensions', ?1)");
    ASSERT_TRUE(st.ok());
    if (tc.stored) st->bind(1, tc.stored);
    else st->bind_null(1);
    ASSERT_TRUE(st->run().ok());
    EXPECT_EQ(search_extensions(c), tc.result) << (tc.stored ? tc.stored : "NULL");
  }
}

TEST_F(CatalogTest, CoverAndProbeStampWriters) {
  const int64_t other = movie(1, "/q.mkv", "q");
  // The fallback is the opposite of the expected value in both calls, so a database error cannot
  // pass for the right answer. True means that a movie was updated.
  EXPECT_EQ(set_movie_cover(c, other, "/data/cover/2.jpg").value_or(false), true);
  EXPECT_EQ(set_movie_cover(c, other + 100, "/data/cover/x.jpg").value_or(true), false) << "no such movie";
  EXPECT_EQ(query_text(c, "SELECT cover FROM movie WHERE id = " + std::to_string(other)), "/data/cover/2.jpg");
  // Setting a cover must not mark the movie as probed; only the stamp below does that. The column
  // is read by SQL because the movie's JSON does not carry it.
  EXPECT_EQ(query_text(c, "SELECT probed_at FROM movie WHERE id = " + std::to_string(other)), "NULL");
  ASSERT_TRUE(stamp_probed_at(c, other).ok());
  EXPECT_NE(query_text(c, "SELECT probed_at FROM movie WHERE id = " + std::to_string(other)), "NULL");
}

TEST(SerializeMovie, WritesSixteenMembersInOrder) {
  Movie bare;
  bare.id = 4;
  bare.relative_path = "/a \"b\".mkv";
  bare.place_id = 1;
  bare.path = "/m/a \"b\".mkv";
  bare.added_at = 1700000000;
  // Absent values are written as null and not left out, and an empty progress list as [], so each
  // object has the same sixteen members. The quotes in the paths come out escaped.
  EXPECT_EQ(serialize_movie(bare),
            R"({"id":4,"title":null,"relativePath":"/a \"b\".mkv","placeId":1,"path":"/m/a \"b\".mkv",)"
            R"("duration":null,"cover":null,"childrenJson":null,"addedAt":1700000000,"container":null,)"
            R"("videoCodec":null,"audioCodec":null,"width":null,"height":null,"playability":null,"progress":[]})");

  Movie full = bare;
  full.title = "Show";
  full.duration = 90.0;
  full.cover = "/d/cover/4.jpg";
  // Stays a string in the output: the array's own quotes are escaped, and a reader has to parse it
  // a second time.
  full.children_json = R"(["/E1.mkv"])";
  full.container = "mkv";
  full.video_codec = "h264";
  full.audio_codec = "aac";
  full.width = 1280;
  full.height = 720;
  full.playability = "remux";
  // JSON has no form for NaN, so the position is written as null. The duration above keeps its
  // decimal point and comes out as 90.0.
  full.progress = {{0, 12.5, 10}, {2, std::numeric_limits<double>::quiet_NaN(), 11}};
  EXPECT_EQ(serialize_movie(full),
            R"({"id":4,"title":"Show","relativePath":"/a \"b\".mkv","placeId":1,"path":"/m/a \"b\".mkv",)"
            R"("duration":90.0,"cover":"/d/cover/4.jpg","childrenJson":"[\"/E1.mkv\"]","addedAt":1700000000,)"
            R"("container":"mkv","videoCodec":"h264","audioCodec":"aac","width":1280,"height":720,)"
            R"("playability":"remux","progress":[{"episode":0,"positionSecs":12.5,"updatedAt":10},)"
            R"({"episode":2,"positionSecs":null,"updatedAt":11}]})");
  const Movie both[] = {bare, full};
  // The list is the single objects joined by commas without blanks, which fixes the text that the
  // streamed forms are compared with.
  EXPECT_EQ(serialize_movies(both), "[" + serialize_movie(bare) + "," + serialize_movie(full) + "]");
  EXPECT_EQ(serialize_movies({}), "[]");
}

}  // namespace
}  // namespace vm
