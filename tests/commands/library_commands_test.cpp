/*
 * Runs the library and settings commands against a real catalog that holds one single-file movie
 * and one with two children. Reads are checked as a table of independent cases, writes as a chain
 * in which later answers show what earlier steps stored. The last test stores settings through a
 * command and reads them with the functions that interpret them, so it covers the way from the
 * page's text to the value in use.
 */
#include <gtest/gtest.h>

#include "harness.h"
#include "library/catalog.h"
#include "library/catalog_fixture.h"

namespace vm::commands::test {
namespace {

using vm::test::exec_ok;
using vm::test::query_list;
using vm::test::query_text;

// The ids are fixed so that answers can be written out in full. Place 1 owns both movies, and
// movie 5 has a progress row, which gives its removal something to take along.
constexpr const char* kSeed = R"sql(
INSERT INTO place (id, path, name) VALUES (1, '/media/Movies', 'Films');
INSERT INTO movie (id, title, relative_path, place_id, duration, added_at, playability)
  VALUES (5, 'Alpha', '/alpha.mkv', 1, 90.0, 1700000000, 'remux');
INSERT INTO movie (id, title, relative_path, place_id, children_json, added_at)
  VALUES (6, 'Show', '/Show', 1, '["/E01.mkv","/E02.mkv"]', 1700000001);
INSERT INTO progress (movie_id, episode, position_secs, updated_at) VALUES (5, 0, 12.5, 1700000100);
)sql";

// Whole answers are compared as text, so the order of the members and the form of the numbers,
// such as 90.0, count as well. The path is not stored but joined from the place and the relative
// path.
const std::string kAlpha =
    R"({"id":5,"title":"Alpha","relativePath":"/alpha.mkv","placeId":1,"path":"/media/Movies/alpha.mkv",)"
    R"("duration":90.0,"cover":null,"childrenJson":null,"addedAt":1700000000,"container":null,"videoCodec":null,)"
    R"("audioCodec":null,"width":null,"height":null,"playability":"remux",)"
    R"("progress":[{"episode":0,"positionSecs":12.5,"updatedAt":1700000100}]})";
// The children come back as a JSON string holding the stored text, hence the escaped quotes, and
// not as an array.
const std::string kShow =
    R"({"id":6,"title":"Show","relativePath":"/Show","placeId":1,"path":"/media/Movies/Show","duration":null,)"
    R"("cover":null,"childrenJson":"[\"/E01.mkv\",\"/E02.mkv\"]","addedAt":1700000001,"container":null,)"
    R"("videoCodec":null,"audioCodec":null,"width":null,"height":null,"playability":null,"progress":[]})";

// The base constructor has opened the catalog by the time the seed is run.
struct CatalogHarness : Harness {
  CatalogHarness() { exec_ok(*ctx.db, kSeed); }
  std::string sql(const std::string& q) { return query_text(*ctx.db, q); }
  std::string sql_list(const std::string& q) { return query_list(*ctx.db, q); }
};

struct Case {
  const char* name;
  const char* args;
  std::string expected;
};

// The reason is pasted into a JSON string without escaping, so a caller has to write quotes in it
// as \" already.
std::string invalid(const char* key, const char* command, const std::string& reason) {
  return rejected("\"invalid args `" + std::string(key) + "` for command `" + command + "`: " + reason + "\"");
}

TEST(LibraryCommands, ReadingTable) {
  CatalogHarness h;
  // A query may be an object or an array of offset, limit and search. [1,1,null] skips Alpha and
  // takes one row, Show. A limit of 0 still yields one row, and an offset without a limit has no
  // effect. The search ignores case, so SHO finds Show, and treats % as an ordinary character,
  // which no title contains. 9223372036854775808 is one more than the largest i64, so it is
  // refused as a value and not as a type.
  const Case cases[] = {
      {"query_movie", R"({"id":5})", resolved(kAlpha)},
      {"query_movie", R"({"id":5,"extra":[1,2]})", resolved(kAlpha)},
      {"query_movie", R"({"id":99})", resolved("null")},
      {"query_movie", R"({"id":"5"})", invalid("id", "query_movie", R"(invalid type: string \"5\", expected i64)")},
      {"query_movie", R"({"id":5.0})", invalid("id", "query_movie", "invalid type: floating point `5.0`, expected i64")},
      {"query_movie", R"({"id":9223372036854775808})",
       invalid("id", "query_movie", "invalid value: integer `9223372036854775808`, expected i64")},
      {"query_movie", R"({"id":null})", invalid("id", "query_movie", "invalid type: null, expected i64")},
      {"query_movie", "{}", invalid("id", "query_movie", "command query_movie missing required key id")},
      {"query_movie", "[5]", invalid("id", "query_movie", "command query_movie missing required key id")},

      {"query_movies", "{}", resolved("[" + kAlpha + "," + kShow + "]")},
      {"query_movies", R"({"query":null})", resolved("[" + kAlpha + "," + kShow + "]")},
      {"query_movies", R"({"query":{}})", resolved("[" + kAlpha + "," + kShow + "]")},
      {"query_movies", R"({"query":[0,10,null]})", resolved("[" + kAlpha + "," + kShow + "]")},
      {"query_movies", R"({"query":[1,1,null]})", resolved("[" + kShow + "]")},
      {"query_movies", R"({"query":[null,0,null]})", resolved("[" + kAlpha + "]")},
      {"query_movies", R"({"query":{"search":"SHO","other":true}})", resolved("[" + kShow + "]")},
      {"query_movies", R"({"query":{"search":"%"}})", resolved("[]")},
      {"query_movies", R"({"query":{"offset":1,"limit":null}})", resolved("[" + kAlpha + "," + kShow + "]")},
      {"query_movies", R"({"query":"x"})",
       invalid("query", "query_movies", R"(invalid type: string \"x\", expected struct MoviesQuery)")},
      {"query_movies", R"({"query":5})",
       invalid("query", "query_movies", "invalid type: integer `5`, expected struct MoviesQuery")},
      {"query_movies", R"({"query":[0,10]})",
       invalid("query", "query_movies", "invalid length 2, expected struct MoviesQuery with 3 elements")},
      {"query_movies", R"({"query":{"limit":"10"}})",
       invalid("query", "query_movies", R"(invalid type: string \"10\", expected i64)")},
      {"query_movies", R"({"query":[0,10,7]})",
       invalid("query", "query_movies", "invalid type: integer `7`, expected a string")},

      {"list_places", R"({"anything":1})", resolved(R"([{"id":1,"path":"/media/Movies","name":"Films"}])")},
      {"get_config", R"({"key":"never written"})", resolved("null")},
      {"get_config", R"({"key":5})", invalid("key", "get_config", "invalid type: integer `5`, expected a string")},

  };
  for (const auto& c : cases) EXPECT_EQ(show(h.call(c.name, std::string(c.args))), c.expected) << c.name << " " << c.args;
}

// The steps depend on their order, because ids are handed out as places are added and removing
// place 1 at the end wipes the movies that the progress steps use.
TEST(LibraryCommands, WritingSteps) {
  CatalogHarness h;
  // A path identifies its place: adding /media/Series again returns id 2 and only changes the
  // name. An empty path is accepted as a path like others and gets id 3. A refused set_config
  // stores nothing, as the read after it shows, and removing a place twice succeeds both times.
  const Case steps[] = {
      // a name that differs only by case is a different command
      {"Add_Place", R"({"path":"/x"})", rejected(R"("Command Add_Place not found")")},
      {"add_place", R"({"path":"/media/Series","name":null})", resolved("2")},
      {"add_place", R"({"path":"/media/Series","name":"Series"})", resolved("2")},
      {"add_place", R"({"path":""})", resolved("3")},
      {"add_place", R"({"name":"x"})", invalid("path", "add_place", "command add_place missing required key path")},
      {"add_place", R"({"path":"/y","name":7})", invalid("name", "add_place", "invalid type: integer `7`, expected a string")},
      {"list_places", "{}",
       resolved(R"([{"id":1,"path":"/media/Movies","name":"Films"},{"id":2,"path":"/media/Series","name":"Series"},)"
                R"({"id":3,"path":"","name":null}])")},
      // the same path again without a name clears the name and keeps the id and its movies
      {"add_place", R"({"path":"/media/Movies"})", resolved("1")},
      {"list_places", "{}",
       resolved(R"([{"id":1,"path":"/media/Movies","name":null},{"id":2,"path":"/media/Series","name":"Series"},)"
                R"({"id":3,"path":"","name":null}])")},

      {"update_progress", R"({"movieId":6,"positionSecs":12})", resolved("null")},
      {"update_progress", R"({"movieId":6,"episode":null,"positionSecs":13.25})", resolved("null")},
      {"update_progress", R"({"movieId":6,"episode":2,"positionSecs":-4})", resolved("null")},
      {"update_progress", R"({"movieId":999,"positionSecs":1})", rejected(R"("FOREIGN KEY constraint failed")")},
      {"update_progress", R"({"movieId":6})",
       invalid("positionSecs", "update_progress", "command update_progress missing required key positionSecs")},
      {"update_progress", R"({"movieId":6,"positionSecs":"1"})",
       invalid("positionSecs", "update_progress", R"(invalid type: string \"1\", expected f64)")},

      {"set_config", R"({"key":"hw_accel","value":null})",
       invalid("value", "set_config", "invalid type: null, expected a string")},
      {"get_config", R"({"key":"hw_accel"})", resolved("null")},
      {"set_config", R"({"key":"hw_accel","value":"off"})", resolved("null")},
      {"set_config", R"({"key":"hw_accel","value":"on","ignored":1})", resolved("null")},
      {"get_config", R"({"key":"hw_accel"})", resolved(R"("on")")},
      {"set_config", R"({"key":"","value":"é\n"})", resolved("null")},
      {"get_config", R"({"key":""})", resolved(R"("é\n")")},

      {"remove_place", R"({"id":1})", resolved("null")},
      {"remove_place", R"({"id":1})", resolved("null")},
      {"remove_place", R"({"id":"1"})", invalid("id", "remove_place", R"(invalid type: string \"1\", expected i64)")},
      {"query_movies", "{}", resolved("[]")},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(show(h.call(s.name, std::string(s.args))), s.expected) << s.name << " " << s.args;
    // Only the third progress step contains -4, so it marks the moment when all the writes for
    // movie 6 are done. The rows have to be looked at now, as removing the place deletes them
    // later.
    if (std::string_view(s.args).find("-4") != std::string_view::npos) {
      // null and absent both mean episode 0; the integer 12 was taken as a number
      EXPECT_EQ(h.sql_list("SELECT episode || ':' || position_secs FROM progress WHERE movie_id = 6 ORDER BY episode"),
                "0:13.25,2:-4.0");
    }
  }
  // Removing the place must also take the seeded progress of movie 5, two levels down from it.
  EXPECT_EQ(h.sql("SELECT count(*) FROM progress"), "0") << "progress rows of the removed place's movies remain";
  EXPECT_EQ(h.sql("SELECT count(*) FROM movie"), "0");
}

// The settings that the system reads, written through set_config as the page would.
TEST(LibraryCommands, HwAccelAndSearchExtensionsTables) {
  struct HwCase {
    const char* stored;  // nullptr: never written
    bool enabled;
  };
  // Only the exact text off disables the setting. Other case, blanks around it, an empty text and
  // unreadable JSON all leave it enabled, as does a setting that was never written.
  const HwCase hw[] = {{nullptr, true}, {"off", false}, {"OFF", true}, {"", true},
                       {"on", true},    {" off", true}, {"off ", true}, {"{not json", true}};
  for (const auto& c : hw) {
    // A new catalog for each case, so that a stored value cannot leak into the next and the absent
    // case really is absent.
    CatalogHarness h;
    if (c.stored) {
      // The writer escapes the stored text, which matters below, where values contain quotes and
      // brackets of their own.
      ASSERT_EQ(show(h.call("set_config", json::Writer().begin_object().member("key", "hw_accel").member("value", c.stored).end_object().take())),
                resolved("null"));
    }
    // Read through the function itself, because get_config would return just the stored text and
    // not how it is understood.
    EXPECT_EQ(with_catalog(h.ctx.db, [](db::Connection& conn) { return hw_accel_enabled(conn); }), c.enabled) << (c.stored ? c.stored : "(absent)");
  }

  const std::vector<std::string> defaults = {"mp4", "mkv", "avi", "mov", "webm", "ts", "m2ts", "wmv", "flv"};
  struct ExtCase {
    const char* stored;
    std::vector<std::string> expected;
  };
  // The list is replaced only by a JSON array that is not empty and holds nothing but strings; one
  // number among them, as in ["mkv",1], brings back all the defaults. Entries are lower-cased but
  // otherwise kept as they are, so .MP4 becomes .mp4 with its dot, and the blank before Avi stays.
  const ExtCase ext[] = {
      {nullptr, defaults},        {"off", defaults},          {"OFF", defaults},
      {"", defaults},             {"[\"mkv\"", defaults},     {"[]", defaults},
      {"[\"MKV\"]", {"mkv"}},     {"\"mkv\"", defaults},      {"[\"mkv\",1]", defaults},
      {"[\".MP4\",\" Avi\"]", {".mp4", " avi"}}, {"{\"a\":\"mkv\"}", defaults},
  };
  for (const auto& c : ext) {
    // Also starts from a new catalog, since the first case relies on the key never having been
    // written.
    CatalogHarness h;
    if (c.stored) {
      ASSERT_EQ(show(h.call("set_config", json::Writer().begin_object().member("key", "search_extensions").member("value", c.stored).end_object().take())),
                resolved("null"));
    }
    EXPECT_EQ(with_catalog(h.ctx.db, [](db::Connection& conn) { return search_extensions(conn); }), c.expected) << (c.stored ? c.stored : "(absent)");
  }
}

}  // namespace
}  // namespace vm::commands::test
