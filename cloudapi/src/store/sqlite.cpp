/*
 * Owns SQLite handles for statements and connections, turns result codes into AppError, and shares
 * connections through a pool with an upper size. A caller takes a PooledConnection from the pool,
 * may open a Transaction on it, and runs SQL through exec or prepared statements; destroying the
 * PooledConnection hands the connection back. Moves leave the source empty, so one object closes
 * or returns a given handle. The pool's idle list and total count are shared between threads under
 * its mutex, while statements, transactions and the statement cache take no lock of their own.
 * Statements must be used with the connection that prepared them.
 */
#include "store/sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace qv::sqlite {

namespace {

// Pause between failed opens while a pool is created or a caller waits.
constexpr std::chrono::milliseconds kOpenRetryPause{200};

// SQLite's message for a failure: the connection's own message when it belongs to rc,
// otherwise the generic text of the code.
AppError error_of(sqlite3* db, int rc) {
  // Both codes are compared because rc may be primary or extended: with extended codes off, a busy
  // snapshot returns 5 while the extended code reads 517. A mismatch means the stored message
  // belongs to another call.
  if (db != nullptr && (sqlite3_extended_errcode(db) == rc || sqlite3_errcode(db) == rc)) {
    return AppError(ErrorKind::SqliteError, sqlite3_errmsg(db));
  }
  return AppError(ErrorKind::SqliteError, sqlite3_errstr(rc));
}

// Without a last error the pool was merely full for the whole wait; otherwise the reason of the
// latest failed open or check follows the colon.
AppError timed_out(const std::optional<AppError>& last) {
  std::string text = "timed out waiting for connection";
  if (last) text += ": " + last->message();
  return AppError(ErrorKind::ConnectionPoolError, std::move(text));
}

// True for an empty rest. A comment is not a separator, so prepare accepts "SELECT 1; " but
// rejects "SELECT 1; -- x".
bool only_separators(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  });
}

}  // namespace

// ---- Statement -----------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalize the statement and then keep the dead handle.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(error_of(sqlite3_db_handle(stmt_), rc));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // A null data pointer would bind NULL; an empty text must stay an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // before the statement is stepped.
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // An empty span may have a null pointer, which bind_blob would store as NULL; a zero-length
  // zeroblob stays a blob.
  if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<Step> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return fail(error_of(sqlite3_db_handle(stmt_), rc));
}

// Result rows are stepped over and discarded, so a statement that answers with rows still runs to
// its end. The statement is not reset here; that must happen before new values are bound.
Result<void> Statement::run() {
  for (;;) {
    auto s = step();
    if (!s) return fail(s.error());
    if (*s == Step::Done) return {};
  }
}

// sqlite3_reset repeats the error of the last step, which step() has already returned, so its
// result is ignored. Resetting alone keeps the bound values; clearing them makes a parameter that
// is not bound again NULL instead of a leftover.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Column indexes start at 0, whereas bind indexes start at 1. Values may be read only while step()
// has last returned Row.
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }
bool Statement::column_is_null(int index) const { return column_type(index) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its byte count. Using the length keeps embedded zero bytes; NULL and empty text both
  // come back as an empty string.
  const int bytes = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr || bytes <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int bytes = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || bytes <= 0) return {};
  return std::vector<std::uint8_t>(data, data + bytes);
}

// ---- Connection ----------------------------------------------------------------------------

Result<Connection> Connection::open(const OpenParams& params) {
  const std::string path = params.path.string();
  const bool uri = (params.flags & SQLITE_OPEN_URI) != 0 && path.starts_with("file:");
  // An empty path means a temporary database and ":memory:" one in memory; neither names a file
  // that could be created beforehand.
  const bool on_disk = !uri && !path.empty() && path != ":memory:";
  if ((params.flags & SQLITE_OPEN_CREATE) != 0 && on_disk) {
    // SQLite would create a missing file with its default mode (0644 less the umask); create
    // it first with ours. Its journal, WAL and shared-memory files take the same mode.
    // Any failure here (the file exists, the folder is missing) is left to the open below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, params.create_mode);
    // O_EXCL fails on an existing file, so its mode stays as it is.
    if (fd >= 0) ::close(fd);
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, params.flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // text is copied first because closing frees it.
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(ErrorKind::SqliteError, text + ": " + path);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 defers the close until the connection's last statement is finalized.
Connection::~Connection() { sqlite3_close_v2(db_); }

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // SQLite takes an int, so larger values are capped. Zero or less turns waiting off, and a lock
  // conflict then fails at once.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX);
  const int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms));
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

// Runs the statements one after another, preparing each only when the previous one has finished,
// so a later one can use a table created earlier. For "A; B" the first pass uses 2 characters and
// leaves " B". The first failure stops the run, and what ran before stays applied unless the
// caller holds a transaction.
Result<void> Connection::exec(Sql sql) {
  std::string_view rest = sql.text();
  while (!rest.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &raw, &tail);
    if (rc != SQLITE_OK) return fail(error_of(db_, rc));
    Statement statement(raw);
    const auto used = static_cast<std::size_t>(tail - rest.data());
    // Nothing compiled and nothing consumed: going on would loop for ever.
    if (raw == nullptr && used == 0) break;
    rest.remove_prefix(used);
    if (raw == nullptr) continue;  // only white space or a comment
    if (auto r = statement.run(); !r) return r;
  }
  return {};
}

Result<Statement> Connection::prepare(Sql sql) {
  const std::string_view text = sql.text();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &raw, &tail);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  // Ownership is taken before the checks below, so a rejected statement is finalized on return.
  Statement statement(raw);
  if (raw == nullptr) return fail(ErrorKind::SqliteError, "no SQL statement to prepare");
  if (tail != nullptr && !only_separators(text.substr(static_cast<std::size_t>(tail - text.data())))) {
    return fail(ErrorKind::SqliteError, "more than one SQL statement given to prepare");
  }
  return statement;
}

// Statements are found by the address of their SQL text, not its contents. The text must therefore
// stay in place unchanged while cached; equal texts at two addresses just get two entries. A hit
// is reset first, so the caller must be done with its earlier use of the same SQL.
Result<Statement*> StatementCache::get(Connection& conn, Sql sql) {
  // A prepared statement works only on its own connection, so a different handle empties the
  // cache.
  if (conn.handle() != db_) {
    clear();
    db_ = conn.handle();
  }
  const char* key = sql.text().data();
  for (auto& [text, statement] : statements_) {
    if (text != key) continue;
    statement.reset();
    return &statement;
  }
  auto prepared = conn.prepare(sql);
  if (!prepared) return fail(prepared.error());
  statements_.emplace_back(key, std::move(*prepared));
  return &statements_.back().second;
}

// Finalizing the statements also lets a connection that was already closed really go away.
void StatementCache::clear() {
  statements_.clear();
  db_ = nullptr;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// SQLite is asked rather than a flag, because some errors end a transaction without a ROLLBACK
// from the caller.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ---------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn, TransactionMode mode) {
  // Immediate takes the write lock now, so a conflict shows here; a plain BEGIN takes locks only
  // when a later statement needs them.
  auto r = mode == TransactionMode::Immediate ? conn.exec("BEGIN IMMEDIATE") : conn.exec("BEGIN");
  if (!r) return fail(r.error());
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
  // Leaving the scope without a commit undoes the work. If SQLite has already rolled back, another
  // ROLLBACK would only fail.
  if (active_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (!active_) return fail(ErrorKind::SqliteError, "the transaction has already ended");
  auto r = conn_->exec("COMMIT");
  // A COMMIT that fails as busy leaves the transaction open, so it stays active: the caller can
  // retry, or the destructor rolls back.
  if (r || !conn_->in_transaction()) active_ = false;
  return r;
}

Result<void> Transaction::rollback() {
  if (!active_) return fail(ErrorKind::SqliteError, "the transaction has already ended");
  auto r = conn_->exec("ROLLBACK");
  if (r || !conn_->in_transaction()) active_ = false;
  return r;
}

// ---- Pool ----------------------------------------------------------------------------------

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)) {
  // A moved-from optional still holds a value, here a closed connection, so it is emptied
  // explicitly.
  other.conn_.reset();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The current connection goes back first; merely overwriting it would leave it counted in its
    // pool's total.
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    other.conn_.reset();
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  // The local pointer keeps the pool alive until give_back returns, even if this was the last
  // reference. A second release finds both members empty and does nothing.
  std::shared_ptr<Pool> pool = std::move(pool_);
  std::optional<Connection> conn = std::move(conn_);
  conn_.reset();
  if (pool && conn) pool->give_back(std::move(*conn));
}

Pool::Pool(Private, OpenParams open, PoolOptions options)
    : open_(std::move(open)), options_(std::move(options)) {}

Result<std::shared_ptr<Pool>> Pool::create(OpenParams open, PoolOptions options) {
  if (options.max_size == 0) return fail(ErrorKind::ConnectionPoolError, "max_size must be greater than 0");
  if (options.min_idle && *options.min_idle > options.max_size) {
    return fail(ErrorKind::ConnectionPoolError, "min_idle must not be greater than max_size");
  }
  auto pool = std::make_shared<Pool>(Private{}, std::move(open), std::move(options));
  // Without min_idle the pool is filled at once: max_size 4 opens 4 connections, while min_idle 0
  // opens none.
  const std::size_t initial = pool->options_.min_idle.value_or(pool->options_.max_size);
  const auto deadline = std::chrono::steady_clock::now() + pool->options_.connection_timeout;
  std::optional<AppError> last_error;
  for (std::size_t opened = 0; opened < initial;) {
    auto conn = pool->open_one();
    if (conn) {
      std::lock_guard lock(pool->mutex_);
      pool->idle_.push_back(std::move(*conn));
      ++pool->total_;
      ++opened;
      continue;
    }
    last_error = conn.error();
    const auto now = std::chrono::steady_clock::now();
    // The deadline is checked only after a failure, so even a zero timeout allows one attempt.
    if (now >= deadline) return fail(timed_out(last_error));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kOpenRetryPause));
  }
  return pool;
}

Result<Connection> Pool::open_one() const {
  auto conn = Connection::open(open_);
  if (!conn) return conn;
  if (options_.customizer) {
    // A connection whose customizer fails is closed on return and never enters the pool.
    if (auto r = options_.customizer(*conn); !r) return fail(r.error());
  }
  return conn;
}

Result<void> Pool::check(Connection& conn) const {
  if (options_.check) return options_.check(conn);
  auto statement = conn.prepare("SELECT 1");
  if (!statement) return fail(statement.error());
  auto s = statement->step();
  if (!s) return fail(s.error());
  return {};
}

Result<PooledConnection> Pool::get() {
  const auto deadline = std::chrono::steady_clock::now() + options_.connection_timeout;
  std::optional<AppError> last_error;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      // The most recently returned connection is taken first. The lock is released before the
      // check, which may run SQL.
      Connection conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (!options_.test_on_check_out) return PooledConnection(shared_from_this(), std::move(conn));
      auto ok = check(conn);
      if (ok) return PooledConnection(shared_from_this(), std::move(conn));
      // A broken connection is closed; its place is free for a new one.
      last_error = ok.error();
      // Closed before its place is given up, so the open connections stay within max_size.
      conn = Connection();
      lock.lock();
      --total_;
      continue;
    }
    if (total_ < options_.max_size) {
      // The place is reserved before unlocking. With max_size 4 and a total of 3, this caller
      // makes it 4 and a second one waits instead of opening a fifth.
      ++total_;
      lock.unlock();
      auto conn = open_one();
      if (conn) return PooledConnection(shared_from_this(), std::move(*conn));
      last_error = conn.error();
      lock.lock();
      --total_;
      // The place is free again, so another waiter may try; this caller pauses below, but a
      // returned connection can wake it early.
      changed_.notify_one();
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return fail(timed_out(last_error));
      changed_.wait_until(lock, std::min<std::chrono::steady_clock::time_point>(deadline, now + kOpenRetryPause));
      continue;
    }
    // The idle list is looked at before the deadline, so a connection returned at the last moment
    // is still used.
    if (std::chrono::steady_clock::now() >= deadline) return fail(timed_out(last_error));
    changed_.wait_until(lock, deadline);
  }
}

void Pool::give_back(Connection conn) {
  // A connection left inside a transaction is rolled back before anyone else gets it, and
  // dropped when that fails.
  if (conn.in_transaction() && !conn.exec("ROLLBACK")) conn = Connection();
  {
    std::lock_guard lock(mutex_);
    if (conn.is_open()) {
      idle_.push_back(std::move(conn));
    } else {
      // A closed connection frees its place, and the waiter woken below can open a new one.
      --total_;
    }
  }
  changed_.notify_one();
}

PoolState Pool::state() const {
  std::lock_guard lock(mutex_);
  // The total includes connections handed out or being opened: a total of 4 with 1 idle means 3
  // are in use or opening.
  return PoolState{total_, idle_.size()};
}

std::shared_ptr<Pool> pool_or_exit(Result<std::shared_ptr<Pool>> built, std::string_view what) {
  if (built) return std::move(*built);
  fmt::print(stderr, "{}: {}\n", what, built.error().message());
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips destructors and exit handlers and need not flush the streams, hence the flushes
  // above.
  std::_Exit(EXIT_FAILURE);
}

}  // namespace qv::sqlite
