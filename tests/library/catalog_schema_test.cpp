/*
 * Checks what open_catalog does to a file before handing out a connection: it creates the schema,
 * upgrades older layouts, and refuses files it cannot use. Old layouts are written with the
 * sqlite3 program, so they exist before the catalog code touches them. The upgrade tests then open
 * the file, inspect columns and rows, close the connection and open again to see that the schema
 * text stays the same. The failure tests compare the complete or leading error text under a
 * caller's context.
 */
#include "library/catalog.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/subprocess.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::exec_ok;
using test::query_list;
using test::query_text;

// The order matters: the table info lists columns by position, so an upgraded table matches only
// if its missing columns were added in this sequence.
constexpr const char* kAllMovieColumns =
    "id,title,relative_path,place_id,duration,cover,children_json,added_at,container,video_codec,"
    "audio_codec,width,height,playability,probed_at,disk";

// query_list joins the rows with commas, the form kAllMovieColumns is written in.
std::string movie_columns(db::Connection& c) {
  return query_list(c, "SELECT name FROM pragma_table_info('movie')");
}

// SQLite keeps the CREATE text of each object and rewrites it on ALTER TABLE, so equal text before
// and after an open means that the schema was not altered. Sorting by name keeps the order of
// creation out of the comparison.
std::string schema_text(db::Connection& c) {
  return query_list(c, "SELECT sql FROM sqlite_master ORDER BY name");
}

// Runs SQL through the command-line program, bypassing open_catalog, which would bring the file up
// to date. A failed ASSERT here leaves only this helper; the calling test goes on.
void run_sqlite3(const std::string& file, const std::string& sql) {
  auto r = run_process({"sqlite3", file, sql});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  ASSERT_TRUE(r->success()) << r->output;
}

TEST(OpenCatalog, FreshFileGetsEveryTableAndColumnAndEnforcesForeignKeys) {
  auto c = test::open_fresh_catalog();
  // Tables are listed in the order they were made. sqlite_sequence is SQLite's own table, which it
  // adds when the first AUTOINCREMENT table is created, so it follows movie.
  EXPECT_EQ(query_list(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            "place,movie,sqlite_sequence,progress,config,mount_folder");
  EXPECT_EQ(movie_columns(c), kAllMovieColumns);
  // Both settings belong to the connection and not to the file, so open_catalog has to apply them
  // on every open. Without the first, no cascade in the schema would run.
  EXPECT_EQ(query_text(c, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(query_text(c, "PRAGMA busy_timeout"), "5000");
}

// Catalogs written by older versions: the missing probe columns are appended in order,
// rows keep their values and read null in the new columns, and a second open is a no-op.
struct LegacyCase {
  const char* name;
  // Ends with a semicolon because it is pasted into the middle of a longer SQL batch.
  const char* movie_table;
};
// The second table already has one of the later columns. The upgrade must therefore look at each
// column by itself: adding container again would fail as a duplicate.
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
    const std::string file = test::make_temp_dir("legacy") + "/library.db";
    // This file has only the place and movie tables, so opening it must also create the others
    // while the stored movie keeps id 7.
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
      const Movie& movie = **m;
      EXPECT_EQ(movie.title, "Night Train");
      EXPECT_EQ(movie.path, "/media/Movies/Night Train.mkv");
      EXPECT_EQ(movie.duration, 5400.5);
      EXPECT_EQ(movie.cover, "/c/7.jpg");
      EXPECT_EQ(movie.added_at, 1700000000);
      // The old row was never probed, and the upgrade must not invent values for it.
      EXPECT_FALSE(movie.container || movie.video_codec || movie.width || movie.playability);
      EXPECT_EQ(query_text(*c, "SELECT probed_at FROM movie WHERE id = 7"), "NULL");
    }
    auto before = open_catalog(file);
    ASSERT_TRUE(before.ok());
    const std::string schema = schema_text(*before);
    before = db::Connection();  // close before reopening
    auto again = open_catalog(file);
    ASSERT_TRUE(again.ok()) << again.error().chain();
    EXPECT_EQ(schema_text(*again), schema);
    EXPECT_EQ(movie_columns(*again), kAllMovieColumns);
  }
}

// The release before recorded mount folders without their file system: the records keep
// their rows and read NULL (judged again by the next walk), a new record takes one, and
// a second open changes nothing.
TEST(OpenCatalog, MountRecordsOfTheReleaseBeforeGainTheirFileSystemColumn) {
  VM_REQUIRE_PROGRAM("sqlite3");
  const std::string file = test::make_temp_dir("legacy") + "/library.db";
  {
    // Lets the current code build the full schema first, so that only mount_folder has to be
    // swapped for its older shape below.
    auto c = open_catalog(file);
    ASSERT_TRUE(c.ok()) << c.error().chain();
  }
  run_sqlite3(file,
              "DROP TABLE mount_folder;"
              "CREATE TABLE mount_folder (place_id INTEGER NOT NULL REFERENCES place(id) ON DELETE CASCADE, "
              "relative_path TEXT NOT NULL, PRIMARY KEY (place_id, relative_path));"
              "INSERT INTO place (id, path, mounted_root) VALUES (1, '/home/u/Videos', 0);"
              "INSERT INTO mount_folder VALUES (1, '/Films');");
  auto c = open_catalog(file);
  ASSERT_TRUE(c.ok()) << c.error().chain();
  EXPECT_EQ(query_text(*c, "SELECT mounted_root FROM place"), "0") << "the place keeps its record";
  auto folders = list_mount_folders(*c);
  ASSERT_TRUE(folders.ok()) << folders.error().chain();
  // A null file system is kept apart from a known one: it reads as an empty optional, not as an
  // empty string.
  EXPECT_EQ(*folders, (std::map<int64_t, MountFolders>{{1, {{"/Films", std::nullopt}}}}));
  ASSERT_TRUE(set_mount_folders(*c, 1, {{"/Films", std::nullopt}, {"/Disk", "fsid:ef53:1"}}).ok());
  const std::string schema = schema_text(*c);
  // Drops the connection, so that the next open starts on a closed file as a new run of the
  // program would.
  c = db::Connection();
  auto again = open_catalog(file);
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(schema_text(*again), schema);
  // Joining NULL with || gives NULL for the whole text, so ifnull is needed to keep the path of
  // such a row visible.
  EXPECT_EQ(query_list(*again, "SELECT relative_path || '=' || ifnull(fs, 'NULL') FROM mount_folder ORDER BY 1"),
            "/Disk=fsid:ef53:1,/Films=NULL");
}

// A catalog from before AUTOINCREMENT is rebuilt with it once: ids, rows and resume
// points stay, and an id removed at the top is not given again.
TEST(OpenCatalog, OlderMovieTableStopsReusingIdsAndKeepsItsRows) {
  VM_REQUIRE_PROGRAM("sqlite3");
  const std::string file = test::make_temp_dir("legacy") + "/library.db";
  // The id here is a plain INTEGER PRIMARY KEY, for which SQLite hands out the highest existing id
  // plus one. Removing movie 3 would make the next movie 3 again, and anything that remembered the
  // old id would point to the wrong film.
  run_sqlite3(file, std::string("CREATE TABLE place (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT);") +
                        kLegacyCases[0].movie_table +
                        "CREATE TABLE progress (movie_id INTEGER NOT NULL REFERENCES movie(id) ON DELETE CASCADE, "
                        "episode INTEGER NOT NULL DEFAULT 0, position_secs REAL NOT NULL, "
                        "updated_at INTEGER NOT NULL DEFAULT (unixepoch()), PRIMARY KEY (movie_id, episode));"
                        "INSERT INTO place (id, path) VALUES (1, '/m');"
                        "INSERT INTO movie (id, title, relative_path, place_id, added_at) VALUES "
                        "(1, 'Alpha', '/a.mkv', 1, 5), (2, 'Beta', '/b.mkv', 1, 6), (3, 'Zulu', '/z.mkv', 1, 7);"
                        "INSERT INTO progress (movie_id, episode, position_secs, updated_at) VALUES (2, 0, 61.5, 9);");
  {
    auto c = open_catalog(file);
    ASSERT_TRUE(c.ok()) << c.error().chain();
    EXPECT_EQ(movie_columns(*c), kAllMovieColumns);
    EXPECT_EQ(query_list(*c, "SELECT id || ' ' || title || ' ' || added_at FROM movie ORDER BY id"),
              "1 Alpha 5,2 Beta 6,3 Zulu 7");
    // Dropping a parent table with foreign keys enabled deletes its rows first and so fires the
    // cascade. A rebuild that does this would lose the resume point, which is why it is checked
    // with its position and stamp.
    EXPECT_EQ(query_list(*c, "SELECT movie_id || ' ' || position_secs || ' ' || updated_at FROM progress"), "2 61.5 9");
    // The finished connection must enforce foreign keys, whatever the rebuild needed on the way.
    EXPECT_EQ(query_text(*c, "PRAGMA foreign_keys"), "1");
    exec_ok(*c, "DELETE FROM movie WHERE id = 3");
    exec_ok(*c, "INSERT INTO movie (title, relative_path, place_id) VALUES ('Gamma', '/g.mkv', 1)");
    // Ids 1 to 3 were in use and 3 is gone, so 4 shows that the highest id ever given is
    // remembered.
    EXPECT_EQ(query_text(*c, "SELECT id FROM movie WHERE title = 'Gamma'"), "4");
    // The cascade still works on the rebuilt table.
    exec_ok(*c, "DELETE FROM movie WHERE id = 2");
    EXPECT_EQ(query_text(*c, "SELECT count(*) FROM progress"), "0");
  }
  // What an older build runs on the file: its schema batch and a plain insert.
  run_sqlite3(file, "PRAGMA foreign_keys=ON; CREATE TABLE IF NOT EXISTS movie (id INTEGER PRIMARY KEY); "
                    "INSERT INTO movie (title, relative_path, place_id) VALUES ('Old build', '/o.mkv', 1);");
  auto again = open_catalog(file);
  ASSERT_TRUE(again.ok()) << again.error().chain();
  // The counter lives in the file, so a program that knows nothing of it still continues from 4 to
  // 5. The CREATE TABLE IF NOT EXISTS in that batch does nothing, as movie is already there.
  EXPECT_EQ(query_text(*again, "SELECT id FROM movie WHERE title = 'Old build'"), "5");
  EXPECT_EQ(query_text(*again, "PRAGMA integrity_check"), "ok");
}

// A catalog that cannot serve ends the start; the file is left exactly as it was.
TEST(OpenCatalog, DamagedOrReadOnlyCatalogFailsAndIsLeftAlone) {
  // Done means that nothing is left to run in this process. With NotRoot the test goes on and
  // leaves out only the case that needs a mount.
  const test::MountNamespace where = test::private_mount_namespace();
  if (where == test::MountNamespace::Done) return;
  struct Case {
    const char* name;
    // The mount is handed back through the reference because it has to outlast this call: the
    // folder must stay read-only while open_catalog runs and the results are compared.
    std::function<void(const std::string& dir, std::optional<test::TestMount>& mount)> damage;
    std::string chain;  // "{dir}" stands for the catalog's folder
  };
  // Opens with "r+b" to change bytes in place; a mode starting with w would empty the file first.
  auto overwrite = [](const std::string& file, long at, size_t n, char byte) {
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, at, SEEK_SET);
    const std::string bytes(n, byte);
    std::fwrite(bytes.data(), 1, n, f);
    std::fclose(f);
  };
  const Case cases[] = {
      {"zeroed header", [&](const std::string& dir, auto&) { overwrite(dir + "/library.db", 0, 100, '\0'); },
       "open library db: file is not a database"},
      // Pages past the first: the catalog opens, and only a full read finds the damage.
      {"damaged table page",
       [&](const std::string& dir, auto&) {
         // SQLite itself tells where the movie table starts, so the case does not depend on the
         // order in which pages were handed out.
         auto c = open_catalog(dir + "/library.db");
         ASSERT_TRUE(c.ok());
         const std::string page = query_text(*c, "SELECT rootpage FROM sqlite_master WHERE name = 'movie'");
         c = db::Connection();
         // Pages count from 1 and are taken as 4096 bytes, so page 4 would start at byte 12288.
         // The header page stays intact unless the table's root is page 1, which SQLite reserves
         // for its schema.
         overwrite(dir + "/library.db", (std::stol(page) - 1) * 4096, 4096, '\x5a');
       },
       "open library db: the catalog is damaged: *** in database main ***; Page "},
      {"read-only folder",
       [&](const std::string& dir, std::optional<test::TestMount>& mount) {
         // Mounts the folder onto itself as read-only. Removing permission bits would not stop a
         // test that runs as root.
         mount.emplace(test::TestMount::bind(dir, dir, true));
         ASSERT_TRUE(mount->mounted()) << strerror(errno);
       },
       "open library db: the library folder {dir} is read-only"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (std::string(tc.name) == "read-only folder" && where == test::MountNamespace::NotRoot) {
      std::cout << "skipped without root: " << tc.name << "\n";
      continue;
    }
    const std::string dir = test::make_temp_dir("damaged");
    {
      // The block closes the connection before the damage is done, so no open handle still holds
      // pages or writes to the file afterwards.
      db::Connection c = test::open_fresh_catalog(dir);
      exec_ok(c, "BEGIN");
      exec_ok(c, "INSERT INTO place (id, path) VALUES (1, '/m')");
      for (int i = 0; i < 200; ++i)
        exec_ok(c, "INSERT INTO movie (relative_path, place_id, title) VALUES ('/f" + std::to_string(i) +
                       ".mkv', 1, 'a title long enough to fill a few pages of the table')");
      exec_ok(c, "COMMIT");
    }
    std::optional<test::TestMount> mount;
    tc.damage(dir, mount);
    // Taken after the damage, so the comparison below covers just what open_catalog did to the
    // file.
    const std::string before = test::read_file(dir + "/library.db");
    auto r = open_catalog(dir + "/library.db").context("open library db");
    ASSERT_FALSE(r.ok());
    std::string want = tc.chain;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir);
    // Compares only the start, because the text for the damaged page goes on with details that are
    // not fixed here. A chain shorter than expected fails as well.
    EXPECT_EQ(r.error().chain().substr(0, want.size()), want);
    EXPECT_EQ(r.error().chain().find('\n'), std::string::npos) << "one line";
    EXPECT_EQ(test::read_file(dir + "/library.db"), before);
    EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), "library.db") << "no journal or other file left";
  }
}

TEST(OpenCatalog, FailuresCarrySqliteTextUnderTheCallersContext) {
  const std::string dir = test::make_temp_dir("bad");
  test::write_file(dir + "/garbage.db", std::string(4096, 'x'));
  struct Case {
    std::string path;
    std::string chain;
  };
  // The length 7 covers the slash, the a, the NUL and "b.db". Without it the literal would end at
  // the NUL and the case would test an ordinary path. SQLite takes a C string, so such a path
  // would otherwise open a different file.
  const Case cases[] = {
      {dir + "/garbage.db", "open library db: file is not a database"},
      {dir, "open library db: unable to open database file"},
      {dir + std::string("/a\0b.db", 7), "open library db: path contains a NUL byte"},
  };
  for (const auto& tc : cases) {
    auto r = open_catalog(tc.path).context("open library db");
    ASSERT_FALSE(r.ok()) << tc.path;
    EXPECT_EQ(r.error().chain(), tc.chain);
  }
}

TEST(OpenCatalog, ReportsExtendedResultCodes) {
  auto c = test::open_fresh_catalog();
  auto st = c.prepare("INSERT INTO progress (movie_id, position_secs) VALUES (99, 1.0)");
  ASSERT_TRUE(st.ok());
  // Steps the raw statement to see the code SQLite returns. Without extended codes enabled on the
  // connection it would be the general SQLITE_CONSTRAINT, which does not tell a missing parent
  // from a duplicate key.
  EXPECT_EQ(sqlite3_step(st->raw()), SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST(OpenCatalog, WaitsForAnotherWriterBeforeFailing) {
  const std::string file = test::make_temp_dir("busy") + "/library.db";
  auto holder = open_catalog(file);
  ASSERT_TRUE(holder.ok());
  exec_ok(*holder, "BEGIN EXCLUSIVE");
  const auto t0 = std::chrono::steady_clock::now();
  // Opening needs the database itself, so the exclusive transaction blocks it until the busy
  // timeout of 5000 ms runs out. This test therefore takes about five seconds.
  auto second = open_catalog(file);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain(), "database is locked");
  // Half a second below the timeout leaves room for imprecise waiting, while an open that fails at
  // once is still caught.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  exec_ok(*holder, "COMMIT");
  EXPECT_TRUE(open_catalog(file).ok());
}

// A damaged or hand-edited catalog with an invalid UTF-8 byte in a title and a place name
// still opens and lists both; the list's JSON carries U+FFFD, never the raw byte.
TEST(OpenCatalog, InvalidUtf8InTextsOpensAndLists) {
  const std::string dir = test::make_temp_dir("cat");
  {
    db::Connection c = test::open_fresh_catalog(dir);
    // A cast from a blob stores the bytes unchecked. The name ends in a byte that can never occur
    // in UTF-8, and the title below ends in a lead byte with nothing after it.
    exec_ok(c, "INSERT INTO place (id, path, name) VALUES (1, '/media/Films', CAST(X'46696C6DFF' AS TEXT))");
    exec_ok(c, "INSERT INTO movie (relative_path, place_id, title) VALUES ('/a.mkv', 1, CAST(X'436166C3' AS TEXT))");
  }
  auto c = open_catalog(dir + "/library.db");
  ASSERT_TRUE(c.ok()) << c.error().chain();
  auto places = list_places(*c);
  ASSERT_TRUE(places.ok()) << places.error().chain();
  ASSERT_EQ(places->size(), 1u);
  // Reading keeps the raw byte. The replacement happens only when JSON is written, as the last
  // check shows for this same name.
  EXPECT_EQ((*places)[0].name, std::optional<std::string>("Film\xff"));
  auto list = list_movies_json(*c, {});
  ASSERT_TRUE(list.ok()) << list.error().chain();
  auto parsed = json::parse(*list);
  ASSERT_TRUE(parsed.ok()) << parsed.error().chain() << "\n" << *list;
  ASSERT_TRUE(parsed->is_array() && parsed->size() == 1) << *list;
  EXPECT_EQ(json::as_string(*json::member((*parsed)[0], "title")).value_or("?"), "Caf\xef\xbf\xbd");
  EXPECT_EQ(json::quote((*places)[0].name.value_or("")), "\"Film\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace vm
