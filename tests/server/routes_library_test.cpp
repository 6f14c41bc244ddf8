// The library API over a real socket and a real catalog: one movie and a two-episode
// series, a table of requests in order (progress writes are checked in the catalog),
// and an I/O thread that stays free while the catalog lock is held.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/subprocess.h"
#include "library/catalog.h"
#include "server/routes_fixture.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace vm::test {
namespace {

// One request and the answer it must get. An unset optional skips its check, so a row states only
// what it is about; an empty string is a real expectation, as for the unknown movie, whose reply
// must have no body.
struct Row {
  const char* name;
  const char* method;
  std::string target;
  std::optional<std::string> body;  // sent as application/json unless `content_type`
  int status;
  std::optional<std::string> expect_body;    // exact
  std::optional<std::string> body_prefix;    // or a prefix
  std::optional<std::string> content_type;   // expected; "" means absent
  // Set this together with `check_value`: the loop tests only this one before it dereferences
  // both.
  std::optional<std::string> check_sql;      // run afterwards
  std::optional<std::string> check_value;
  std::string send_type = "application/json";
};

// Needs a catalog without places or movies, since the ids are written out here and repeated in the
// expected answers. Movie 1 stays a single title.
void seed(RoutesFixture& f) {
  const int64_t place = f.add_place("/lib");
  // The inserts below name place 1 outright. A fatal assertion leaves only this function, so the
  // calling test would go on with an unseeded catalog.
  ASSERT_EQ(place, 1);
  f.exec("INSERT INTO movie (id, title, relative_path, place_id, added_at, playability) VALUES "
         "(1, 'Alpha', '/alpha.mkv', 1, 100, 'direct'), "
         "(2, 'Show', '/Show', 1, 200, 'remux')");
  // The child list is what makes movie 2 a series: two entries, so episodes 1 and 2 exist and 3 is
  // the first one past the end.
  f.exec("UPDATE movie SET children_json = '[\"/e1.mkv\",\"/e2.mkv\"]' WHERE id = 2");
}

// Keeps the order of the reply, so callers compare order as well as content. A body that is not a
// JSON array gives {-1}, which cannot be mistaken for the empty list of a search without hits.
std::vector<int64_t> ids_of(const std::string& body) {
  std::vector<int64_t> out;
  // With exceptions off, malformed text gives a discarded value, which then fails the array test.
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_array()) return {-1};
  for (auto& m : v) out.push_back(m.at("id").get<int64_t>());
  return out;
}

// Flattens the progress table into one comparable string, such as "1:0:0.0 2:1:7.0" for two rows.
// The sorted subquery keeps the text independent of the order of the writes. With no rows
// group_concat yields NULL, which the table expects as the text "NULL".
const std::string kProgress = "SELECT group_concat(movie_id || ':' || episode || ':' || position_secs, ' ') "
                              "FROM (SELECT * FROM progress ORDER BY movie_id, episode)";

// The order of the rows matters from the first progress write on: each expected table text
// includes what earlier rows stored. A write added or moved here changes the `check_value` of the
// rows after it.
std::vector<Row> rows() {
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  std::vector<Row> r;
  r.push_back({"duplicate search", "GET", "/api/movies?search=a&search=b", {}, 400,
               "Failed to deserialize query string: duplicate field `search`", {}, text});
  r.push_back({"limit not a number", "GET", "/api/movies?limit=abc", {}, 400, {},
               "Failed to deserialize query string: ", text});
  // A key with an empty value is not treated as an absent one: it fails like any other text that
  // is no number.
  r.push_back({"empty limit", "GET", "/api/movies?limit=", {}, 400, {}, "Failed to deserialize query string: "});
  r.push_back({"single movie", "GET", "/api/movie/1", {}, 200, {}, R"({"id":1,"title":"Alpha",)", json});
  r.push_back({"movie id not a number", "GET", "/api/movie/abc", {}, 400, {}, "Invalid URL:"});
  r.push_back({"movie unknown", "GET", "/api/movie/99", {}, 404, "", {}, ""});
  // This is 2^63, one more than the largest int64_t, so it is refused as a malformed id with 400
  // and not looked up and answered with 404.
  r.push_back({"movie id overflows", "GET", "/api/movie/9223372036854775808", {}, 400, {}, "Invalid URL:"});

  r.push_back({"playability single", "GET", "/api/playability/1", {}, 200, "\"direct\"", {}, json});
  r.push_back({"playability series episode 0 is the first", "GET", "/api/playability/2?episode=0", {}, 200,
               "\"remux\""});
  r.push_back({"playability negative episode", "GET", "/api/playability/2?episode=-1", {}, 404, "episode not found",
               {}, text});
  // Movie 1 has no children, yet it answers with the same text as a series asked for an episode
  // outside its list.
  r.push_back({"playability episode 2 of a single movie", "GET", "/api/playability/1?episode=2", {}, 404,
               "episode not found"});
  r.push_back({"playability episode past the series", "GET", "/api/playability/2?episode=3", {}, 404,
               "episode not found"});
  r.push_back({"playability unknown movie", "GET", "/api/playability/99", {}, 404, "movie not found"});
  r.push_back({"playability bad episode", "GET", "/api/playability/1?episode=x", {}, 400, {},
               "Failed to deserialize query string: "});
  r.push_back({"playability bad id", "GET", "/api/playability/x", {}, 400, {}, "Invalid URL:"});

  // Progress: the checks in order, then the writes.
  r.push_back({"position tested before episode and movie", "POST", "/api/progress",
               R"({"movieId":99,"episode":-1,"positionSecs":-0.5})", 400,
               "positionSecs must be a finite, non-negative number", {}, text, kProgress, "NULL"});
  // Each of these rows mends the error that answered the one before. The position is valid now, so
  // the episode is reported although movie 99 is unknown too.
  r.push_back({"negative episode before the movie", "POST", "/api/progress",
               R"({"movieId":99,"episode":-1,"positionSecs":1})", 400, "episode must be non-negative"});
  r.push_back({"unknown movie", "POST", "/api/progress", R"({"movieId":99,"positionSecs":1})", 400,
               "unknown movieId"});
  r.push_back({"episode 3 of two", "POST", "/api/progress", R"({"movieId":2,"episode":3,"positionSecs":1})", 400,
               "episode does not exist for movieId"});
  // The table text is still "NULL" here, so none of the refused writes above left a row.
  r.push_back({"episode 1 of a single movie", "POST", "/api/progress",
               R"({"movieId":1,"episode":1,"positionSecs":1})", 400, "episode does not exist for movieId", {}, {},
               kProgress, "NULL"});
  // Negative zero compares equal to zero, so it passes the test that refused -0.5. A single movie
  // without an episode is stored under episode 0.
  r.push_back({"negative zero accepted", "POST", "/api/progress", R"({"movieId":1,"positionSecs":-0.0})", 204, "",
               {}, "", kProgress, "1:0:0.0"});
  r.push_back({"series without episode stores 1", "POST", "/api/progress", R"({"movieId":2,"positionSecs":7})",
               204, "", {}, {}, kProgress, "1:0:0.0 2:1:7.0"});
  // Naming episode 1 must reach the row written without an episode: 2:1:7.0 becomes 2:1:8.5 and no
  // third entry appears.
  r.push_back({"series episode 1 is the same row", "POST", "/api/progress",
               R"({"movieId":2,"episode":1,"positionSecs":8.5})", 204, "", {}, {}, kProgress, "1:0:0.0 2:1:8.5"});
  r.push_back({"series episode 2", "POST", "/api/progress", R"({"movieId":2,"episode":2,"positionSecs":3})", 204,
               "", {}, {}, kProgress, "1:0:0.0 2:1:8.5 2:2:3.0"});
  // The values go by position: movie 1, episode 0, 12.5 seconds. The row 1:0:0.0 is overwritten.
  r.push_back({"array form", "POST", "/api/progress", "[1, 0, 12.5]", 204, "", {}, {}, kProgress,
               "1:0:12.5 2:1:8.5 2:2:3.0"});
  r.push_back({"short array", "POST", "/api/progress", "[1]", 422, {},
               "Failed to deserialize the JSON body into the target type: "});
  // An unknown key is skipped along with its nested value, and the position after it is still
  // read: 12.5 becomes 4.0.
  r.push_back({"extra key holding an array", "POST", "/api/progress",
               R"({"movieId":1,"extra":[1,[2]],"positionSecs":4})", 204, "", {}, {}, kProgress,
               "1:0:4.0 2:1:8.5 2:2:3.0"});
  // The body itself would be accepted, so the refusal rests on the header alone. The four empty
  // braces skip the fields up to `send_type`.
  r.push_back({"text/plain body", "POST", "/api/progress", R"({"movieId":1,"positionSecs":1})", 415,
               "Expected request with `Content-Type: application/json`", {}, {}, {}, {}, "text/plain"});
  // Text that is not JSON gets 400, while well-formed JSON of the wrong shape gets 422, as in the
  // next row.
  r.push_back({"lone brace", "POST", "/api/progress", "{", 400, {}, "Failed to parse the request body as JSON: "});
  r.push_back({"empty object names movieId", "POST", "/api/progress", "{}", 422, {},
               "Failed to deserialize the JSON body into the target type: missing field `movieId`"});
  r.push_back({"position as a string", "POST", "/api/progress", R"({"movieId":1,"positionSecs":"1"})", 422, {},
               "Failed to deserialize the JSON body into the target type: "});
  // 1.0 is refused although it equals a whole number. The table text is the one left by the
  // extra-key row, so the refused bodies since then changed nothing.
  r.push_back({"movieId as a float", "POST", "/api/progress", R"({"movieId":1.0,"positionSecs":1})", 422, {},
               "Failed to deserialize the JSON body into the target type: ", {}, kProgress,
               "1:0:4.0 2:1:8.5 2:2:3.0"});
  r.push_back({"GET on progress", "GET", "/api/progress", {}, 405, {}, {}});
  return r;
}

// One fixture serves the whole table, which is what lets progress build up from row to row. The
// checks are non-fatal, so a failing row does not hide the later ones, though a lost write can
// make those fail too.
TEST(RoutesLibrary, RequestTable) {
  RoutesFixture f;
  seed(f);
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (row.body) headers.push_back({"Content-Type", row.send_type});
    auto reply = f.request(row.method, row.target, headers, row.body);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    if (row.expect_body) { EXPECT_EQ(reply.body, *row.expect_body); }
    if (row.body_prefix) { EXPECT_TRUE(reply.body.starts_with(*row.body_prefix)) << reply.body; }
    if (row.content_type) {
      if (row.content_type->empty()) {
        // The dereference is evaluated only when the check fails, that is, when the header is
        // there.
        EXPECT_FALSE(reply.header("content-type")) << *reply.header("content-type");
      } else {
        EXPECT_EQ(reply.header("content-type").value_or("-"), *row.content_type);
      }
    }
    if (row.check_sql) { EXPECT_EQ(f.query_text(*row.check_sql), *row.check_value); }
  }
}

TEST(RoutesLibrary, MovieListQueries) {
  RoutesFixture f;
  // Asked before seeding: an empty catalog must still answer with an array.
  EXPECT_EQ(f.request("GET", "/api/movies").body, "[]");
  seed(f);
  struct Case {
    const char* target;
    std::vector<int64_t> ids;
  };
  // An unknown key is ignored and case does not matter in a search. The plus sign decodes to a
  // space, so "a l" is looked for, which neither title contains, while "lph" matches inside Alpha.
  const Case cases[] = {
      {"/api/movies", {1, 2}},
      {"/api/movies?foo=1", {1, 2}},
      {"/api/movies?limit=1", {1}},
      {"/api/movies?limit=1&offset=1", {2}},
      {"/api/movies?search=SHOW", {2}},
      {"/api/movies?search=a+l", {}},
      {"/api/movies?search=lph", {1}},
  };
  for (const auto& c : cases) {
    auto reply = f.request("GET", c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(ids_of(reply.body), c.ids) << c.target << ": " << reply.body;
  }
  // The whole Movie form, progress included, as the catalog writes it.
  f.exec("INSERT INTO progress (movie_id, episode, position_secs, updated_at) VALUES (2, 1, 5.5, 300)");
  auto series = nlohmann::json::parse(f.request("GET", "/api/movie/2").body);
  // The child list travels as a string holding JSON, not as a nested array.
  EXPECT_EQ(series.at("childrenJson"), R"(["/e1.mkv","/e2.mkv"])");
  EXPECT_EQ(series.at("path"), "/lib/Show");
  // Pins the number of keys, so a field added to or dropped from the movie form has to be changed
  // here as well.
  EXPECT_EQ(series.size(), 16u);
}

// A list longer than one piece of the catalog's reader goes out while it is read; the
// text is the catalog's own, limits and progress rows included.
TEST(RoutesLibrary, LongMovieListAnswersTheCatalogText) {
  RoutesFixture f;
  seed(f);
  // Adds ids 3 to 2600, which makes 2600 movies with the two seeded ones. The quotes in the titles
  // force escaping, and every odd id gets a fractional duration.
  f.exec("WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 2600) "
         "INSERT INTO movie (id, title, relative_path, place_id, added_at, duration) "
         "SELECT i, 'Film \"' || i || '\"', '/f' || i || '.mkv', 1, 1000 + i, i * 1.5 FROM n");
  // Gives every 97th movie a progress row, from 97 at 24.25 seconds to 2522 at 630.5.
  f.exec("INSERT INTO progress (movie_id, episode, position_secs, updated_at) "
         "SELECT id, 0, id / 4.0, 2000 FROM movie WHERE id % 97 = 0");
  // The second query skips 7 of the 2600 movies and stops at 2500 of the remaining 2593, so both
  // bounds take effect.
  for (const auto& [target, query] : std::vector<std::pair<std::string, MoviesQuery>>{
           {"/api/movies", {}}, {"/api/movies?limit=2500&offset=7", {.offset = 7, .limit = 2500}}}) {
    std::string expected;
    {
      // The lock is held only for this read and is free again before the request below, which
      // needs it too.
      auto records = with_catalog(f.state.db, [&](db::Connection& c) { return list_movies(c, query); });
      ASSERT_TRUE(records.ok());
      expected = serialize_movies(*records);
    }
    auto reply = f.request("GET", target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json") << target;
    // Compared as a plain bool so that a mismatch prints the two sizes instead of two very long
    // bodies.
    EXPECT_TRUE(reply.body == expected) << target << ": " << reply.body.size() << " bytes, expected "
                                        << expected.size();
  }
}

TEST(RoutesLibrary, RoutesNeedAccess) {
  RoutesFixture f;
  seed(f);
  for (const char* target : {"/api/movies", "/api/movie/1", "/api/playability/1"}) {
    auto reply = f.request("GET", target, {}, std::nullopt, false);
    EXPECT_EQ(reply.status, 401) << target;
  }
  // The same body is accepted elsewhere with access, so the zero count below shows that the
  // refusal came before the write.
  auto post = f.request("POST", "/api/progress", {{"Content-Type", "application/json"}},
                        R"({"movieId":1,"positionSecs":1})", false);
  EXPECT_EQ(post.status, 401);
  EXPECT_EQ(f.query_text("SELECT count(*) FROM progress"), "0");
}

TEST(RoutesLibrary, BodyOverTheLimit) {
  RoutesFixture f;
  seed(f);
  // The padding sits under an unknown key, which the route otherwise ignores, so only the size of
  // over 3 MiB can cause the refusal.
  std::string big = R"({"movieId":1,"positionSecs":1,"pad":")" + std::string(3 * 1024 * 1024, 'x') + "\"}";
  auto reply = f.request("POST", "/api/progress", {{"Content-Type", "application/json"}}, big);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(f.query_text("SELECT count(*) FROM progress"), "0");
}

// curl over HTTP/2 by prior knowledge names the server only in :authority (a Host
// header given to it becomes the :authority), as RFC 9113 has every client do: checked
// by the same Host rules.
TEST(RoutesLibrary, CurlOverHttp2) {
  VM_REQUIRE_PROGRAM("curl");
  RoutesFixture f;
  seed(f);
  const std::string port = std::to_string(f.port);
  const std::string bearer = "Authorization: Bearer " + f.state.capabilities.control_capability;
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> args;
    int status;
    std::string body_prefix;
  };
  // In the last case `--resolve` points mybox at the loopback address, so the connection succeeds
  // and a valid bearer is sent. Only the name is left as the reason for 421.
  const Case cases[] = {
      {"phone page", f.url("/"), {}, 200, "<"},
      {"movie list", f.url("/api/movies"), {"-H", bearer}, 200, R"([{"id":1,"title":"Alpha",)"},
      {"localhost by name", "http://localhost:" + port + "/api/movies", {"-H", bearer}, 200, "[{"},
      {"Host header given", f.url("/"), {"-H", "Host: localhost"}, 200, "<"},
      {"foreign Host header", f.url("/"), {"-H", "Host: evil.example"}, 421, "unrecognized LAN server host"},
      {"machine name", "http://mybox:" + port + "/api/movies", {"--resolve", "mybox:" + port + ":127.0.0.1", "-H", bearer},
       421, "unrecognized LAN server host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body goes to standard output, followed by a newline, the HTTP version and the status,
    // for example "2 200". The time limit keeps a stalled connection from hanging the test.
    std::vector<std::string> argv = {"curl", "-sS", "--http2-prior-knowledge", "--max-time", "20", "-o", "-",
                                     "-w", "\n%{http_version} %{http_code}"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(c.url);
    auto r = run_process(argv);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const std::string& out = r->output;
    // The last newline is the one curl was told to add; the body may contain others before it.
    const auto nl = out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    // The leading 2 also proves that the exchange really ran over HTTP/2.
    EXPECT_EQ(out.substr(nl + 1), "2 " + std::to_string(c.status)) << out;
    EXPECT_EQ(out.substr(0, c.body_prefix.size()), c.body_prefix) << out;
  }
}

// A refresh can hold the catalog lock for seconds: with one I/O thread, a request that
// waits for the lock must not stop other requests from being answered.
TEST(RoutesLibrary, CatalogLockDoesNotBlockTheIoThread) {
  RoutesFixtureOptions o;
  o.threads = 1;
  RoutesFixture f(o);
  seed(f);
  // The catalog's lock is the first member of its standard-layout record.
  static_assert(std::is_standard_layout_v<Database>);
  const void* catalog_lock = f.state.db.get();
  // Declared outside the locked block on purpose. The destructor of a future from std::async waits
  // for its task, and that task needs the lock: inside the block, an early return would wait
  // forever.
  std::future<HttpReply> waiting;
  with_catalog(f.state.db, [&](db::Connection&) {
    waiting = std::async(std::launch::async, [&] { return f.request("GET", "/api/movies?limit=1"); });
    // Without this wait the page could be answered before the list request reached the lock, and
    // the test would prove nothing. On failure the assertion leaves only the lambda, which
    // releases the lock.
    ASSERT_TRUE(wait_until([&] { return some_thread_waits_on(catalog_lock); }, std::chrono::seconds(20)))
        << "the list request never reached the catalog lock";
    // Blocked I/O would leave the page unanswered until the lock is let go, after this.
    auto page = f.request("GET", "/", {}, std::nullopt, false);
    EXPECT_EQ(page.status, 200);
    // The list request must still be pending, which shows that the page was answered during the
    // wait and not after it.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  });
  // Collected only after the lock is released, since the list cannot be read before that.
  auto list = waiting.get();
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(ids_of(list.body), std::vector<int64_t>{1});
}

}  // namespace
}  // namespace vm::test
