/*
 * Exercises the SQLite wrapper against real database files: prepared statements and their cache,
 * transactions and locks between connections, and the connection pool. The fixture gives a test
 * one database path in a temporary directory, so connections from open() and pools built from
 * params() meet in the same file and really compete for its locks. Statement tests go through
 * prepare, bind, step or run, column reads and reset. Pool tests take a connection with get() and
 * give it back by destroying the PooledConnection. Results written by a helper thread are read
 * after it is joined.
 */
#include "store/sqlite.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  OpenParams params() const { return OpenParams{dir_ / "test.sqlite"}; }

  // Uses EXPECT_TRUE because the ASSERT_ macros return without a value and so cannot be used in a
  // function that returns a Connection.
  Connection open() {
    auto conn = Connection::open(params());
    EXPECT_TRUE(conn) << conn.error().message();
    return std::move(*conn);
  }

  // Counts the rows of the table, which a test has to name t. A failure is recorded here and also
  // yields -1, a number no count can be, so the caller's comparison fails too.
  static std::int64_t count_rows(Connection& conn) {
    auto st = conn.prepare("SELECT count(*) FROM t");
    if (!st) {
      ADD_FAILURE() << st.error().message();
      return -1;
    }
    auto step = st->step();
    if (!step || *step != Step::Row) {
      ADD_FAILURE() << "count gave no row";
      return -1;
    }
    return st->column_int64(0);
  }

  // Must stay above dir_: members are initialised in declaration order and dir_ is built from
  // tmp_.path().
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// ---- statements ----------------------------------------------------------------------------

// A kept statement comes back ready to run: a row left unread and the bindings of its last
// use are gone (a lingering step would hold the read snapshot and show old rows), and another
// connection gets statements of its own.
TEST_F(SqliteTest, AStatementCacheHandsOutStatementsResetOnTheirOwnConnection) {
  Connection conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)"));
  StatementCache cache;
  // The statement is left as it is after run(), with the name still bound, so the next get() of
  // the same SQL has something to clear. An ASSERT_ here leaves only the lambda, not the test.
  const auto insert = [&](Connection& c, const char* name) {
    auto st = cache.get(c, "INSERT INTO t(name) VALUES (?)");
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE((*st)->bind(1, std::string_view(name)));
    ASSERT_TRUE((*st)->run());
  };
  const auto first_names = [&](Connection& c) {
    auto st = cache.get(c, "SELECT name FROM t ORDER BY id");
    EXPECT_TRUE(st);
    std::vector<std::string> out;
    // Only the first row is read: the statement stays in the middle of its result.
    if (st && (*st)->step().value_or(Step::Done) == Step::Row) out.push_back((*st)->column_text(0));
    return out;
  };
  insert(conn, "a");
  EXPECT_EQ(first_names(conn), std::vector<std::string>{"a"});
  // This write comes after a SELECT that was abandoned on its first row, the state the later calls
  // of first_names must not inherit.
  insert(conn, "b");
  auto again = cache.get(conn, "INSERT INTO t(name) VALUES (?)");
  ASSERT_TRUE(again);
  // Unbound: the last use's value is not inserted again.
  ASSERT_TRUE((*again)->run());
  // Entries go by SQL text: the INSERT was asked for three times and the SELECT once, which makes
  // two.
  EXPECT_EQ(cache.size(), 2u);
  auto names = conn.prepare("SELECT count(*), count(name) FROM t");
  ASSERT_TRUE(names && names->step().value_or(Step::Done) == Step::Row);
  // count(*) sees the rows "a", "b" and the one from the unbound run, so 3; count(name) skips that
  // row's NULL, so 2. A binding left over from "b" would make both 3.
  EXPECT_EQ(names->column_int64(0), 3);
  EXPECT_EQ(names->column_int64(1), 2);

  // Without the reset this would be the second row.
  EXPECT_EQ(first_names(conn), std::vector<std::string>{"a"});

  // Declared after cache and therefore destroyed before it. The clear() at the end drops the
  // cached statement while this connection is still open.
  auto other = Connection::open(OpenParams{dir_ / "other.sqlite"});
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(other->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t(name) VALUES ('z')"));
  EXPECT_EQ(first_names(*other), std::vector<std::string>{"z"});
  // Using the cache with another connection dropped both statements of the first one; only the
  // SELECT prepared for this connection is left.
  EXPECT_EQ(cache.size(), 1u);
  // Cleared before the connections close.
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

// Binds text that would change the statement if it were pasted into the SQL, then checks that it
// is stored and found again unchanged.
TEST_F(SqliteTest, HostileTextIsBoundAsAValue) {
  Connection conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));
  // The string with the embedded NUL is given its length of 10 (3 + 1 + 6), since a plain literal
  // would end at the NUL. Another entry holds SQLite's own parameter spellings, which must not be
  // expanded inside a value.
  const std::vector<std::string> names = {
      "x'); DROP TABLE t;--",
      "'; DELETE FROM t; --",
      "\" OR 1=1 --",
      std::string("nul\0inside", 10),
      "?1 :name @x $y",
      "中文 ✓",
  };
  auto insert = conn.prepare("INSERT INTO t(name) VALUES (?)");
  ASSERT_TRUE(insert);
  for (const auto& name : names) {
    ASSERT_TRUE(insert->bind_text(1, name));
    ASSERT_TRUE(insert->run());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before the next bind.
    insert->reset();
  }
  EXPECT_EQ(count_rows(conn), static_cast<std::int64_t>(names.size()));

  auto find = conn.prepare("SELECT id, name FROM t WHERE name = ?1");
  ASSERT_TRUE(find);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(find->bind(1, names[i]));
    ASSERT_EQ(find->step().value(), Step::Row) << i;
    // An INTEGER PRIMARY KEY in an empty table is numbered from 1 in insertion order, so names[0]
    // has id 1. The names differ from each other, which is why the following step gives Done.
    EXPECT_EQ(find->column_int64(0), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(find->column_text(1), names[i]);
    EXPECT_EQ(find->step().value(), Step::Done);
    find->reset();
  }
}

// Sends each value through one statement and checks both the storage class SQLite reports and the
// value read back.
TEST_F(SqliteTest, BoundValuesKeepTheirTypes) {
  // bind fills parameter 1, type is the expected typeof() result in column 0, and check reads the
  // value from column 1.
  struct Case {
    const char* name;
    std::function<Result<void>(Statement&)> bind;
    const char* type;
    std::function<void(const Statement&)> check;
  };
  // The blob case captures this vector by reference, so it has to outlive cases.
  const std::vector<std::uint8_t> bytes = {0, 1, 255};
  // The empty text and blob cases matter because SQLite's bind calls take a null data pointer as
  // NULL, and an empty view may carry one; the result must still be text or blob. A bool comes
  // back as integer because SQLite has no boolean storage class.
  const std::vector<Case> cases = {
      {"largest int64", [](Statement& s) { return s.bind(1, INT64_MAX); }, "integer",
       [](const Statement& s) { EXPECT_EQ(s.column_int64(1), INT64_MAX); }},
      {"smallest int64", [](Statement& s) { return s.bind_int64(1, INT64_MIN); }, "integer",
       [](const Statement& s) { EXPECT_EQ(s.column_int64(1), INT64_MIN); }},
      {"bool", [](Statement& s) { return s.bind(1, true); }, "integer",
       [](const Statement& s) { EXPECT_EQ(s.column_int64(1), 1); }},
      {"double", [](Statement& s) { return s.bind(1, 2.5); }, "real",
       [](const Statement& s) { EXPECT_EQ(s.column_double(1), 2.5); }},
      {"empty text", [](Statement& s) { return s.bind_text(1, std::string_view()); }, "text",
       [](const Statement& s) { EXPECT_EQ(s.column_text(1), ""); }},
      {"empty blob", [](Statement& s) { return s.bind_blob(1, {}); }, "blob",
       [](const Statement& s) { EXPECT_TRUE(s.column_blob(1).empty()); }},
      {"blob", [&](Statement& s) { return s.bind(1, bytes); }, "blob",
       [&](const Statement& s) { EXPECT_EQ(s.column_blob(1), bytes); }},
      {"null", [](Statement& s) { return s.bind(1, std::nullopt); }, "null",
       [](const Statement& s) { EXPECT_TRUE(s.column_is_null(1)); }},
      {"empty optional", [](Statement& s) { return s.bind(1, std::optional<std::int64_t>()); },
       "null", [](const Statement& s) { EXPECT_TRUE(s.column_is_null(1)); }},
      {"optional text", [](Statement& s) { return s.bind(1, std::optional<std::string>("v")); },
       "text", [](const Statement& s) { EXPECT_EQ(s.column_text(1), "v"); }},
  };
  Connection conn = open();
  // ?1 appears twice, so one bind feeds both columns. No table is involved, so no column affinity
  // can convert the value before typeof() sees it.
  auto st = conn.prepare("SELECT typeof(?1), ?1");
  ASSERT_TRUE(st);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.bind(*st));
    ASSERT_EQ(st->step().value(), Step::Row);
    EXPECT_EQ(st->column_text(0), c.type);
    c.check(*st);
    st->reset();
  }
}

TEST_F(SqliteTest, ResetClearsBindingsAndBindAllFillsInOrder) {
  Connection conn = open();
  // exec takes several statements at once, and text after the last one that is only a comment is
  // not an error.
  ASSERT_TRUE(conn.exec("CREATE TABLE t(a INTEGER, b TEXT NOT NULL, c REAL, d BLOB);"
                        "-- a comment after the last statement\n"));
  // The closing semicolon does not count as a second statement for prepare.
  auto insert = conn.prepare("INSERT INTO t VALUES (?, ?, ?, ?);");
  ASSERT_TRUE(insert);
  // Arguments go to parameters 1 to 4 in order: a = 7, b = "seven", c = 7.5, d = NULL.
  ASSERT_TRUE(insert->bind_all(7, std::string("seven"), 7.5, std::nullopt));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(conn.changes(), 1);
  EXPECT_EQ(conn.last_insert_rowid(), 1);
  insert->reset();
  // With the bindings cleared, all four parameters are NULL. Only b forbids that, so the
  // constraint error on b proves that "seven" is gone.
  auto again = insert->run();
  ASSERT_FALSE(again) << "the text from the first run must not stay bound";
  EXPECT_EQ(again.error().kind(), ErrorKind::SqliteError);
  EXPECT_EQ(again.error().text(), "NOT NULL constraint failed: t.b");

  auto read = conn.prepare("SELECT a, b, c, d FROM t");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->step().value(), Step::Row);
  EXPECT_EQ(read->column_count(), 4);
  EXPECT_EQ(read->column_int64(0), 7);
  EXPECT_EQ(read->column_text(1), "seven");
  EXPECT_EQ(read->column_double(2), 7.5);
  EXPECT_EQ(read->column_type(3), SQLITE_NULL);
  // Just one row exists, so the rejected second run stored nothing.
  EXPECT_EQ(read->step().value(), Step::Done);
}

// Each failure must arrive as a SqliteError whose text() is the bare message, whether it comes
// from exec, prepare or bind.
TEST_F(SqliteTest, FailuresCarrySqlitesMessage) {
  Connection conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1);"));
  struct Case {
    const char* name;
    std::function<Result<void>()> run;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"syntax", [&] { return conn.exec("SELEC 1"); }, "near \"SELEC\": syntax error"},
      {"missing table",
       [&]() -> Result<void> {
         auto st = conn.prepare("SELECT * FROM nope");
         if (!st) return fail(st.error());
         return {};
       },
       "no such table: nope"},
      {"unique", [&] { return conn.exec("INSERT INTO t VALUES (1)"); },
       "UNIQUE constraint failed: t.id"},
      {"bind index",
       [&]() -> Result<void> {
         auto st = conn.prepare("SELECT ?");
         if (!st) return fail(st.error());
         // The statement has a single parameter, so index 2 is out of range. SQLite's wording says
         // "column" for parameters as well.
         return st->bind_int64(2, 1);
       },
       "column index out of range"},
      {"two statements",
       [&]() -> Result<void> {
         // SQLite's own prepare compiles just the first statement and hands back the rest of the
         // text; the wrapper has to turn that remainder into an error.
         auto st = conn.prepare("SELECT 1; SELECT 2");
         if (!st) return fail(st.error());
         return {};
       },
       "more than one SQL statement given to prepare"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::SqliteError);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // The connection still works after the failures, and the rejected duplicate left the table at
  // its one original row.
  EXPECT_EQ(count_rows(conn), 1);

  // SQLite can create a missing database file but not the missing directories above it.
  auto missing = Connection::open(OpenParams{dir_ / "no" / "such" / "dir.sqlite"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::SqliteError);
  EXPECT_TRUE(missing.error().text().starts_with("unable to open database file"))
      << missing.error().text();
}

// ---- transactions and locking --------------------------------------------------------------

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Connection conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE t(x)"));
  {
    // Leaves the scope with neither commit() nor rollback(), so its destructor has to undo the
    // insert.
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(conn.in_transaction());
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(count_rows(conn), 0);
  {
    auto tx = Transaction::begin(conn, TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit()) << "a finished transaction cannot be committed again";
  }
  EXPECT_EQ(count_rows(conn), 1);
  {
    // After an explicit rollback the row 3 is gone, and the count stays at the 1 left by the
    // committed block.
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(count_rows(conn), 1);
}

TEST_F(SqliteTest, BusyWriteIsReportedOrWaitedForNeverDropped) {
  Connection holder = open();
  ASSERT_TRUE(holder.exec("CREATE TABLE t(x)"));
  Connection other = open();
  // With no busy timeout a lock conflict is returned at once instead of being retried.
  ASSERT_TRUE(other.set_busy_timeout(0ms));

  // Immediate mode takes the write lock at BEGIN, so the other connections are shut out from here
  // until the commit.
  auto tx = Transaction::begin(holder, TransactionMode::Immediate);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(holder.exec("INSERT INTO t VALUES ('holder')"));
  // A deferred transaction takes no lock at its start; an immediate one needs the write lock.
  EXPECT_TRUE(Transaction::begin(other));
  auto blocked_begin = Transaction::begin(other, TransactionMode::Immediate);
  ASSERT_FALSE(blocked_begin);
  EXPECT_EQ(blocked_begin.error().text(), "database is locked");
  auto blocked = other.exec("INSERT INTO t VALUES ('other')");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::SqliteError);
  EXPECT_EQ(blocked.error().text(), "database is locked");

  // With busy timeouts the write waits for the lock and then goes through (the holder's
  // commit in turn waits while the waiter briefly holds its read lock).
  ASSERT_TRUE(holder.set_busy_timeout(60s));
  Connection waiter = open();
  ASSERT_TRUE(waiter.set_busy_timeout(60s));
  // Keeps the commit from running before the thread has started. It does not prove that the insert
  // is already waiting, and the expected outcome is the same either way.
  std::atomic<bool> started{false};
  Result<void> waited;
  std::thread t([&] {
    started = true;
    waited = waiter.exec("INSERT INTO t VALUES ('waiter')");
  });
  while (!started) std::this_thread::yield();
  // Checked only after the join: a failing ASSERT_ returns from the test, and destroying a thread
  // that is still joinable ends the process.
  auto committed = tx->commit();
  t.join();
  ASSERT_TRUE(committed) << committed.error().message();
  ASSERT_TRUE(waited) << waited.error().message();
  // The rows are 'holder' and 'waiter'; the insert reported as locked left nothing behind.
  EXPECT_EQ(count_rows(holder), 2);
}

// ---- pool ----------------------------------------------------------------------------------

TEST_F(SqliteTest, PoolLendsAtMostMaxAndAWaiterGetsTheReturnedConnection) {
  // min_idle is left unset, and the pool then opens max_size connections up front, as the first
  // two checks show.
  PoolOptions options;
  options.max_size = 2;
  options.connection_timeout = 60s;
  auto pool = Pool::create(params(), options).value();
  EXPECT_EQ(pool->state().connections, 2u);
  EXPECT_EQ(pool->state().idle, 2u);

  // Held in optionals so that reset() can give a connection back at a chosen moment.
  std::optional<PooledConnection> a(pool->get().value());
  std::optional<PooledConnection> b(pool->get().value());
  EXPECT_EQ(pool->state().idle, 0u);
  // The raw handle serves as the identity of the connection, to tell a reused one from a newly
  // opened one.
  sqlite3* returned = (*b)->handle();
  sqlite3* got = nullptr;
  std::thread waiter([&] {
    auto c = pool->get();
    ASSERT_TRUE(c) << c.error().message();
    got = (*c)->handle();
  });
  // It does not matter whether the waiter is already blocked in get() or arrives later: a stays
  // lent, so this connection is the only one it can receive.
  b.reset();
  waiter.join();
  EXPECT_EQ(got, returned);
  EXPECT_EQ(pool->state().connections, 2u) << "no third connection is opened";
}

TEST_F(SqliteTest, PoolGetTimesOutWhileAllAreLent) {
  PoolOptions options;
  options.max_size = 1;
  options.connection_timeout = 20ms;
  auto pool = Pool::create(params(), options).value();
  std::optional<PooledConnection> held(pool->get().value());
  auto r = pool->get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ConnectionPoolError);
  // No connection attempt failed here, so the text has no cause appended, unlike the creation
  // failure tested further down.
  EXPECT_EQ(r.error().text(), "timed out waiting for connection");
  held.reset();
  // The get that timed out must not have used up the slot: the returned connection can still be
  // lent.
  EXPECT_TRUE(pool->get());
}

TEST_F(SqliteTest, PoolReplacesAConnectionThatFailsTheCheck) {
  std::atomic<int> opened{0};
  PoolOptions options;
  options.max_size = 1;
  options.connection_timeout = 60s;
  // Runs for each connection the pool opens. A TEMP table is visible only to the connection that
  // made it, so it marks that connection as healthy for the check below.
  options.customizer = [&](Connection& c) {
    ++opened;
    return c.exec("CREATE TEMP TABLE alive(x)");
  };
  options.check = [](Connection& c) { return c.exec("SELECT count(*) FROM temp.alive"); };
  auto pool = Pool::create(params(), options).value();
  {
    auto c = pool->get().value();
    // Breaks the marker, so the check fails before the next get() is served.
    ASSERT_TRUE(c->exec("DROP TABLE temp.alive"));
  }
  auto c = pool->get();
  ASSERT_TRUE(c) << c.error().message();
  // One open at creation and one for the replacement.
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE((*c)->exec("SELECT * FROM temp.alive")) << "the new connection went through the customizer";
  EXPECT_EQ(pool->state().connections, 1u);
}

TEST_F(SqliteTest, PoolCreationFailsWithTheCustomizersErrorAfterItsTimeout) {
  std::atomic<int> calls{0};
  PoolOptions options;
  options.max_size = 3;
  // A zero timeout leaves room for a single attempt, so the customizer runs once although three
  // connections are wanted.
  options.connection_timeout = 0ms;
  options.customizer = [&](Connection&) -> Result<void> {
    ++calls;
    return fail(ErrorKind::SqliteError, "boom");
  };
  auto r = Pool::create(params(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ConnectionPoolError);
  // The pool's own message is followed by the last error in its full form, with the kind in front
  // of "boom".
  EXPECT_EQ(r.error().text(), "timed out waiting for connection: sqlite error boom");
  EXPECT_EQ(calls, 1);
}

TEST_F(SqliteTest, PoolCreationRetriesAFailedOpen) {
  std::atomic<int> calls{0};
  PoolOptions options;
  options.max_size = 2;
  options.connection_timeout = 60s;
  options.customizer = [&](Connection&) -> Result<void> {
    // Calls 1 and 2 fail, calls 3 and 4 succeed, which gives the two wanted connections after four
    // calls.
    if (++calls <= 2) return fail(ErrorKind::SqliteError, "not yet");
    return {};
  };
  auto r = Pool::create(params(), options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ((*r)->state().idle, 2u);
}

TEST_F(SqliteTest, PoolWithMinIdleGrowsOnDemandUpToMax) {
  PoolOptions options;
  options.max_size = 3;
  // Only one connection is opened at creation; the rest are opened when a get() finds none idle.
  options.min_idle = 1;
  options.connection_timeout = 20ms;
  auto pool = Pool::create(params(), options).value();
  EXPECT_EQ(pool->state().connections, 1u);
  std::vector<PooledConnection> lent;
  for (int i = 0; i < 3; ++i) lent.push_back(pool->get().value());
  EXPECT_EQ(pool->state().connections, 3u);
  // All three are lent and max_size is reached, so this get() runs into the 20ms timeout.
  EXPECT_FALSE(pool->get());
  lent.clear();
  EXPECT_EQ(pool->state().idle, 3u);
}

// A pool of size zero could never lend anything, and a min_idle of 3 can never be met with a
// max_size of 2.
TEST_F(SqliteTest, PoolRejectsImpossibleSizes) {
  struct Case {
    std::size_t max_size;
    std::optional<std::size_t> min_idle;
  };
  for (const Case& c : {Case{0, std::nullopt}, Case{2, 3}}) {
    PoolOptions options;
    options.max_size = c.max_size;
    options.min_idle = c.min_idle;
    auto r = Pool::create(params(), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::ConnectionPoolError);
  }
}

TEST_F(SqliteTest, PoolRollsBackAConnectionReturnedInsideATransaction) {
  PoolOptions options;
  options.max_size = 1;
  auto pool = Pool::create(params(), options).value();
  {
    auto c = pool->get().value();
    // The table is created before BEGIN and so is already committed. The rollback removes just the
    // row, and count_rows can still query t.
    ASSERT_TRUE(c->exec("CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto c = pool->get().value();
  EXPECT_FALSE(c->in_transaction());
  EXPECT_EQ(count_rows(*c), 0);
}

TEST_F(SqliteTest, LentConnectionOutlivesTheLastPoolHandle) {
  PoolOptions options;
  options.max_size = 1;
  auto pool = Pool::create(params(), options).value();
  auto c = pool->get().value();
  // Drops the test's only handle to the pool while a connection is lent; that connection must stay
  // usable, also after being moved to another PooledConnection.
  pool.reset();
  EXPECT_TRUE(c->exec("CREATE TABLE t(x)"));
  PooledConnection moved = std::move(c);
  EXPECT_TRUE(moved->exec("INSERT INTO t VALUES (1)"));
}

TEST_F(SqliteTest, PoolUnderManyThreadsNeverLendsMoreThanMax) {
  constexpr std::size_t kMax = 3;
  PoolOptions options;
  options.max_size = kMax;
  options.connection_timeout = 60s;
  // Up to three connections write to the same file at once. Without the wait an insert could fail
  // with a locked database and be counted as a failure.
  options.customizer = [](Connection& c) { return c.set_busy_timeout(60s); };
  auto pool = Pool::create(params(), options).value();
  // The temporary PooledConnection ends with this statement, so the connection is back before the
  // threads start.
  ASSERT_TRUE(pool->get().value()->exec("CREATE TABLE t(x)"));

  std::atomic<int> in_use{0};
  std::atomic<int> most{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto c = pool->get();
        if (!c) {
          ++failures;
          continue;
        }
        const int now = ++in_use;
        int seen = most.load();
        // Raises most to now unless another thread has recorded as much. A failed exchange reloads
        // seen: with now = 3 and seen = 1, finding 2 there leads to another try, finding 3 ends
        // the loop.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (!(*c)->exec("INSERT INTO t VALUES (1)")) ++failures;
        // Counted down while c is still held, so in_use never exceeds the number of connections
        // really lent. The other order could show 4 with a correct pool.
        --in_use;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most.load(), static_cast<int>(kMax));
  EXPECT_EQ(pool->state().connections, kMax);
  auto c = pool->get().value();
  // Eight threads with 25 inserts each must leave 200 rows, so no write was lost.
  EXPECT_EQ(count_rows(*c), 8 * 25);
}

}  // namespace
}  // namespace qv::sqlite
