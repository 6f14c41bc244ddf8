/*
 * Runs the place and settings commands with SQL prepared directly on the shared connection. A
 * handler decodes its inputs first, then does its database work in a lambda called on the spot,
 * whose lock_guard gives the catalog mutex back as the lambda returns. Only after that does
 * db_text turn an error into a Rejection. The list of places is the one answer whose JSON is built
 * while stepping through rows, hence under the lock.
 */
#include <mutex>

#include "commands/handlers.h"
#include "core/json_writer.h"
#include "global_state/db.h"

namespace vm::commands::handlers {

// Places and settings hold their SQL here; each statement runs on its own, under one
// hold of the catalog lock, released before the answer is written.

namespace {

constexpr const char* kNull = "null";

template <class T>
Decoded<T> db_text(Result<T> r) {
  if (!r) return fail(Rejection::text(r.error().outer()));
  return std::move(r).value();
}
// Gives VM_TRY a value to bind, since a successful Status has none.
Decoded<bool> db_text(Status s) {
  if (!s) return fail(Rejection::text(s.error().outer()));
  return true;
}

// Adding a known path again keeps its row and id but overwrites the name with whatever this call
// passed, a missing one included. ON CONFLICT(path) relies on a unique constraint on that column.
// The caller must hold the catalog lock across both statements.
Result<int64_t> store_place(db::Connection& conn, const std::string& path, const std::optional<std::string>& name) {
  VM_TRY(auto insert, conn.prepare("INSERT INTO place (path, name) VALUES (?1, ?2) "
                                   "ON CONFLICT(path) DO UPDATE SET name = excluded.name"));
  insert.bind(1, path).bind(2, name);
  VM_CHECK(insert.run());
  // Looked up by path because an upsert that ends as an update inserts no row whose new id could
  // be asked for.
  VM_TRY(auto select, conn.prepare("SELECT id FROM place WHERE path = ?1"));
  select.bind(1, path);
  VM_TRY(bool row, select.step());
  if (!row) return fail("Query returned no rows");
  return select.get_i64(0);
}

// An empty table gives an empty array. If a step or a column read fails midway, the partly written
// text is discarded and only the error is returned.
Result<std::string> places_json(db::Connection& conn) {
  VM_TRY(auto stmt, conn.prepare("SELECT id, path, name FROM place ORDER BY id"));
  json::Writer w(256);
  w.begin_array();
  for (;;) {
    VM_TRY(bool row, stmt.step());
    if (!row) break;
    VM_TRY(int64_t id, stmt.get_i64(0));
    VM_TRY(std::string path, stmt.get_text(1));
    VM_TRY(std::optional<std::string> name, stmt.get_opt_text(2));
    w.begin_object().member("id", id).member("path", path).member("name", name).end_object();
  }
  w.end_array();
  return w.take();
}

// Keeps three outcomes apart: a database error, no row for the key (an empty optional) and a
// stored value, which may be an empty text.
Result<std::optional<std::string>> config_value(db::Connection& conn, const std::string& key) {
  VM_TRY(auto stmt, conn.prepare("SELECT value FROM config WHERE key = ?1"));
  stmt.bind(1, key);
  VM_TRY(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  VM_TRY(std::string value, stmt.get_text(0));
  return std::optional<std::string>(std::move(value));
}

Status store_config(db::Connection& conn, const std::string& key, const std::string& value) {
  VM_TRY(auto stmt, conn.prepare("INSERT INTO config (key, value) VALUES (?1, ?2) "
                                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  stmt.bind(1, key).bind(2, value);
  return stmt.run();
}

}  // namespace

Outcome add_place(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(std::string path, in.text("path"));
  VM_TRY(std::optional<std::string> name, in.optional_text("name"));
  // The guard lives only inside the lambda, so the mutex is free again before the result is
  // translated. Both statements of store_place share this one hold, so no other holder of the lock
  // can change the row between them.
  Result<int64_t> id = [&] {
    std::lock_guard lock(db->mutex);
    return store_place(db->conn, path, name);
  }();
  VM_TRY(int64_t place_id, db_text(std::move(id)));
  return std::to_string(place_id);
}

// Deleting an id that matches no row is not an SQL error, so removing a place twice answers null
// both times.
Outcome remove_place(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(int64_t id, in.integer("id"));
  // The return type is spelled out because otherwise VM_TRY's early return and stmt.run() would
  // have to deduce to the same type.
  Status done = [&]() -> Status {
    std::lock_guard lock(db->mutex);
    VM_TRY(auto stmt, db->conn.prepare("DELETE FROM place WHERE id = ?1"));
    stmt.bind(1, id);
    return stmt.run();
  }();
  VM_TRY([[maybe_unused]] bool ok, db_text(std::move(done)));
  return std::string(kNull);
}

Outcome list_places(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  Result<std::string> rows = [&] {
    std::lock_guard lock(db->mutex);
    return places_json(db->conn);
  }();
  return db_text(std::move(rows));
}

Outcome get_config(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(std::string key, in.text("key"));
  Result<std::optional<std::string>> value = [&] {
    std::lock_guard lock(db->mutex);
    return config_value(db->conn, key);
  }();
  VM_TRY(std::optional<std::string> text, db_text(std::move(value)));
  // An unset key answers null, a stored empty text answers a quoted empty string.
  return text ? json::quote(*text) : std::string(kNull);
}

// Values are kept as text, and setting a key again replaces the old one. Storing the text 12 makes
// get_config answer the JSON string "12", not a number.
Outcome set_config(CallInput& in) {
  VM_TRY(DbHandle db, in.db());
  VM_TRY(std::string key, in.text("key"));
  VM_TRY(std::string value, in.text("value"));
  Status done = [&] {
    std::lock_guard lock(db->mutex);
    return store_config(db->conn, key, value);
  }();
  VM_TRY([[maybe_unused]] bool ok, db_text(std::move(done)));
  return std::string(kNull);
}

}  // namespace vm::commands::handlers
