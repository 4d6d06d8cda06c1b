/*
 * Opens the SQLite pool for the user data and prepares its connections. The pool builder hands its
 * tuning to a customizer, which passes each connection it is given through the set-up: busy
 * timeout first, then the switch to write-ahead logging with retries. A set-up that fails returns
 * its error to the pool. The process-wide accessor wraps the builder for the real data directory,
 * while the legacy path lookup stands apart and touches no database.
 */
#include "store/user_data_db.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/globalvars.h"
#include "core/logging.h"

namespace qv {

namespace {

void log_error_user_data(const std::string& text) {
  log_event(LogLevel::Error, "cloudapi::globalvars", text);
}

Result<void> switch_to_wal(sqlite::Connection& conn) {
  auto statement = conn.prepare("PRAGMA journal_mode = WAL;");
  if (!statement) return fail(statement.error());
  auto step = statement->step();
  if (!step) return fail(step.error());
  // Any row counts, whatever journal mode it names.
  if (*step != sqlite::Step::Row) {
    return fail(ErrorKind::SqliteError, "PRAGMA journal_mode = WAL returned no row");
  }
  return {};
}

}  // namespace

Result<void> setup_user_data_connection(sqlite::Connection& conn, const UserDataDbTuning& tuning) {
  (void)conn.set_busy_timeout(tuning.busy_timeout);
  std::optional<AppError> last_error;
  // With 5 attempts and 200 ms after each failure, the last included, a total failure spends 1000
  // ms in pauses, besides any busy waiting.
  for (int attempt = 0; attempt < USER_DATA_WAL_ATTEMPTS; ++attempt) {
    auto r = switch_to_wal(conn);
    if (r) return {};
    last_error = r.error();
    if (tuning.sleep) {
      tuning.sleep(USER_DATA_WAL_RETRY_WAIT);
    } else {
      std::this_thread::sleep_for(USER_DATA_WAL_RETRY_WAIT);
    }
  }
  // The loop ran at least once, so an error is present here. The text is a reference into it, so
  // the line must be built before the error is moved out below.
  const std::string& text = last_error->text();
  const std::string line = "quorvalent_data PRAGMA journal_mode = WAL failed: " +
                           (text.empty() ? last_error->message() : text);
  if (tuning.log_error) {
    tuning.log_error(line);
  } else {
    log_error_user_data(line);
  }
  return fail(std::move(*last_error));
}

Result<std::shared_ptr<sqlite::Pool>> build_user_data_db_pool(const std::filesystem::path& data_dir,
                                                              UserDataDbTuning tuning) {
  sqlite::OpenParams open;
  open.path = data_dir / USER_DATA_DB_FILE_NAME;
  open.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  open.create_mode = 0600;  // the file holds login tokens

  // Copied out before the tuning is moved into the customizer, which keeps it for connections set
  // up later.
  const std::chrono::milliseconds pool_wait = tuning.pool_wait;
  sqlite::PoolOptions options;
  options.max_size = USER_DATA_DB_POOL_SIZE;
  options.min_idle = std::nullopt;
  options.connection_timeout = pool_wait;
  options.test_on_check_out = true;
  options.customizer = [tuning = std::move(tuning)](sqlite::Connection& conn) {
    return setup_user_data_connection(conn, tuning);
  };
  return sqlite::Pool::create(std::move(open), std::move(options));
}

const std::shared_ptr<sqlite::Pool>& USER_DATA_DB_POOL() {
  static const std::shared_ptr<sqlite::Pool> pool = sqlite::pool_or_exit(
      build_user_data_db_pool(data_dir()), "Failed to create quorvalent_data sqlite pool");
  return pool;
}

std::optional<std::filesystem::path> legacy_transfers_db_path(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / LEGACY_TRANSFERS_DB_FILE_NAME;
  struct stat st {};
  // stat follows symbolic links, so a dangling link gives none; the kind of file is not checked.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

}  // namespace qv
