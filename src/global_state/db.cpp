/*
 * Wraps SQLite handles so that statements, connections and transactions release themselves. A
 * Connection prepares a Statement, whose binds record their first failure for step() to report, so
 * binds can be chained without checks. After step() returns true, the getters check a column's
 * storage type before reading it, because SQLite would otherwise convert the value silently. A
 * Transaction borrows its Connection and rolls back on destruction unless commit() was called.
 */
#include "global_state/db.h"

#include <cstring>

namespace vm::db {

namespace {

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this check, assigning a statement to itself would finalize the handle and then keep
  // it.
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    conn_ = o.conn_;
    bind_rc_ = o.bind_rc_;
    // Ownership has moved; a handle left here would be finalized a second time by the source's
    // destructor.
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  // Keeps the first error only, so a later bind that succeeds or fails differently can't hide it.
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may point at a
  // temporary.
  int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  // Looks the text up from the saved code, since the connection's own message may have been
  // replaced by later calls. The statement isn't run with a parameter missing.
  if (bind_rc_ != SQLITE_OK) return fail(std::string(sqlite3_errstr(bind_rc_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(std::string(sqlite3_errmsg(conn_)));
}

// Rows are stepped over and dropped; the first failing step ends the loop with its error.
Status Statement::run() {
  for (;;) {
    VM_TRY(bool row, step());
    if (!row) return {};
  }
}

// sqlite3_reset alone keeps the old bindings, so they are cleared separately, and bind_rc_ too, or
// one failed bind would block every later step. The code sqlite3_reset returns only repeats the
// last step's failure, which step() has already reported.
Status Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
  return {};
}

Unexpected<Error> Statement::type_error(int col) const {
  // SQLite can return null for the name, which std::string can't take, hence the empty fallback
  // below.
  const char* name = sqlite3_column_name(stmt_, col);
  return fail(std::string("Invalid column type ") + type_name(sqlite3_column_type(stmt_, col)) +
              " at index: " + std::to_string(col) + ", name: " + (name ? name : ""));
}

Result<int64_t> Statement::get_i64(int col) const {
  // Must come before the read: sqlite3_column_int64 would turn the text 'abc' into 0 without an
  // error.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return type_error(col);
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<int64_t>> Statement::get_opt_i64(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<int64_t>{};
  if (t != SQLITE_INTEGER) return type_error(col);
  return std::optional<int64_t>{sqlite3_column_int64(stmt_, col)};
}

Result<double> Statement::get_f64(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  // An integer is let through because a whole number may be stored as one: 5 reads as 5.0.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return type_error(col);
  return sqlite3_column_double(stmt_, col);
}

Result<std::optional<double>> Statement::get_opt_f64(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<double>{};
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return type_error(col);
  return std::optional<double>{sqlite3_column_double(stmt_, col)};
}

Result<std::string> Statement::get_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return type_error(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The length comes from SQLite rather than a terminator, so text with an embedded NUL is kept
  // whole. It is asked for after the text pointer, the order SQLite recommends.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<std::string>> Statement::get_opt_text(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::string>{};
  if (t != SQLITE_TEXT) return type_error(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::optional<std::string>{std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))};
}

Result<std::string_view> Statement::get_text_view(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return type_error(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<std::string_view>> Statement::get_opt_text_view(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::string_view>{};
  if (t != SQLITE_TEXT) return type_error(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::optional<std::string_view>{std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))};
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // close_v2 puts off the real close while statements are still unfinalized, where plain
    // sqlite3_close would refuse with SQLITE_BUSY.
    if (conn_) sqlite3_close_v2(conn_);
    conn_ = o.conn_;
    o.conn_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (conn_) sqlite3_close_v2(conn_);
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  // c_str() would end at the NUL, and SQLite would open a different, shorter path.
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  sqlite3* c = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &c, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which must be closed. The message is copied
    // first because it belongs to that handle; c is null only when SQLite couldn't allocate one.
    std::string msg = c ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
    if (c) sqlite3_close_v2(c);
    return fail(std::move(msg));
  }
  return Connection(c);
}

Status Connection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // Copied before sqlite3_free releases the buffer; freeing null does nothing.
    std::string msg = err ? err : sqlite3_errmsg(conn_);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // The length is passed, so sql needs no terminator. Only its first statement is compiled, and
  // with a null tail pointer the rest goes unreported.
  int rc = sqlite3_prepare_v2(conn_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return fail(std::string(sqlite3_errmsg(conn_)));
  return Statement(s, conn_);
}

// kind is the whole SQL statement, such as "BEGIN IMMEDIATE". The result keeps a pointer to c, so
// c must outlive it and must not be moved meanwhile.
Result<Transaction> Transaction::begin(Connection& c, const char* kind) {
  VM_CHECK(c.exec(kind));
  return Transaction(&c);
}

Transaction::~Transaction() {
  if (conn_) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Connection* c = conn_;
  // Cleared before the COMMIT so the destructor won't roll back as well. This also means commit()
  // may be called once at most.
  conn_ = nullptr;
  auto r = c->exec("COMMIT");
  // A COMMIT that fails, for example with SQLITE_BUSY, can leave the transaction open; this ends
  // it, and the caller still gets the COMMIT's error.
  if (!r) (void)c->exec("ROLLBACK");
  return r;
}

}  // namespace vm::db
