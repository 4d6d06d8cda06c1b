// The directory-cache database: connections, schema and the statements of each queued write.
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/provider_registry.h"
#include "store/dir_cache.h"
#include "entry/entry_listing.h"
#include "store/dir_cache_internal.h"
#include "core/globalvars.h"
#include "core/logging.h"

namespace qv {

using namespace dir_cache_detail;
using sqlite::Connection;
using sqlite::Step;

namespace {

// Keeps cached folder listings in SQLite: opens the connection pool, brings the schema up to date
// and turns a queued write into SQL statements. A folder is a cached_item row keyed by path, and
// its entries are files rows whose parent_id holds that row's id, so a folder can change path
// without its entries being rewritten. The pool comes first, then init_dir_cache_schema, because
// execute_write_op relies on the tables existing. execute_write_op picks a branch by operation
// type and passes the shared work to the helpers here, which stop at the first error and hand it
// back. Rows become entries again through entry_from_cached_row.
constexpr std::string_view kLogTarget = "quorvalent::dir_cache";

Result<void> run_wal(Connection& conn) {
  auto st = conn.prepare("PRAGMA journal_mode = WAL;");
  if (!st) return fail(st.error());
  auto step = st->step();
  if (!step) return fail(step.error());
  return {};
}

// SELECT EXISTS yields a single row holding 1 or 0, so a missing table is an ordinary false and an
// error means the query itself failed.
Result<bool> table_exists(Connection& conn, bool files) {
  auto st = files ? conn.prepare(
                        "SELECT EXISTS (SELECT name FROM sqlite_master WHERE type='table' AND "
                        "name='files')")
                  : conn.prepare(
                        "SELECT EXISTS (SELECT name FROM sqlite_master WHERE type='table' AND "
                        "name='cached_item')");
  if (!st) return fail(st.error());
  auto step = st->step();
  if (!step) return fail(step.error());
  return *step == Step::Row && st->column_int64(0) != 0;
}

// True when some column row of a table_info statement satisfies pred.
template <class Pred>
Result<bool> any_column(Connection& conn, bool files, Pred pred) {
  auto info = files ? conn.prepare("PRAGMA table_info(files)")
                    : conn.prepare("PRAGMA table_info(cached_item)");
  if (!info) return fail(info.error());
  bool found = false;
  for (;;) {
    auto s = info->step();
    if (!s) return fail(s.error());
    if (*s == Step::Done) break;
    // The loop goes on after a match, so an error on a later row is still reported instead of
    // being hidden by an early true.
    if (pred(*info)) found = true;
  }
  return found;
}

constexpr sqlite::Sql kCreateCachedItem =
    "CREATE TABLE IF NOT EXISTS cached_item (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "path TEXT NOT NULL UNIQUE, insert_time INTEGER NOT NULL)";
// The key spans id, api_name and api_user, so two accounts can hold the same id without clashing.
// init_schema_on repeats this column list when it rebuilds the table, and the two must stay alike.
constexpr sqlite::Sql kCreateFiles =
    "CREATE TABLE IF NOT EXISTS files (id TEXT NOT NULL, parent_id INTEGER NOT NULL, "
    "name TEXT NOT NULL, file_type INTEGER NOT NULL, size INTEGER NOT NULL, "
    "create_time INTEGER NOT NULL, access_time INTEGER NOT NULL, write_time INTEGER NOT NULL, "
    "api_name TEXT NOT NULL, api_user TEXT NOT NULL, thumbnail_url TEXT, preview_url TEXT, "
    "file_hash TEXT, custom_data TEXT, original_name TEXT NOT NULL, "
    "PRIMARY KEY (id, api_name, api_user))";

// The tables are checked, rebuilt and indexed inside one transaction, and the commit is reached
// only when the steps before it succeeded. Running it on a current database changes nothing,
// because each step first tests what is already there.
Result<void> init_schema_on(Connection& conn) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  if (auto r = conn.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)");
      !r)
    return r;
  // An empty schema_version table gives 0 through COALESCE, and a failed read leaves the same 0.
  // Both lead to the version 1 step below, whose statements can be repeated without harm.
  std::int64_t version = 0;
  if (auto st = conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version")) {
    if (auto s = st->step(); s && *s == Step::Row) version = st->column_int64(0);
  }

  auto cached_exists = table_exists(conn, false);
  if (!cached_exists) return fail(cached_exists.error());
  if (!*cached_exists) {
    if (auto r = conn.exec(kCreateCachedItem); !r) return r;
  } else {
    // Column 1 of a table_info row is the column's name. Finding time_to_live_secs marks the older
    // layout, which is rebuilt without that column.
    auto old_column = any_column(conn, false, [](sqlite::Statement& row) {
      return row.column_text(1) == "time_to_live_secs";
    });
    if (!old_column) return fail(old_column.error());
    if (*old_column) {
      // The ids are copied along with the paths because files.parent_id refers to them. With
      // freshly assigned ids the cached entries would hang under the wrong folders.
      if (auto r = conn.exec(
              "CREATE TABLE cached_item_new (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
              "path TEXT NOT NULL UNIQUE, insert_time INTEGER NOT NULL);"
              "INSERT INTO cached_item_new (id, path, insert_time) "
              "SELECT id, path, insert_time FROM cached_item;"
              "DROP TABLE cached_item;"
              "ALTER TABLE cached_item_new RENAME TO cached_item;");
          !r)
        return r;
    }
  }

  auto files_exists = table_exists(conn, true);
  if (!files_exists) return fail(files_exists.error());
  if (!*files_exists) {
    if (auto r = conn.exec(kCreateFiles); !r) return r;
  } else {
    auto upgrade = any_column(conn, true, [](sqlite::Statement& row) {
      // Column 5 of table_info is the column's position in the primary key, counted from 1, or 0
      // when it is not in the key. A table made by kCreateFiles reports 3 for api_user and is left
      // alone. A table reporting 0 is rebuilt, after which it reports 3 and the upgrade does not
      // run again.
      return row.column_text(1) == "api_user" && row.column_int64(5) == 0;
    });
    if (!upgrade) return fail(upgrade.error());
    if (*upgrade) {
      std::puts("start upgrading database");
      std::fflush(stdout);
      set_system_status(false, false, "Upgrading database");
      // SQLite cannot change the primary key of an existing table, so the old one is renamed, a
      // new one created, the rows copied and the old one dropped. OR REPLACE keeps one row where
      // several share the new key.
      if (auto r = conn.exec(
              "ALTER TABLE files RENAME TO files_old;"
              "CREATE TABLE files (id TEXT NOT NULL, parent_id INTEGER NOT NULL, "
              "name TEXT NOT NULL, file_type INTEGER NOT NULL, size INTEGER NOT NULL, "
              "create_time INTEGER NOT NULL, access_time INTEGER NOT NULL, "
              "write_time INTEGER NOT NULL, api_name TEXT NOT NULL, api_user TEXT NOT NULL, "
              "thumbnail_url TEXT, preview_url TEXT, file_hash TEXT, custom_data TEXT, "
              "original_name TEXT NOT NULL, PRIMARY KEY (id, api_name, api_user));"
              "INSERT OR REPLACE INTO files (id, parent_id, name, file_type, size, create_time, "
              "access_time, write_time, api_name, api_user, thumbnail_url, preview_url, "
              "file_hash, custom_data, original_name) SELECT id, parent_id, name, file_type, "
              "size, create_time, access_time, write_time, api_name, api_user, thumbnail_url, "
              "preview_url, file_hash, custom_data, original_name FROM files_old;"
              "DROP TABLE files_old;");
          !r)
        return r;
    }
  }

  // Indexes come after the rebuilds because dropping a table drops its indexes too. Created
  // earlier, path_index and parent_index would vanish with the old tables.
  if (auto r = conn.exec(
          "CREATE INDEX IF NOT EXISTS path_index ON cached_item (path);"
          "CREATE INDEX IF NOT EXISTS parent_index ON files (parent_id);"
          "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value INTEGER NOT NULL);");
      !r)
    return r;

  // Steps are gated by the stored version. A new database reads 0, creates entry_properties and
  // records 1; the next start reads 1 and skips the block. A later step would need its own check
  // and its own version row.
  if (version <= 0) {
    if (auto r = conn.exec(
            "CREATE TABLE IF NOT EXISTS entry_properties (file_id TEXT NOT NULL, "
            "api_name TEXT NOT NULL, api_user TEXT NOT NULL, can_search BOOLEAN, "
            "has_detail_properties BOOLEAN, can_offline_download BOOLEAN, "
            "support_offline_download_management BOOLEAN, can_add_share_link BOOLEAN, "
            "can_delete_permanently BOOLEAN, PRIMARY KEY (file_id, api_name, api_user));"
            "CREATE INDEX IF NOT EXISTS entry_props_lookup ON entry_properties "
            "(file_id, api_name, api_user);"
            "INSERT OR REPLACE INTO schema_version (version) VALUES (1);");
        !r)
      return r;
    std::puts("database schema upgraded to version 1");
    std::fflush(stdout);
  }
  if (auto r = tx->commit(); !r) return r;
  return {};
}

// ---- statements of the write operations ----

Result<std::int64_t> upsert_folder(Connection& conn, const std::string& path, FileTime time) {
  // On a path already cached only insert_time changes and the row keeps its id, so files rows
  // pointing at it stay attached. A REPLACE would delete the row and assign a new id, leaving them
  // orphaned.
  auto up = conn.prepare(
      "INSERT INTO cached_item (path, insert_time) VALUES (?1, ?2) "
      "ON CONFLICT(path) DO UPDATE SET insert_time = excluded.insert_time");
  if (!up) return fail(up.error());
  if (auto r = up->bind_all(path, static_cast<std::int64_t>(file_time_to_unix_secs(time))); !r)
    return fail(r.error());
  if (auto r = up->run(); !r) return fail(r.error());
  // The id is read back by path because SQLite's last insert rowid is not updated when the
  // conflict branch runs. For a folder already stored as id 7 this select returns 7.
  auto sel = conn.prepare("SELECT id FROM cached_item WHERE path = ?");
  if (!sel) return fail(sel.error());
  if (auto r = sel->bind(1, path); !r) return fail(r.error());
  auto s = sel->step();
  if (!s) return fail(s.error());
  if (*s != Step::Row) return fail(ErrorKind::SqliteError, "Query returned no rows");
  return sel->column_int64(0);
}

// Unlike upsert_folder this never creates the row: a folder that is not cached is an error. The
// rename and move branches call it before their first update, so they fail with nothing changed.
Result<std::int64_t> folder_id(Connection& conn, const std::string& path) {
  auto sel = conn.prepare("SELECT id FROM cached_item WHERE path = ?");
  if (!sel) return fail(sel.error());
  if (auto r = sel->bind(1, path); !r) return fail(r.error());
  auto s = sel->step();
  if (!s) return fail(s.error());
  if (*s != Step::Row) return fail(ErrorKind::SqliteError, "Query returned no rows");
  return sel->column_int64(0);
}

// Fills parameters 1 to 13 in exactly this order. The insert and update texts in FileRowWriter
// both number their first thirteen parameters to match, so adding or moving a column means
// changing all three together.
Result<void> bind_row_values(sqlite::Statement& st, const EntryCacheRow& row) {
  return st.bind_all(row.name, static_cast<std::int64_t>(row.file_type),
                     static_cast<std::int64_t>(row.size),
                     static_cast<std::int64_t>(row.create_time),
                     static_cast<std::int64_t>(row.access_time),
                     static_cast<std::int64_t>(row.write_time), row.api_name, row.api_user,
                     row.thumbnail_url, row.preview_url, row.file_hash, row.custom_data,
                     row.original_name);
}

// Writes file rows (and their capability overrides) with statements prepared once, on first
// use, for all the rows of one operation.
class FileRowWriter {
 public:
  // Only a reference is kept, so the connection must outlive the writer. No statement is prepared
  // until a row needs it.
  explicit FileRowWriter(Connection& conn) : conn_(conn) {}

  // The key does not include parent_id, so inserting an entry already stored under another folder
  // replaces that row and puts the entry under this parent. In the column list id and parent_id
  // stand last, to become parameters 14 and 15.
  Result<void> insert(std::int64_t parent_id, const EntryCacheRow& row) {
    return write(ready(insert_,
                       "INSERT OR REPLACE INTO files (name, file_type, size, create_time, "
                       "access_time, write_time, api_name, api_user, thumbnail_url, preview_url, "
                       "file_hash, custom_data, original_name, id, parent_id) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                 row, parent_id);
  }

  // Matches the row by id, api_name and api_user and leaves parent_id as it was. Parameters 7 and
  // 8 serve both the SET and the WHERE part, so the account is bound once.
  Result<void> update(const EntryCacheRow& row) {
    return write(ready(update_,
                       "UPDATE files SET name = ?1, file_type = ?2, size = ?3, create_time = ?4, "
                       "access_time = ?5, write_time = ?6, api_name = ?7, api_user = ?8, "
                       "thumbnail_url = ?9, preview_url = ?10, file_hash = ?11, custom_data = ?12, "
                       "original_name = ?13 WHERE id = ?14 AND api_name = ?7 AND api_user = ?8"),
                 row, std::nullopt);
  }

 private:
  Result<void> write_properties(const EntryCacheRow& row) {
    // Entries without overrides stop here and write nothing to entry_properties, so its statement
    // is not even prepared unless some row carries them.
    if (!row.properties) return {};
    const auto& p = *row.properties;
    auto st = ready(properties_,
                    "INSERT OR REPLACE INTO entry_properties (file_id, api_name, api_user, "
                    "can_search, has_detail_properties, can_offline_download, "
                    "support_offline_download_management, can_add_share_link, "
                    "can_delete_permanently) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return fail(st.error());
    if (auto r = (*st)->bind_all(row.id, row.api_name, row.api_user, p.can_search,
                                 p.has_detail_properties, p.can_offline_download,
                                 p.support_offline_download_management, p.can_add_share_link,
                                 p.can_delete_permanently);
        !r)
      return r;
    return (*st)->run();
  }

  // Binds the row's values (parameters 1 to 14, the parent as 15 when given), runs the
  // statement and writes the row's overrides.
  Result<void> write(Result<sqlite::Statement*> st, const EntryCacheRow& row,
                     std::optional<std::int64_t> parent_id) {
    if (!st) return fail(st.error());
    if (auto r = bind_row_values(**st, row); !r) return r;
    if (auto r = (*st)->bind(14, row.id); !r) return r;
    // Only the insert has a fifteenth parameter. SQLite rejects a bind beyond the last one, so
    // update passes no parent.
    if (parent_id)
      if (auto r = (*st)->bind(15, *parent_id); !r) return r;
    if (auto r = (*st)->run(); !r) return r;
    return write_properties(row);
  }

  // The statement in slot, prepared when first needed, else reset for the next row.
  Result<sqlite::Statement*> ready(sqlite::Statement& slot, sqlite::Sql sql) {
    // An empty slot means this is the first row of its kind. Later rows reuse the statement after
    // a reset, since SQLite refuses new bindings on a statement that has been stepped and not
    // reset. The returned pointer refers to a member and is valid only while the writer lives.
    if (slot.handle() == nullptr) {
      auto st = conn_.prepare(sql);
      if (!st) return fail(st.error());
      slot = std::move(*st);
    } else {
      slot.reset();
    }
    return &slot;
  }

  Connection& conn_;
  sqlite::Statement insert_;
  sqlite::Statement update_;
  sqlite::Statement properties_;
};

Result<void> delete_file_rows(Connection& conn, const std::vector<EntryKey>& keys) {
  // Nothing to delete, so the two statements are not prepared.
  if (keys.empty()) return {};
  auto props = conn.prepare(
      "DELETE FROM entry_properties WHERE file_id = ? AND api_name = ? AND api_user = ?");
  if (!props) return fail(props.error());
  // Overrides live in a table of their own without a foreign key, so deleting the files row does
  // not remove them and they need this separate pass.
  for (const auto& k : keys) {
    props->reset();
    if (auto r = props->bind_all(k.id, k.api_name, k.api_user); !r) return r;
    if (auto r = props->run(); !r) return r;
  }
  auto files = conn.prepare("DELETE FROM files WHERE id = ? AND api_name = ? AND api_user = ?");
  if (!files) return fail(files.error());
  for (const auto& k : keys) {
    files->reset();
    if (auto r = files->bind_all(k.id, k.api_name, k.api_user); !r) return r;
    if (auto r = files->run(); !r) return r;
  }
  return {};
}

// Deletes the listing of a folder and of every cached folder below it.
Result<void> delete_cached_subtree(Connection& conn, const std::string& path) {
  // Both bounds are used as exclusive, and the folder's own path is matched separately by
  // equality. Comparing path against a range instead of using LIKE lets the index on path serve
  // the query and gives characters such as % and _ no special meaning.
  const auto [lo, hi] = below_range(path);
  // The deletes run from the dependent rows upwards: overrides are found through files, and files
  // through cached_item. Removing cached_item rows first would leave the other two subqueries with
  // nothing to match.
  auto props = conn.prepare(
      "DELETE FROM entry_properties WHERE (file_id, api_name, api_user) IN "
      "(SELECT id, api_name, api_user FROM files WHERE parent_id IN "
      "(SELECT id FROM cached_item WHERE path = ?1 OR (path > ?2 AND path < ?3)))");
  if (!props) return fail(props.error());
  if (auto r = props->bind_all(path, lo, hi); !r) return r;
  if (auto r = props->run(); !r) return r;
  auto files = conn.prepare(
      "DELETE FROM files WHERE parent_id IN "
      "(SELECT id FROM cached_item WHERE path = ?1 OR (path > ?2 AND path < ?3))");
  if (!files) return fail(files.error());
  if (auto r = files->bind_all(path, lo, hi); !r) return r;
  if (auto r = files->run(); !r) return r;
  auto items =
      conn.prepare("DELETE FROM cached_item WHERE path = ?1 OR (path > ?2 AND path < ?3)");
  if (!items) return fail(items.error());
  if (auto r = items->bind_all(path, lo, hi); !r) return r;
  return items->run();
}

// Moves the cached listing of a folder and of every folder below it to a new path. Listings
// already cached at the destination are replaced, as they are in memory.
Result<void> repath_subtree(Connection& conn, const std::string& old_path,
                            const std::string& new_path) {
  // Equal paths count as already done. This has to precede the next check, which would otherwise
  // refuse them as overlapping.
  if (old_path == new_path) return {};
  // Overlapping paths are refused because the destination is cleared first. Moving /a to /a/b
  // would delete part of the listing being moved, and moving /a/b to /a would delete all of it.
  if (key_at_or_below(new_path, old_path) || key_at_or_below(old_path, new_path))
    return fail(ErrorKind::InvalidInput,
                fmt::format("cannot move cached folder {} to {}", old_path, new_path));
  // The path column is UNIQUE, so rows left at the destination would make the updates below fail.
  if (auto r = delete_cached_subtree(conn, new_path); !r) return r;
  const auto [lo, hi] = below_range(old_path);
  auto sel = conn.prepare(
      "SELECT id, path FROM cached_item WHERE path = ?1 OR (path > ?2 AND path < ?3)");
  if (!sel) return fail(sel.error());
  if (auto r = sel->bind_all(old_path, lo, hi); !r) return r;
  // The rows are gathered before any update, so the select is not walking the path range while the
  // paths in it change.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  for (;;) {
    auto s = sel->step();
    if (!s) return fail(s.error());
    if (*s == Step::Done) break;
    rows.emplace_back(sel->column_int64(0), sel->column_text(1));
  }
  auto up = conn.prepare("UPDATE cached_item SET path = ? WHERE id = ?");
  if (!up) return fail(up.error());
  // Only the path is rewritten and the id stays, so the files rows of the moved folders need no
  // change. With /a moved to /b, the row for /a/x becomes /b/x under the same id.
  for (const auto& [id, path] : rows) {
    up->reset();
    if (auto r = up->bind_all(rebase_key(path, old_path, new_path), id); !r) return r;
    if (auto r = up->run(); !r) {
      QV_LOG_WARN(kLogTarget, "move_entries_in_db_internal failed with constraint violation: {}",
                  r.error().message());
      return r;
    }
  }
  return {};
}

// Expiring sets insert_time to 0 and keeps the rows, so the listing is still stored but carries
// the oldest time. A path that is not cached matches no row and is not an error.
Result<void> expire_paths(Connection& conn, const dir_cache_op::ExpireFolders& op) {
  if (op.paths.empty()) return {};
  if (op.recursive) {
    auto st = conn.prepare(
        "UPDATE cached_item SET insert_time = 0 WHERE path = ?1 OR (path > ?2 AND path < ?3)");
    if (!st) return fail(st.error());
    // One prepared statement serves the whole list, and the range is worked out afresh for each
    // path.
    for (const auto& p : op.paths) {
      const auto key = key_of(p);
      const auto [lo, hi] = below_range(key);
      st->reset();
      if (auto r = st->bind_all(key, lo, hi); !r) return r;
      if (auto r = st->run(); !r) return r;
    }
    return {};
  }
  auto st = conn.prepare("UPDATE cached_item SET insert_time = 0 WHERE path = ?");
  if (!st) return fail(st.error());
  for (const auto& p : op.paths) {
    st->reset();
    if (auto r = st->bind(1, key_of(p)); !r) return r;
    if (auto r = st->run(); !r) return r;
  }
  return {};
}

}  // namespace

// Tells lock contention from other database errors. SqliteError covers them all, so the message
// text has to decide.
bool is_sqlite_busy(const AppError& error) {
  if (error.kind() != ErrorKind::SqliteError) return false;
  const auto& t = error.text();
  // None of the three SQLite messages contains another: "database table is locked" does not
  // include "database is locked". Each therefore needs its own search.
  return t.find("database is locked") != std::string::npos ||
         t.find("database table is locked") != std::string::npos ||
         t.find("database schema is locked") != std::string::npos;
}

// A configured location takes precedence, and the data directory is used only when none is set.
std::filesystem::path dir_cache_db_dir(const SystemSettings& settings) {
  if (settings.dir_cache_persistence_location) return *settings.dir_cache_persistence_location;
  return data_dir();
}

// Prepares a new connection with a busy timeout and WAL mode. Up to five attempts are made with a
// 500 ms pause after each failure, so five failures spend 2.5 seconds in pauses alone, besides any
// time SQLite itself waits for a lock.
Result<void> dir_cache_wal_customizer(Connection& conn) {
  (void)conn.set_busy_timeout(std::chrono::milliseconds(5000));
  // Holds the most recent failure. Each pass either returns or sets it, so it has a value whenever
  // the loop runs out and can be dereferenced below.
  std::optional<AppError> last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto r = run_wal(conn);
    if (r) return {};
    last = r.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  QV_LOG_ERROR(kLogTarget, "PRAGMA journal_mode = WAL failed: {}", last->message());
  return fail(*last);
}

Result<std::shared_ptr<sqlite::Pool>> open_dir_cache_pool(const std::filesystem::path& dir) {
  sqlite::OpenParams open;
  open.path = dir / DIR_CACHE_DB_FILE;
  // Mode 0600 lets only the owning user read or write the database file.
  open.create_mode = 0600;
  // A pooled connection has one holder at a time: SQLite's own per-call locking is not needed.
  open.flags |= SQLITE_OPEN_NOMUTEX;
  sqlite::PoolOptions opts;
  opts.max_size = 8;
  opts.connection_timeout = std::chrono::seconds(10);
  opts.test_on_check_out = true;
  // WAL mode is stored in the database file, but the busy timeout belongs to a single connection,
  // so it has to be set for each one and not once for the database.
  opts.customizer = dir_cache_wal_customizer;
  return sqlite::Pool::create(std::move(open), std::move(opts));
}

// Borrows one connection from the pool for the whole setup. The success message and status are set
// only after the schema transaction has been committed.
Result<void> init_dir_cache_schema(sqlite::Pool& pool) {
  auto conn = pool.get();
  if (!conn) {
    QV_LOG_ERROR(kLogTarget, "initialze_sqlite failed: {}", conn.error().message());
    return fail(conn.error());
  }
  if (auto r = init_schema_on(conn->get()); !r) {
    QV_LOG_ERROR(kLogTarget, "initialze_sqlite failed: {}", r.error().message());
    return r;
  }
  std::puts("database initialized");
  std::fflush(stdout);
  set_system_status(false, false, "database initialized");
  return {};
}

// Adds up the main file and its two SQLite side files. A main file that cannot be read is an
// error, whereas a side file may be absent and then counts as nothing: 4096 bytes with an 8192
// byte -wal and no -shm gives 12288.
Result<std::uint64_t> dir_cache_files_size(const std::filesystem::path& db_file) {
  std::error_code ec;
  const auto main = std::filesystem::file_size(db_file, ec);
  if (ec) return fail(AppError::io(ec, db_file.string()));
  std::uint64_t total = main;
  for (const char* suffix : {"-wal", "-shm"}) {
    // The error code is reused: file_size clears it on success, so a missing -wal does not affect
    // the check for -shm.
    const auto size = std::filesystem::file_size(db_file.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

// Empties the listing tables but keeps the tables themselves, schema_version and metadata, so the
// schema need not be set up again. No transaction is opened here, so a failure part way leaves the
// earlier deletes done unless the caller wraps the call in one.
Result<void> clear_dir_cache_tables(Connection& conn) {
  if (auto r = conn.exec("DELETE FROM cached_item"); !r) return r;
  if (auto r = conn.exec("DELETE FROM files"); !r) return r;
  return conn.exec("DELETE FROM entry_properties");
}

// Runs one operation and stops at its first failing statement. It opens no transaction of its own,
// so the statements of an operation take effect as a unit only inside one begun by the caller.
Result<void> execute_write_op(Connection& conn, const DirCacheWriteOp& op) {
  using namespace dir_cache_op;
  if (const auto* o = std::get_if<SyncFolder>(&op)) {
    // The folder row comes first because the inserts need its id as parent_id. This also stores
    // the new insert_time.
    auto id = upsert_folder(conn, key_of(o->folder_path), o->insert_time);
    if (!id) return fail(id.error());
    FileRowWriter rows(conn);
    for (const auto& e : o->added)
      if (auto r = rows.insert(*id, entry_to_cache_row(*e)); !r) return r;
    for (const auto& e : o->updated)
      if (auto r = rows.update(entry_to_cache_row(*e)); !r) return r;
    // Only folder renames need work here, since cached_item holds paths of folders and files rows
    // carry no path.
    for (const auto& rn : o->renames)
      if (rn.is_dir)
        if (auto r = repath_subtree(conn, key_of(rn.old_path), key_of(rn.new_path)); !r) return r;
    // A removed folder can appear in two places: its files row in the parent's listing, deleted by
    // id, and its own listing with those below it, deleted by path.
    if (auto r = delete_file_rows(conn, o->removed_ids); !r) return r;
    for (const auto& p : o->removed_paths)
      if (auto r = delete_cached_subtree(conn, key_of(p)); !r) return r;
    return {};
  }
  if (const auto* o = std::get_if<AddEntry>(&op)) {
    // A parent not yet cached gets its row here, so the new entry has a folder to hang under.
    auto id = upsert_folder(conn, key_of(o->parent_path), o->insert_time);
    if (!id) return fail(id.error());
    return FileRowWriter(conn).insert(*id, o->row);
  }
  if (const auto* o = std::get_if<RemoveEntry>(&op)) {
    // The id is optional. Without one no files row is deleted by key, though a folder's cached
    // subtree is still dropped below.
    if (o->id)
      if (auto r = delete_file_rows(conn, {*o->id}); !r) return r;
    if (o->is_dir) return delete_cached_subtree(conn, key_of(o->path));
    return {};
  }
  if (const auto* o = std::get_if<ExpireFolders>(&op)) return expire_paths(conn, *o);
  if (const auto* o = std::get_if<RenameEntry>(&op)) {
    auto id = folder_id(conn, key_of(o->new_parent_path));
    if (!id) return fail(id.error());
    auto st = conn.prepare(
        "UPDATE files SET parent_id = ?, name = ?, original_name = ? "
        "WHERE id = ? AND api_name = ? AND api_user = ?");
    if (!st) return fail(st.error());
    if (auto r = st->bind_all(*id, o->new_name, o->original_name, o->id, o->api_name,
                              o->api_user);
        !r)
      return r;
    if (auto r = st->run(); !r) return r;
    // The files row above already has its new parent and name. A folder's own listing is stored by
    // path, so it has to be moved as well when the path has changed.
    if (o->is_dir && o->old_path != o->new_path)
      return repath_subtree(conn, key_of(o->old_path), key_of(o->new_path));
    return {};
  }
  if (const auto* o = std::get_if<MoveEntries>(&op)) {
    const auto dest = key_of(o->dest_parent_path);
    auto id = folder_id(conn, dest);
    if (!id) return fail(id.error());
    auto st = conn.prepare(
        "UPDATE files SET parent_id = ? WHERE id = ? AND api_name = ? AND api_user = ?");
    if (!st) return fail(st.error());
    // All entries are attached to the destination before any folder path is touched. This order is
    // free to differ from the paths, because files rows refer to folders by id.
    for (const auto& item : o->items) {
      st->reset();
      if (auto r = st->bind_all(*id, item.id, item.api_name, item.api_user); !r) return r;
      if (auto r = st->run(); !r) return r;
    }
    for (const auto& item : o->items) {
      if (!item.is_dir) continue;
      // An old path without a final name offers nothing to append to the destination, so its
      // cached listing is left where it is.
      auto name = path_name(item.old_path);
      if (!name) continue;
      if (auto r = repath_subtree(conn, key_of(item.old_path), join_key(dest, *name)); !r)
        return r;
    }
    return {};
  }
  // OR REPLACE settles a clash on the key: if a row with the new id already exists for this
  // account, it gives way to the renamed one instead of failing the update.
  if (const auto* o = std::get_if<ChangeEntryId>(&op)) {
    auto st = conn.prepare(
        "UPDATE OR REPLACE files SET id = ? WHERE id = ? AND api_name = ? AND api_user = ?");
    if (!st) return fail(st.error());
    if (auto r = st->bind_all(o->new_id, o->old_key.id, o->old_key.api_name,
                              o->old_key.api_user);
        !r)
      return r;
    if (auto r = st->run(); !r) return r;
    // The rows below a folder whose ids are paths move with it (see DirCache::change_entry_id);
    // the range over the key's id column selects them by bytes.
    const auto old_prefix = descendant_id_prefix(o->old_key.id);
    // No prefix means there are no descendant ids to rewrite, and the single row changed above is
    // the whole operation.
    if (!old_prefix) return {};
    const auto new_prefix = descendant_id_prefix(o->new_id).value_or(o->new_id);
    // The upper bound swaps the prefix's last character for "0", the byte straight after "/". For
    // /docs/ the range runs from /docs/ up to but not including /docs0, so /docs/x is inside while
    // /docs-old/y sorts before it.
    const auto upper = concat(std::string_view(*old_prefix).substr(0, old_prefix->size() - 1), "0");
    // SQLite's substr counts from 1, hence the + 1. With /docs/ becoming /papers/, length is 6 and
    // the text from character 7 is kept, so /docs/x turns into /papers/x. Both functions count
    // characters, so names outside ASCII are cut correctly. The api_name and api_user conditions
    // leave equal ids of other accounts alone.
    auto below = conn.prepare(
        "UPDATE OR REPLACE files SET id = ? || substr(id, length(?) + 1) "
        "WHERE id >= ? AND id < ? AND api_name = ? AND api_user = ?");
    if (!below) return fail(below.error());
    if (auto r = below->bind_all(new_prefix, *old_prefix, *old_prefix, upper,
                                 o->old_key.api_name, o->old_key.api_user);
        !r)
      return r;
    return below->run();
  }
  // An operation that matches none of the branches changes nothing and counts as success.
  return {};
}

// ---- rows back into entries ----

Result<EntryHandle> entry_from_cached_row(const EntryCacheRow& row, EntryHandle parent) {
  return new_from_entry_data(row, std::move(parent));
}

// Differs from the overload above only in passing the caller's api handle along with the row and
// parent.
Result<EntryHandle> entry_from_cached_row(const EntryCacheRow& row, EntryHandle parent,
                                          const CloudStorageApiHandle& api) {
  return new_from_entry_data(row, std::move(parent), api);
}

}  // namespace qv
