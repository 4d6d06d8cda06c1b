// The user-data database: one SQLite file in the data directory holding the transfer tasks
// and the login tokens, reached through one process-wide connection pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"
#include "store/sqlite.h"

namespace qv {

inline constexpr const char* USER_DATA_DB_FILE_NAME = "quorvalent_data.sqlite";
// The transfer-task database of earlier versions, read once to move its tasks over.
inline constexpr const char* LEGACY_TRANSFERS_DB_FILE_NAME = "quorvalent.db";

inline constexpr std::size_t USER_DATA_DB_POOL_SIZE = 4;
inline constexpr int USER_DATA_WAL_ATTEMPTS = 5;
inline constexpr std::chrono::milliseconds USER_DATA_WAL_RETRY_WAIT{200};

// Timings of the pool; the defaults are the service's. Tests shorten them.
struct UserDataDbTuning {
  std::chrono::milliseconds busy_timeout{5000};
  // Wait for a free connection, and for the first connections at creation.
  std::chrono::milliseconds pool_wait{10000};
  // The pause after a failed switch to the WAL journal; empty means sleeping the thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Where the set-up's error line goes; empty means the service log.
  std::function<void(const std::string&)> log_error;
};

// Set-up of every new connection: the busy timeout, then "PRAGMA journal_mode = WAL;" tried
// up to USER_DATA_WAL_ATTEMPTS times with USER_DATA_WAL_RETRY_WAIT after each failure. When
// every attempt fails it logs the last error and returns it.
Result<void> setup_user_data_connection(sqlite::Connection& conn, const UserDataDbTuning& tuning = {});

// Builds the pool on "quorvalent_data.sqlite" in data_dir: read-write, created when missing
// (mode 0600), all 4 connections opened at once.
Result<std::shared_ptr<sqlite::Pool>> build_user_data_db_pool(const std::filesystem::path& data_dir,
                                                              UserDataDbTuning tuning = {});

// The process-wide pool on the data directory, built on first use. When it cannot be built
// the process ends with "Failed to create quorvalent_data sqlite pool" on standard error.
const std::shared_ptr<sqlite::Pool>& USER_DATA_DB_POOL();

// The path of "quorvalent.db" in data_dir when its metadata can be read, else none.
std::optional<std::filesystem::path> legacy_transfers_db_path(const std::filesystem::path& data_dir);

}  // namespace qv
