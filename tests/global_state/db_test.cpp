/*
 * Runs the SQLite wrapper against a real database file: strict column reads, bound values, error
 * texts and transactions. The fixture opens a new file in a temp directory for each test and
 * creates the one-column table t. A statement is prepared, bound, stepped and then read, in that
 * order. Failures come back as results, and the tests compare their chain() with the exact
 * message.
 */
#include "global_state/db.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace vm::db {
namespace {

class DbTest : public testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(test::make_temp_dir() + "/t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c.ok()) << c.error().chain();
    conn = std::move(*c);
    // v has no declared type, so SQLite converts nothing: '5' stays Text and 5.0 stays Real. An
    // INTEGER column would turn both into the integer 5 and leave the strict reads nothing to
    // refuse.
    ASSERT_TRUE(conn.exec("CREATE TABLE t (v)").ok());
  }
  // One row holding `literal`, read back through `read`; the error text, or "" on success.
  std::string read_one(const std::string& literal, const std::function<std::string(Statement&)>& read) {
    // The literal is pasted into the SQL, so cases pick the stored type with SQLite's own syntax,
    // such as x'00' for a blob. The DELETE leaves exactly one row to select.
    EXPECT_TRUE(conn.exec("DELETE FROM t; INSERT INTO t (v) VALUES (" + literal + ")").ok());
    auto st = conn.prepare("SELECT v FROM t");
    EXPECT_TRUE(st.ok());
    // Columns hold values only once step() has answered true, so this comes before the read.
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row);
    return read(*st);
  }
  // Gets its open connection in SetUp; a fatal failure there keeps the test body from running.
  Connection conn;
};

// Drops the value and keeps the error text, so readers with different result types fit one
// signature.
template <class R>
std::string outcome(const R& r) {
  return r.ok() ? "" : r.error().chain();
}

TEST_F(DbTest, StrictColumnReads) {
  using Read = std::function<std::string(Statement&)>;
  const Read i64 = [](Statement& s) { return outcome(s.get_i64(0)); };
  const Read opt_i64 = [](Statement& s) { return outcome(s.get_opt_i64(0)); };
  const Read f64 = [](Statement& s) { return outcome(s.get_f64(0)); };
  const Read opt_f64 = [](Statement& s) { return outcome(s.get_opt_f64(0)); };
  const Read text = [](Statement& s) { return outcome(s.get_text(0)); };
  const Read opt_text = [](Statement& s) { return outcome(s.get_opt_text(0)); };
  struct Case {
    const char* literal;
    const Read* read;
    const char* reader;
    std::string error;
  };
  // The plain readers refuse NULL and the opt ones take it. Otherwise the stored type must match,
  // with one widening: get_f64 accepts the integer 7. The other way is refused, even for the whole
  // number 5.0.
  const Case cases[] = {
      {"5", &i64, "i64", ""},
      {"5.0", &i64, "i64", "Invalid column type Real at index: 0, name: v"},
      {"'5'", &i64, "i64", "Invalid column type Text at index: 0, name: v"},
      {"NULL", &i64, "i64", "Invalid column type Null at index: 0, name: v"},
      {"NULL", &opt_i64, "opt_i64", ""},
      {"x'00'", &opt_i64, "opt_i64", "Invalid column type Blob at index: 0, name: v"},
      {"2.5", &f64, "f64", ""},
      {"7", &f64, "f64", ""},
      {"'2.5'", &f64, "f64", "Invalid column type Text at index: 0, name: v"},
      {"NULL", &f64, "f64", "Invalid column type Null at index: 0, name: v"},
      {"NULL", &opt_f64, "opt_f64", ""},
      {"'a'", &text, "text", ""},
      {"1", &text, "text", "Invalid column type Integer at index: 0, name: v"},
      {"NULL", &opt_text, "opt_text", ""},
      {"1.5", &opt_text, "opt_text", "Invalid column type Real at index: 0, name: v"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_one(c.literal, *c.read), c.error) << c.reader << " of " << c.literal;
}

TEST_F(DbTest, ValuesRoundTripThroughBinds) {
  auto ins = conn.prepare("INSERT INTO t (v) VALUES (?1), (?2), (?3), (?4)");
  ASSERT_TRUE(ins.ok());
  std::optional<std::string> none;
  // Parameters count from 1, columns from 0. The length 3 keeps the NUL inside the string, where a
  // bare literal would end at a. The empty optional becomes NULL.
  ins->bind(1, int64_t{-9}).bind(2, 0.5).bind(3, std::string("a\0b", 3)).bind(4, none);
  ASSERT_TRUE(ins->run().ok());
  // The rowids follow the order of insertion, so the rows come back in bind order.
  auto st = conn.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_i64(0), -9);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_f64(0), 0.5);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_text(0), std::string("a\0b", 3)) << "texts keep embedded NULs";
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_opt_text(0), std::nullopt);
  // Past the fourth row step() answers false, which is the end of the rows and not an error.
  EXPECT_FALSE(*st->step());
}

TEST_F(DbTest, ErrorsCarrySqliteTexts) {
  auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), "near \"SELEC\": syntax error");

  // A bind error surfaces at the step, also after the statement was moved.
  auto st = conn.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(st.ok());
  // The statement has the single parameter ?1, so index 2 is out of range. Were the error lost in
  // the move, run() would insert NULL for the unbound parameter and succeed.
  st->bind(2, int64_t{1});
  Statement moved = std::move(*st);
  auto r = moved.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "column index out of range");

  ASSERT_TRUE(conn.exec("CREATE TABLE u (k INTEGER PRIMARY KEY, n TEXT NOT NULL)").ok());
  // The constraint is checked on execution, so prepare succeeds and run() fails.
  auto ins = conn.prepare("INSERT INTO u (k, n) VALUES (1, NULL)");
  ASSERT_TRUE(ins.ok());
  auto r2 = ins->run();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().chain(), "NOT NULL constraint failed: u.n");

  // A C string ends at the NUL, so SQLite would see the path as just "a"; the open is refused
  // instead.
  auto open = Connection::open(std::string("a\0b", 3), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().chain(), "path contains a NUL byte");
  auto missing = Connection::open(test::make_temp_dir() + "/no/such/dir/x.db", SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(), "unable to open database file");
}

TEST_F(DbTest, TransactionRollsBackUnlessCommitted) {
  // Counts on the same connection, so it also sees rows of a transaction that is still open.
  auto count = [&] {
    auto st = conn.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(st.ok() && *st->step());
    return *st->get_i64(0);
  };
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn.exec("INSERT INTO t (v) VALUES (1)").ok());
    EXPECT_EQ(count(), 1);
  }
  EXPECT_EQ(count(), 0) << "dropped without commit";
  {
    auto tx = Transaction::begin(conn, "BEGIN IMMEDIATE");
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn.exec("INSERT INTO t (v) VALUES (2)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // The committed transaction has also gone out of scope here, and its end must not undo the row.
  EXPECT_EQ(count(), 1);
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx.ok());
    // SQLite does not nest BEGIN, so the second begin fails while the first transaction is still
    // open.
    auto nested = Transaction::begin(conn);
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().chain(), "cannot start a transaction within a transaction");
  }
}

}  // namespace
}  // namespace vm::db
