// Opening library.db: the schema and the additive column migration.
#include "library/catalog.h"

#include <cctype>
#include <filesystem>
#include <set>

namespace vm {

namespace {

constexpr const char* kCatalogSchema = R"sql(
CREATE TABLE IF NOT EXISTS place (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT,
  -- 1 when the folder lay on another device than its parent folder at the last walk
  -- that listed anything (a mount point), 0 when not; NULL until such a walk
  mounted_root INTEGER
);
CREATE TABLE IF NOT EXISTS movie (
  -- AUTOINCREMENT: an id is never given twice, so a client holding an old list cannot
  -- act on another title
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT,
  relative_path TEXT NOT NULL,
  place_id INTEGER NOT NULL REFERENCES place(id) ON DELETE CASCADE,
  duration REAL,
  cover TEXT,
  children_json TEXT,
  added_at INTEGER NOT NULL DEFAULT (unixepoch()),
  -- probe cache, filled by the probe store
  container TEXT,
  video_codec TEXT,
  audio_codec TEXT,
  width INTEGER,
  height INTEGER,
  playability TEXT,
  -- last probe, or a failed cover attempt
  probed_at INTEGER,
  -- the file system of the mount of its own the row was last found on (as the scan
  -- names it); NULL when it lies on none, or before the scan knew
  disk TEXT,
  UNIQUE (relative_path, place_id)
);
CREATE TABLE IF NOT EXISTS progress (
  movie_id INTEGER NOT NULL REFERENCES movie(id) ON DELETE CASCADE,
  episode INTEGER NOT NULL DEFAULT 0,
  position_secs REAL NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  PRIMARY KEY (movie_id, episode)
);
CREATE TABLE IF NOT EXISTS config (
  key TEXT PRIMARY KEY,
  value TEXT
);
)sql";

struct AddedColumn {
  const char* table;
  const char* name;
  const char* type;
};
// Columns that older catalogs lack, added in this order: the probe cache, the place's
// mount signal, then the row's file system. Only additive changes go here, so older catalogs open unchanged.
constexpr AddedColumn kAddedColumns[] = {
    {"movie", "container", "TEXT"},    {"movie", "video_codec", "TEXT"}, {"movie", "audio_codec", "TEXT"},
    {"movie", "width", "INTEGER"},     {"movie", "height", "INTEGER"},   {"movie", "playability", "TEXT"},
    {"movie", "probed_at", "INTEGER"}, {"place", "mounted_root", "INTEGER"},
    {"movie", "disk", "TEXT"},
};

// Folders below a place that were mount points (or links onto another disk) at the last
// walk: once unmounted such a folder is an empty one on its parent's device, and the
// scan keeps the titles found below it. Made by the migration rather than the schema
// batch, so that the first open that makes it knows no place has been walked with it.
// `fs` names the file system seen there ("" when it could not be read); NULL marks a
// record of the release before it, which the next walk judges again.
constexpr const char* kMountFolderTable =
    "CREATE TABLE mount_folder ("
    "place_id INTEGER NOT NULL REFERENCES place(id) ON DELETE CASCADE, "
    "relative_path TEXT NOT NULL, "
    "fs TEXT, "
    "PRIMARY KEY (place_id, relative_path))";

// SQLite 3.37 added SQLITE_OPEN_EXRESCODE; older libraries take the switch afterwards.
#ifndef SQLITE_OPEN_EXRESCODE
#define SQLITE_OPEN_EXRESCODE 0x02000000
#endif
constexpr int kExtendedCodesFlagVersion = 3037000;

Status set_pragma(db::Connection& c, std::string_view name, std::string_view value) {
  std::string sql = "PRAGMA ";
  sql += name;
  sql += "='";
  sql += value;
  sql += "'";
  return c.exec(sql);
}

Status migrate_added_columns(db::Connection& c) {
  std::set<std::pair<std::string, std::string>> present;
  for (const char* table : {"movie", "place"}) {
    VM_TRY(auto st, c.prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')"));
    for (;;) {
      VM_TRY(bool row, st.step());
      if (!row) break;
      VM_TRY(std::string name, st.get_text(0));
      present.emplace(table, std::move(name));
    }
  }
  for (const auto& col : kAddedColumns) {
    if (present.count({col.table, col.name})) continue;
    VM_CHECK(c.exec(std::string("ALTER TABLE ") + col.table + " ADD COLUMN " + col.name + " " + col.type));
  }
  return {};
}

Result<bool> table_exists(db::Connection& c, std::string_view name) {
  VM_TRY(auto st, c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  st.bind(1, name);
  return st.step();
}

Status add_mount_folder_table(db::Connection& c) {
  VM_TRY(bool present, table_exists(c, "mount_folder"));
  if (present) {
    VM_TRY(auto st, c.prepare("SELECT 1 FROM pragma_table_info('mount_folder') WHERE name = 'fs'"));
    VM_TRY(bool has_fs, st.step());
    st = db::Statement();
    return has_fs ? Status{} : c.exec("ALTER TABLE mount_folder ADD COLUMN fs TEXT");
  }
  VM_TRY(auto tx, db::Transaction::begin(c, "BEGIN IMMEDIATE"));
  VM_CHECK(c.exec(kMountFolderTable));
  // No place was walked with the record yet: their empty folders count as unknown.
  VM_CHECK(c.exec("UPDATE place SET mounted_root = NULL"));
  return tx.commit();
}

// Rebuilds a movie table from before AUTOINCREMENT with it, keeping every column, row and
// id; SQLite then records the highest id and never hands it out again. Foreign keys are
// off meanwhile, or dropping the old table would delete every resume point through the
// cascade.
Status add_movie_autoincrement(db::Connection& c) {
  VM_TRY(auto st, c.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'movie'"));
  VM_TRY(bool row, st.step());
  if (!row) return fail("movie table missing");
  VM_TRY(std::string sql, st.get_text(0));
  st = db::Statement();
  std::string upper = sql;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper.find("AUTOINCREMENT") != std::string::npos) return {};
  const std::string key = "PRIMARY KEY";
  const size_t at = upper.find(key);
  const size_t open = upper.find('(');
  if (at == std::string::npos || open == std::string::npos || open > at) return fail("unexpected movie table: " + sql);
  std::string rebuilt = "CREATE TABLE movie_rebuild " + sql.substr(open, at + key.size() - open) + " AUTOINCREMENT" +
                        sql.substr(at + key.size());

  VM_CHECK(set_pragma(c, "foreign_keys", "OFF"));
  Status done = [&]() -> Status {
    VM_TRY(auto tx, db::Transaction::begin(c, "BEGIN IMMEDIATE"));
    VM_CHECK(c.exec(rebuilt));
    VM_CHECK(c.exec("INSERT INTO movie_rebuild SELECT * FROM movie"));
    VM_CHECK(c.exec("DROP TABLE movie"));
    VM_CHECK(c.exec("ALTER TABLE movie_rebuild RENAME TO movie"));
    VM_TRY(auto check, c.prepare("PRAGMA foreign_key_check"));
    VM_TRY(bool broken, check.step());
    if (broken) return fail("foreign key check failed after rebuilding the movie table");
    check = db::Statement();
    return tx.commit();
  }();
  Status on = set_pragma(c, "foreign_keys", "ON");
  VM_CHECK(std::move(done));
  return on;
}

// The whole file is read once: a catalog damaged past its first page opens, and would
// only fail later, in every list.
Status quick_check(db::Connection& c) {
  VM_TRY(auto st, c.prepare("PRAGMA quick_check"));
  VM_TRY(bool row, st.step());
  if (!row) return fail("quick_check gave no answer");
  VM_TRY(std::string first, st.get_text(0));
  if (first == "ok") return {};
  // SQLite's report runs over lines; the start failure is one line, with its head.
  std::string report;
  size_t lines = 0, from = 0;
  while (from < first.size() && lines < 3) {
    size_t end = first.find('\n', from);
    if (end == std::string::npos) end = first.size();
    if (end > from) {
      if (!report.empty()) report += "; ";
      report += first.substr(from, end - from);
      ++lines;
    }
    from = end + 1;
  }
  return fail("the catalog is damaged: " + report);
}

}  // namespace

Result<db::Connection> open_catalog(const std::string& path) {
  const bool flag_codes = sqlite3_libversion_number() >= kExtendedCodesFlagVersion;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (flag_codes) flags |= SQLITE_OPEN_EXRESCODE;
  VM_TRY(db::Connection c, db::Connection::open(path, flags));
  if (!flag_codes) sqlite3_extended_result_codes(c.raw(), 1);
  // SQLite falls back to reading when it may not write; every resume point would then be
  // refused while the application seemed to work.
  if (sqlite3_db_readonly(c.raw(), "main") == 1)
    return fail("the library folder " + std::filesystem::path(path).parent_path().string() + " is read-only");
  if (sqlite3_busy_timeout(c.raw(), kCatalogBusyTimeoutMs) != SQLITE_OK) return fail(c.errmsg());
  VM_CHECK(set_pragma(c, "foreign_keys", "ON"));
  VM_CHECK(quick_check(c));
  VM_CHECK(c.exec(kCatalogSchema));
  VM_CHECK(migrate_added_columns(c));
  VM_CHECK(add_mount_folder_table(c));
  VM_CHECK(add_movie_autoincrement(c));
  return c;
}

}  // namespace vm
