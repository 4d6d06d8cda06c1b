// A small RAII layer over the SQLite 3 C API: connections, prepared statements, transactions
// and a bounded blocking connection pool.
//
// SQL text is always a compile-time constant (see Sql); values from outside are bound to
// statement parameters and never become part of the SQL.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace qv::sqlite {

// SQL text known at compile time. The constructors are consteval, so text assembled at run
// time (for instance from a file name or user input) cannot be passed where SQL is expected.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  consteval Sql(std::string_view text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

enum class Step : std::uint8_t { Row, Done };

// A prepared statement. It belongs to the connection that prepared it and must be destroyed
// before that connection is closed or handed back to a pool.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text and blobs are copied by SQLite; an empty text or
  // blob stays an empty value (not NULL).
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
  Result<void> bind_null(int index);

  // Binds by type: integers and bool as 64-bit integers, floating point as double, anything
  // convertible to std::string_view as text, a span or vector of bytes as a blob,
  // std::nullopt as NULL and an optional as NULL or its value.
  template <class T>
  Result<void> bind(int index, const T& value);

  // Binds the values to parameters 1, 2, ... in order.
  template <class... Ts>
  Result<void> bind_all(const Ts&... values);

  // Runs the statement one step. A busy database is waited for as long as the connection's
  // busy timeout allows; after that the step fails with SQLite's error.
  Result<Step> step();
  // Steps until the statement is done, ignoring rows.
  Result<void> run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  // The text of a column (empty for NULL), embedded NUL bytes included.
  std::string column_text(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Result<void> check_bind(int rc) const;

  sqlite3_stmt* stmt_ = nullptr;
};

// What a connection opens: the file, SQLite's open flags and the mode a file created by the
// open gets (0600: the databases of the service hold private data).
struct OpenParams {
  std::filesystem::path path;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  mode_t create_mode = 0600;
};

// One SQLite connection; closes on destruction.
class Connection {
 public:
  static Result<Connection> open(const OpenParams& params);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // Runs one or more constant statements, ignoring any rows they return.
  Result<void> exec(Sql sql);
  Result<Statement> prepare(Sql sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while a transaction is open on the connection.
  bool in_transaction() const;

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Statements kept prepared on one connection for a caller that runs the same few again and
// again (compiling SQL costs more than running a small statement). The cache must be cleared
// before its connection is closed or handed back to a pool.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement of sql on conn, reset with its bindings cleared; valid until clear(). Asked
  // for another connection, the cache first drops the statements of the one before.
  Result<Statement*> get(Connection& conn, Sql sql);
  void clear();
  std::size_t size() const { return statements_.size(); }

 private:
  sqlite3* db_ = nullptr;
  // Keyed by the address of the constant SQL text; a deque keeps handed-out pointers valid.
  std::deque<std::pair<const char*, Statement>> statements_;
};

enum class TransactionMode : std::uint8_t {
  Deferred,   // BEGIN: locks are taken by the first read or write
  Immediate,  // BEGIN IMMEDIATE: the write lock is taken at once
};

// An open transaction; rolled back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn,
                                   TransactionMode mode = TransactionMode::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction stays open when SQLite kept it open (a busy COMMIT may be
  // tried again) and is rolled back on destruction.
  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_ = nullptr;
  bool active_ = true;
};

// ---- connection pool -----------------------------------------------------------------------

struct PoolOptions {
  std::size_t max_size = 10;
  // Connections opened at creation and kept; none means all max_size are opened at creation.
  std::optional<std::size_t> min_idle;
  // How long a caller waits for a free connection, and creation for its first connections.
  std::chrono::milliseconds connection_timeout{30000};
  // Whether a connection is checked before it is handed out; one that fails is replaced.
  bool test_on_check_out = true;
  // Run on every new connection; a failure fails that connection.
  std::function<Result<void>(Connection&)> customizer;
  // The check before hand-out; empty means running "SELECT 1".
  std::function<Result<void>(Connection&)> check;
};

struct PoolState {
  std::size_t connections = 0;  // open or being opened, lent ones included
  std::size_t idle = 0;
};

class Pool;

// A connection lent by a pool; goes back to the pool on destruction.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return &*conn_; }
  Connection& get() { return *conn_; }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, Connection conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void release();

  std::shared_ptr<Pool> pool_;
  std::optional<Connection> conn_;
};

// A bounded blocking pool. Connections are opened with the same parameters and customizer;
// at most max_size exist at a time. A caller that finds none free waits until one is returned
// or the connection timeout passes. Connections are never retired for age or idleness.
class Pool : public std::enable_shared_from_this<Pool> {
  struct Private {};

 public:
  // Opens the initial connections (min_idle, or max_size when unset), retrying failed opens
  // until the connection timeout; fails with ConnectionPoolError carrying the last error.
  static Result<std::shared_ptr<Pool>> create(OpenParams open, PoolOptions options);

  Pool(Private, OpenParams open, PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A checked connection, waiting at most the connection timeout.
  Result<PooledConnection> get();
  PoolState state() const;
  const OpenParams& open_params() const { return open_; }

 private:
  friend class PooledConnection;
  Result<Connection> open_one() const;
  Result<void> check(Connection& conn) const;
  void give_back(Connection conn);

  const OpenParams open_;
  const PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Connection> idle_;
  std::size_t total_ = 0;
};

// For the process-wide pools: the pool when it was built, else writes "<what>: <error>" to
// standard error and ends the process with a failure code.
std::shared_ptr<Pool> pool_or_exit(Result<std::shared_ptr<Pool>> built, std::string_view what);

// ---- template definitions ------------------------------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Result<void> Statement::bind(int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return bind_null(index);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) < sizeof(std::int64_t) || std::is_signed_v<T>,
                  "an unsigned 64-bit value does not fit SQLite's integer");
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    return bind_blob(index, std::span<const std::uint8_t>(value));
  } else {
    static_assert(sizeof(T) == 0, "no SQLite binding for this type");
  }
}

template <class... Ts>
Result<void> Statement::bind_all(const Ts&... values) {
  Result<void> result;
  int index = 0;
  // Stops at the first failure.
  ((result = result ? bind(++index, values) : result), ...);
  return result;
}

}  // namespace qv::sqlite
