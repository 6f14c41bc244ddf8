// Thin RAII wrapper over the SQLite C API and the one shared catalog handle. Error texts
// are SQLite's own (sqlite3_errmsg); column reads are strict about storage types.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vm::db {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* conn) : stmt_(stmt), conn_(conn) {}
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), conn_(o.conn_), bind_rc_(o.bind_rc_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in the SQL text (?1, ?2 ...).
  Statement& bind(int index, int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind_null(index);
  }

  // True while a row is available, false when done.
  Result<bool> step();
  // Steps to completion (for statements without rows).
  Status run();
  Status reset();

  // Strict reads: the column's storage type must match (NULL only for the optional forms).
  // Failure text: "Invalid column type {Type} at index: {i}, name: {name}".
  Result<int64_t> get_i64(int col) const;
  Result<std::optional<int64_t>> get_opt_i64(int col) const;
  Result<double> get_f64(int col) const;  // INTEGER accepted
  Result<std::optional<double>> get_opt_f64(int col) const;
  Result<std::string> get_text(int col) const;
  Result<std::optional<std::string>> get_opt_text(int col) const;
  // Views into SQLite's buffer, valid until the next step, reset or read of the column.
  Result<std::string_view> get_text_view(int col) const;
  Result<std::optional<std::string_view>> get_opt_text_view(int col) const;
  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Unexpected<Error> type_error(int col) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* conn_ = nullptr;
  int bind_rc_ = SQLITE_OK;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* c) : conn_(c) {}
  Connection(Connection&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens with the given sqlite3_open_v2 flags; the path must hold no NUL byte.
  static Result<Connection> open(const std::string& path, int flags);

  Status exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(conn_); }
  int64_t changes() const { return sqlite3_changes64(conn_); }
  std::string errmsg() const { return sqlite3_errmsg(conn_); }
  sqlite3* raw() const { return conn_; }

 private:
  sqlite3* conn_ = nullptr;
};

// A transaction rolled back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& c, const char* kind = "BEGIN");
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

}  // namespace vm::db

namespace vm {

class Database;
template <class F>
decltype(auto) with_catalog(Database& db, F&& fn);
template <class F>
bool try_with_catalog(Database& db, F&& fn);

// The one connection to library.db behind a plain, non-reentrant mutex, locked per
// operation and never across a probe, an ffmpeg run, a network request or a co_await.
// The connection is reachable only through with_catalog, so no caller can skip the lock.
class Database {
 public:
  explicit Database(db::Connection c) : conn_(std::move(c)) {}

 private:
  template <class F>
  friend decltype(auto) with_catalog(Database& db, F&& fn);
  template <class F>
  friend bool try_with_catalog(Database& db, F&& fn);

  std::mutex mutex_;
  db::Connection conn_;
};
using DbHandle = std::shared_ptr<Database>;

// Runs `fn(connection)` with the catalog locked and returns what it returns. The lock
// is held for exactly the call: whatever may take long stays outside `fn`.
template <class F>
decltype(auto) with_catalog(Database& db, F&& fn) {
  std::lock_guard lock(db.mutex_);
  return std::forward<F>(fn)(db.conn_);
}
template <class F>
decltype(auto) with_catalog(const DbHandle& db, F&& fn) {
  return with_catalog(*db, std::forward<F>(fn));
}

// Runs `fn(connection)`, which returns nothing, only when the catalog is free at once;
// false when another holds it. For callers that must not wait (or deadlock) on the lock.
template <class F>
bool try_with_catalog(Database& db, F&& fn) {
  std::unique_lock lock(db.mutex_, std::try_to_lock);
  if (!lock) return false;
  std::forward<F>(fn)(db.conn_);
  return true;
}

}  // namespace vm
