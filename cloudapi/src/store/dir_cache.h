// The directory cache: folder listings kept in memory (a sharded map from folder path to its
// children) and mirrored into dir_cache.sqlite by one writer thread fed by a queue.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "entry/entry.h"
#include "fs/fs.h"
#include "core/error.h"
#include "config/settings.h"
#include "store/sqlite.h"

namespace qv {

// ---- shared records ------------------------------------------------------------------------

// One change of the virtual file system.
struct FsChangeEvent {
  enum class Kind : std::uint8_t { Created, Deleted, Renamed };
  Kind kind = Kind::Created;
  std::string path;      // Created, Deleted; the old path of Renamed
  std::string new_path;  // Renamed only
  bool is_dir = false;
  bool operator==(const FsChangeEvent&) const = default;
};

struct CachedFolder {
  std::vector<EntryHandle> children;
  // Unix epoch (FileTime{kUnixEpochIntervals}) marks an expired listing.
  FileTime insert_time;
};

struct MovedItem {
  std::string old_path;
  std::string id;  // internal id
  bool is_dir = false;
  // The account of the entry: ids repeat across accounts.
  std::string api_name;
  std::string api_user;
};

// ---- queued database changes ---------------------------------------------------------------

struct RenamedRecord {
  std::string old_path;
  std::string new_path;
  bool is_dir = false;
};

namespace dir_cache_op {
struct SyncFolder {
  std::string folder_path;
  std::vector<EntryHandle> added;
  std::vector<EntryHandle> updated;
  std::vector<EntryKey> removed_ids;
  std::vector<std::string> removed_paths;
  std::vector<RenamedRecord> renames;
  FileTime insert_time;
};
struct AddEntry {
  std::string parent_path;
  EntryCacheRow row;
  FileTime insert_time;
};
struct RemoveEntry {
  std::string path;
  std::optional<EntryKey> id;
  bool is_dir = false;
};
struct ExpireFolders {
  std::vector<std::string> paths;
  bool recursive = false;
};
struct RenameEntry {
  std::string old_path;
  std::string new_path;
  std::string original_name;
  std::string new_parent_path;
  std::string id;
  std::string api_name;
  std::string api_user;
  std::string new_name;
  bool is_dir = false;
};
struct MoveEntries {
  std::vector<MovedItem> items;
  std::string dest_parent_path;
};
struct ChangeEntryId {
  EntryKey old_key;
  std::string new_id;
};
}  // namespace dir_cache_op

using DirCacheWriteOp =
    std::variant<dir_cache_op::SyncFolder, dir_cache_op::AddEntry, dir_cache_op::RemoveEntry,
                 dir_cache_op::ExpireFolders, dir_cache_op::RenameEntry,
                 dir_cache_op::MoveEntries, dir_cache_op::ChangeEntryId>;

// ---- vacuum records ------------------------------------------------------------------------

enum class VacuumStatus : std::uint8_t { Idle = 0, Running = 1, Completed = 2, Failed = 3 };

struct VacuumProgress {
  std::optional<std::string> error;
  std::uint64_t size_before = 0;
  std::uint64_t size_after = 0;
  std::optional<std::chrono::system_clock::time_point> start_time;
  std::optional<std::chrono::system_clock::time_point> end_time;
  VacuumStatus status = VacuumStatus::Idle;
};

// ---- database helpers ----------------------------------------------------------------------

inline constexpr const char* DIR_CACHE_DB_FILE = "dir_cache.sqlite";

// dir_cache_persistence_location when set, else the data directory.
std::filesystem::path dir_cache_db_dir(const SystemSettings& settings);
// Initialises a new connection: write-ahead logging, five attempts 500 ms apart.
Result<void> dir_cache_wal_customizer(sqlite::Connection& conn);
// Builds the pool of eight connections on dir_cache.sqlite in the folder.
Result<std::shared_ptr<sqlite::Pool>> open_dir_cache_pool(const std::filesystem::path& dir);
// Creates or upgrades the schema on one pooled connection; prints the stage lines.
Result<void> init_dir_cache_schema(sqlite::Pool& pool);
// Size of the database file and its companions.
Result<std::uint64_t> dir_cache_files_size(const std::filesystem::path& db_file);
// Empties cached_item, files and entry_properties inside the caller's transaction.
Result<void> clear_dir_cache_tables(sqlite::Connection& conn);
// Applies one write operation inside an open transaction.
Result<void> execute_write_op(sqlite::Connection& conn, const DirCacheWriteOp& op);
// True for SQLite's busy and locked failures.
bool is_sqlite_busy(const AppError& error);

// Builds an entry from a cached row under the given parent; fails when no provider is
// registered for the row's account.
Result<EntryHandle> entry_from_cached_row(const EntryCacheRow& row, EntryHandle parent);
// The same with the provider already looked up (null: not registered).
Result<EntryHandle> entry_from_cached_row(const EntryCacheRow& row, EntryHandle parent,
                                          const CloudStorageApiHandle& api);

// ---- the cache -----------------------------------------------------------------------------

struct DirCacheOptions {
  std::filesystem::path db_dir;
  // The persistence switch, tested at each use.
  std::function<bool()> persistence;
  std::function<std::chrono::system_clock::time_point()> now;
  // Waits (the vacuum's and the maintenance threads' pauses); must return early on stop.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Lifetime of a cached listing in seconds (the file-property store's effective value).
  std::function<std::uint64_t(const std::string& path)> lifetime_secs;
  // Receives the change events of merges on the merging thread; none drops them. It must
  // hand the events off (the file-system layer spawns a task) and return at once.
  std::function<void(std::vector<FsChangeEvent> events, bool report)> change_listener;
  // Starts the vacuum's thread on body; unset: a std::thread. Like std::thread's constructor
  // it throws std::system_error when no thread can be made.
  std::function<std::thread(std::function<void()> body)> start_thread;
  // Child-count limit of the trimmer (0: no limit).
  std::uint64_t max_entries = 200000;
  // Starts the trimmer, counter and (with persistence) periodic vacuum threads.
  bool start_maintenance = true;
};

// Reads QUORVALENT_DIR_CACHE_MAX_ENTRIES: optional "+", decimal digits fitting 64 bits;
// anything else gives 200000.
std::uint64_t parse_max_entries(std::optional<std::string_view> text);

class DirCache : public std::enable_shared_from_this<DirCache> {
  struct Private {};

 public:
  // Opens the pool, initialises the schema and starts the writer thread (and the
  // maintenance threads when asked).
  static Result<std::shared_ptr<DirCache>> create(DirCacheOptions options);
  DirCache(Private, DirCacheOptions options, std::shared_ptr<sqlite::Pool> pool);
  ~DirCache();
  DirCache(const DirCache&) = delete;
  DirCache& operator=(const DirCache&) = delete;

  bool persistence_on() const;
  std::optional<sqlite::PooledConnection> persistent_connection();
  const std::shared_ptr<sqlite::Pool>& pool() const { return pool_; }
  std::filesystem::path db_file() const { return options_.db_dir / DIR_CACHE_DB_FILE; }
  void set_change_listener(std::function<void(std::vector<FsChangeEvent>, bool)> listener);

  // Lifetime in seconds of the cached listing of a folder, and the cache's clock.
  std::uint64_t lifetime_secs(std::string_view path) const { return options_.lifetime_secs(std::string(path)); }
  std::chrono::system_clock::time_point current_time() const { return options_.now(); }

  // ---- memory ----
  std::optional<CachedFolder> get_folder(std::string_view path) const;
  bool contains(std::string_view path) const;
  std::size_t folder_count() const;
  std::vector<std::string> folder_paths() const;
  // Inserts or replaces a listing in memory only.
  void put_folder(std::string_view path, CachedFolder folder);

  // ---- loading ----
  Result<void> load_items_from_db(std::string_view folder_path);
  Result<CachedFolder> query_cached_dir(std::string_view folder_path, sqlite::Connection& conn);

  // ---- changes ----
  void add_child_to_cache(std::string_view parent_path, EntryHandle entry, bool no_persist);
  // The same, but only into a listing already cached (in memory or stored): a listing made of
  // the one child would hide the folder's other children. False when none is cached.
  bool add_child_to_cached_listing(std::string_view parent_path, EntryHandle entry, bool no_persist);
  void remove_child_from_cache(std::string_view parent_path, std::string_view name, bool is_dir,
                               bool no_persist);
  void merge_listing_into_cache(std::string_view folder_path, std::vector<EntryHandle> listing,
                                bool no_persist, bool report_changes);
  // A listing asked of a provider may be overtaken by local changes (a file created, deleted or
  // renamed here while the provider answered). Take a stamp before asking; merging with it
  // applies the local changes made since on top of the listing. When the changes since the stamp
  // are no longer all known, the listing is not merged at all (false).
  std::uint64_t change_stamp() const { return change_counter_.load(); }
  bool merge_listing_into_cache(std::string_view folder_path, std::vector<EntryHandle> listing,
                                bool no_persist, bool report_changes, std::uint64_t since);
  void rename_entry(std::string_view old_path, std::string_view new_path,
                    std::string_view original_name, std::string_view id,
                    std::string_view api_name, std::string_view api_user, bool is_dir,
                    bool no_persist);
  void batch_move_entry(const std::vector<MovedItem>& items, std::string_view dest_parent_path);
  Result<void> expire_cached_folder(std::string_view path);
  // Expires every cached listing at or below the path (compared component by component), in
  // memory at once and, with persistence, in the stored rows through the writer.
  void expire_cached_subtree(std::string_view path);
  // An entry's cloud id changed (queued when persistence is on).
  void change_entry_id(const EntryKey& old_key, const EntryKey& new_key);

  // Puts an operation on the writer's queue; false when the writer has stopped.
  bool enqueue(DirCacheWriteOp op);
  // Waits until every operation queued so far has been applied or dropped.
  void flush();
  // Stops the writer and the maintenance threads (the process-wide cache never stops).
  void stop();
  bool stopping() const { return stop_.load(); }

  // ---- whole cache, trimming, counting ----
  Result<void> persist_whole_dir_cache();
  struct TrimState {
    std::chrono::system_clock::time_point last_sweep;
  };
  // One pass of the trimmer; true when it evicted by count or swept.
  bool trim_pass(TrimState& state);
  // Refreshes db_item_count from the database.
  void count_pass();
  std::uint64_t db_item_count() const { return db_item_count_.load(); }

  // ---- vacuum ----
  Result<void> start_vacuum();
  bool vacuum_in_progress() const { return vacuum_in_progress_.load(); }
  VacuumProgress vacuum_progress() const;
  // Waits for a started vacuum thread to end.
  void join_vacuum();
  struct PeriodicVacuumState {
    std::chrono::system_clock::time_point baseline_time;
    std::size_t baseline_count = 0;
  };
  PeriodicVacuumState periodic_vacuum_start();
  // One hourly check of the periodic vacuum.
  void periodic_vacuum_check(PeriodicVacuumState& state);
  std::chrono::system_clock::time_point last_vacuum_time() const;
  Result<std::uint64_t> dir_cache_db_files_size() const;

  // Writer statistics for diagnostics and tests.
  std::uint64_t busy_retries() const { return busy_retries_.load(); }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, CachedFolder> map;
  };
  static constexpr std::size_t kShards = 16;
  Shard& shard_of(const std::string& key) const;
  // Moves every cached folder at or below old_prefix under new_prefix; caller holds the
  // structure lock exclusively.
  void rekey_subtree_locked(const std::string& old_prefix, const std::string& new_prefix);
  void remove_below_locked(const std::string& prefix);
  void writer_loop();
  // Loads the stored listing of the folder (and of its missing ancestors) into memory; a
  // folder already in memory is left as it is.
  Result<void> load_folder(const std::string& key, sqlite::Connection& conn);
  // The child of that name in the cached listing of key.
  EntryHandle cached_child(const std::string& key, std::string_view name) const;
  // Local changes of one folder, for listings taken before them.
  struct LocalChange {
    std::uint64_t stamp = 0;
    EntryHandle added;         // set for an addition (also the new place of a renamed entry)
    std::string removed_name;  // set for a removal
  };
  struct FolderChanges {
    std::uint64_t floor = 0;  // changes at or below it are forgotten
    std::deque<LocalChange> log;
  };
  bool merge_listing(std::string_view folder_path, std::vector<EntryHandle> listing,
                     bool no_persist, bool report_changes, std::optional<std::uint64_t> since);
  bool add_child(std::string_view parent_path, EntryHandle entry, bool no_persist, bool create_listing);
  void record_change_locked(const std::string& key, EntryHandle added, std::string removed_name);
  // Applies the changes after since to listing; false when some of them are forgotten.
  bool apply_changes_since(const std::string& key, std::uint64_t since,
                           std::vector<EntryHandle>& listing);
  bool apply_with_retry(const DirCacheWriteOp& op);
  void vacuum_body(std::filesystem::path path);
  std::chrono::system_clock::time_point now() const { return options_.now(); }
  void sleep_for(std::chrono::milliseconds d) const { options_.sleep(d); }
  void start_maintenance_threads();

  DirCacheOptions options_;
  std::shared_ptr<sqlite::Pool> pool_;

  // Readers of single folders take it shared; changes that span several folders (re-keying,
  // moves) take it exclusively, so no reader sees half of such a change.
  mutable std::shared_mutex structure_;
  mutable std::array<Shard, kShards> shards_;

  std::atomic<std::uint64_t> change_counter_{0};
  std::mutex changes_mutex_;
  std::uint64_t changes_floor_ = 0;  // all folders' changes at or below it are forgotten
  std::unordered_map<std::string, FolderChanges> changes_;

  std::mutex listener_mutex_;
  std::function<void(std::vector<FsChangeEvent>, bool)> listener_;

  // Writer queue.
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable idle_cv_;
  std::deque<DirCacheWriteOp> queue_;
  bool queue_closed_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t finished_ = 0;
  std::thread writer_;
  std::atomic<std::uint64_t> busy_retries_{0};

  std::atomic<bool> stop_{false};
  std::atomic<bool> vacuum_in_progress_{false};
  mutable std::shared_mutex vacuum_mutex_;
  VacuumProgress vacuum_progress_;
  std::chrono::system_clock::time_point last_vacuum_time_{};
  std::atomic<std::uint64_t> db_item_count_{0};
  std::mutex vacuum_thread_mutex_;
  std::thread vacuum_thread_;
  std::vector<std::thread> maintenance_;
};

// ---- the file-system object ----------------------------------------------------------------

// Builds the process-wide value: root entry, database folder, pool, writer, schema and
// maintenance threads. Ends the process with "Failed to create pool." when no pool can be had.
VirtualFs new_dir_cache();

}  // namespace qv
