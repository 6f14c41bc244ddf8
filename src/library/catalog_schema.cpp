// Opening library.db: the schema and the additive column migration.
#include "library/catalog.h"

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
  id INTEGER PRIMARY KEY,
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
// Columns that older catalogs lack, added in this order: the probe cache, then the
// place's mount signal. Only additive changes go here, so older catalogs open unchanged.
constexpr AddedColumn kAddedColumns[] = {
    {"movie", "container", "TEXT"},    {"movie", "video_codec", "TEXT"}, {"movie", "audio_codec", "TEXT"},
    {"movie", "width", "INTEGER"},     {"movie", "height", "INTEGER"},   {"movie", "playability", "TEXT"},
    {"movie", "probed_at", "INTEGER"}, {"place", "mounted_root", "INTEGER"},
};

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

}  // namespace

Result<db::Connection> open_catalog(const std::string& path) {
  const bool flag_codes = sqlite3_libversion_number() >= kExtendedCodesFlagVersion;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (flag_codes) flags |= SQLITE_OPEN_EXRESCODE;
  VM_TRY(db::Connection c, db::Connection::open(path, flags));
  if (!flag_codes) sqlite3_extended_result_codes(c.raw(), 1);
  if (sqlite3_busy_timeout(c.raw(), kCatalogBusyTimeoutMs) != SQLITE_OK) return fail(c.errmsg());
  VM_CHECK(set_pragma(c, "foreign_keys", "ON"));
  VM_CHECK(c.exec(kCatalogSchema));
  VM_CHECK(migrate_added_columns(c));
  return c;
}

}  // namespace vm
