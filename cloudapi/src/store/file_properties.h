// The file-property store: per-path cache lifetimes and folder passwords, per-file
// permissions, security descriptors and extended attributes, per-folder disk-cache rules and
// the WebDAV clients' dead properties, kept in fileproperties.sqlite and served from memory.
// One writer thread applies the queued changes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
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
#include "core/enums.h"
#include "core/error.h"
#include "crypt/local_key.h"
#include "store/sqlite.h"

namespace qv {

inline constexpr const char* FILE_PROPERTIES_DB_FILE = "fileproperties.sqlite";
inline constexpr const char* FILE_PROPERTIES_LEGACY_FILE = "fileproperties.db";
// The per-installation key of the password cipher, in the data folder (mode 0600).
inline constexpr const char* FILE_PROPERTIES_KEY_FILE = "fileproperties.key";

using PasswordKey = LocalKey;

struct PathProperties {
  std::optional<std::int64_t> dir_cache_secs;
  std::optional<std::string> password;
  bool operator==(const PathProperties&) const = default;
};

struct FilePermissions {
  std::optional<std::uint16_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::int64_t> atime;
  std::optional<std::int64_t> mtime;
  std::optional<std::int64_t> ctime;
  std::optional<std::int64_t> btime;
  std::optional<std::uint32_t> file_attributes;
  bool empty() const {
    return !mode && !uid && !gid && !atime && !mtime && !ctime && !btime && !file_attributes;
  }
  bool operator==(const FilePermissions&) const = default;
};

struct DiskCacheFolderSetting {
  bool enabled = true;
  std::uint64_t max_file_size = 0;
  std::uint64_t min_file_size = 0;
  ExtensionFilterMode extension_filter_mode = ExtensionFilterMode::Disabled;
  std::vector<std::string> extensions;
  bool operator==(const DiskCacheFolderSetting&) const = default;
};

// Reads rules_json: missing keys take defaults, unknown keys are ignored, anything invalid
// (a duplicate key included) gives the all-defaults record.
DiskCacheFolderSetting parse_disk_cache_rules(std::string_view text);
std::string disk_cache_rules_json(const DiskCacheFolderSetting& rules);

// The key form of a path: "/" and "\" separate, runs count once, "." is dropped (unless first),
// no trailing "/" except for "/" itself.
std::string normalize_property_path(std::string_view path);

// The stored form of a file's key: ids repeat across accounts, so the account is part of it.
std::string property_file_key(const EntryKey& key);

// The password cipher (ChaCha20-Poly1305, 12-byte nonce, Base64 of nonce|ciphertext|tag).
std::optional<std::string> encrypt_password(const PasswordKey& key, std::string_view password);
std::optional<std::string> decrypt_password(const PasswordKey& key, std::string_view stored);
// Reads the key file in the folder, creating it (mode 0600) with a fresh random key.
Result<PasswordKey> load_or_create_password_key(const std::filesystem::path& folder);

// A path's dead properties: name -> value, both opaque to the store.
using DeadProperties = std::map<std::string, std::string>;
struct DeadPropertyChange {
  std::string name;
  std::optional<std::string> value;  // none: remove the property
};

// ---- queued writes -------------------------------------------------------------------------

namespace fileprop_op {
struct SetPathProperties {
  std::string path;
  std::optional<std::int64_t> dir_cache_secs;
  std::optional<std::string> password;
};
struct DeletePathProperties {
  std::string path;
};
struct RenamePath {
  std::string old_path;
  std::string new_path;
};
struct SetPermissions {
  FilePermissions permissions;
  std::string internal_id;  // property_file_key form
};
struct SetXattr {
  std::string internal_id;
  std::string name;
  std::vector<std::uint8_t> value;
};
struct RemoveXattr {
  std::string internal_id;
  std::string name;
};
struct SetSecurityDescriptor {
  std::string internal_id;
  std::vector<std::uint8_t> descriptor;
};
struct DeleteEntry {
  std::string path;
  std::string internal_id;
};
struct MoveInternalId {
  std::string old_id;
  std::string new_id;
};
struct UpdateDeadProperties {
  std::string path;
  std::vector<DeadPropertyChange> changes;
};
struct RemoveDeadProperties {
  std::string path;  // with everything below it
};
struct MoveDeadProperties {
  std::string from;
  std::string to;
};
struct CopyDeadProperties {
  std::string from;
  std::string to;
  bool with_descendants = true;
};
}  // namespace fileprop_op

using FilePropertyWriteOp =
    std::variant<fileprop_op::SetPathProperties, fileprop_op::DeletePathProperties,
                 fileprop_op::RenamePath, fileprop_op::SetPermissions, fileprop_op::SetXattr,
                 fileprop_op::RemoveXattr, fileprop_op::SetSecurityDescriptor,
                 fileprop_op::DeleteEntry, fileprop_op::MoveInternalId,
                 fileprop_op::UpdateDeadProperties, fileprop_op::RemoveDeadProperties,
                 fileprop_op::MoveDeadProperties, fileprop_op::CopyDeadProperties>;

// ---- a small LRU map -----------------------------------------------------------------------

// Capacity 0 means unbounded. Reads do not change recency; a put makes the key the newest.
template <class V>
class LruMap {
 public:
  explicit LruMap(std::size_t capacity = 4096) : capacity_(capacity) {}
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  void put(const std::string& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.emplace_back(key, std::move(value));
    index_[key] = std::prev(order_.end());
    if (capacity_ != 0 && order_.size() > capacity_) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
  }
  std::optional<V> take(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    V v = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    return v;
  }
  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::list<std::pair<std::string, V>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

// ---- the store -----------------------------------------------------------------------------

struct FilePropertiesOptions {
  std::filesystem::path data_dir;
  PasswordKey password_key{};
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The global cache lifetime (dir_cache_ttl_secs).
  std::function<std::uint64_t()> default_ttl_secs;
  // DEVICE_POWER_TYPE is 1: no disk-cache rules apply.
  std::function<bool()> low_power_device;
  // Rows up to which permissions are kept completely in memory.
  std::size_t permissions_in_memory_limit = 524288;
  // How long the writer's statements wait for a lock before failing as busy.
  std::chrono::milliseconds writer_busy_timeout{5000};
};

class FilePropertiesManager {
 public:
  static Result<std::unique_ptr<FilePropertiesManager>> create(FilePropertiesOptions options);
  FilePropertiesManager(FilePropertiesOptions options, std::shared_ptr<sqlite::Pool> pool);
  ~FilePropertiesManager();
  FilePropertiesManager(const FilePropertiesManager&) = delete;
  FilePropertiesManager& operator=(const FilePropertiesManager&) = delete;

  // Schema and migrations, legacy import, in-memory load. Never fails towards the caller.
  void init_sqlite();

  // ---- path properties ----
  std::optional<PathProperties> lookup_path_properties(const std::string& key) const;
  void insert_path_properties(const std::string& key, PathProperties props);
  std::uint64_t get_effective_dir_cache_time_secs(std::string_view path) const;
  std::optional<std::string> get_path_password(std::string_view path) const;
  // Whether a password is stored for any path below the folder.
  bool has_path_password_below(std::string_view folder) const;
  void set_path_password(std::string_view path, std::optional<std::string> password, bool persist);
  // The directory-cache lifetime handler: sets or clears a path's lifetime, keeping its password.
  void set_path_dir_cache_secs(std::string_view path, std::optional<std::int64_t> secs);
  // Moves the records of the path and of every path below it.
  void rename_property_path(std::string_view old_path, std::string_view new_path);

  // ---- disk-cache rules ----
  std::optional<DiskCacheFolderSetting> effective_disk_cache_rules(std::string_view path) const;
  // Whether effective_disk_cache_rules can give rules for any path at all.
  bool any_disk_cache_rules() const;
  void set_disk_cache_folder_rules(std::string_view folder, DiskCacheFolderSetting rules);
  // Removes the folder's rules from memory and its row (a failed delete is dropped); a folder
  // without rules is no error. Both run SQL on the calling thread.
  void remove_disk_cache_folder_rules(std::string_view folder);
  // Every folder's rules, keyed by the normalised path.
  std::vector<std::pair<std::string, DiskCacheFolderSetting>> disk_cache_folder_rules() const;

  // ---- per file ----
  std::optional<FilePermissions> get_file_permissions(const EntryKey& key);
  void set_file_permissions(const EntryKey& key, const FilePermissions& permissions);
  std::optional<std::vector<std::uint8_t>> get_security_descriptor(const EntryKey& key);
  void set_security_descriptor(const EntryKey& key, std::vector<std::uint8_t> descriptor);
  // The entry (a file, or a folder with everything below it) was deleted.
  void forget_entry_file_properties(std::string_view full_path, const EntryKey& key);
  void move_internal_id(const EntryKey& old_key, const EntryKey& new_key);

  // ---- dead properties, by path ----
  // Each change returns whether it queued a write (flush() then waits for it); nothing is
  // queued when no stored property is touched.
  // Empty when the path has none.
  DeadProperties dead_properties(std::string_view path) const;
  // Applies the changes in order, as one write.
  bool update_dead_properties(std::string_view path, std::vector<DeadPropertyChange> changes);
  // The path's properties and those of every path below it go.
  bool remove_dead_properties(std::string_view path);
  // The subtree's properties go to the destination, replacing what the destination subtree had.
  bool move_dead_properties(std::string_view from, std::string_view to);
  // As a move, keeping the source; without descendants only the path's own properties go.
  bool copy_dead_properties(std::string_view from, std::string_view to, bool with_descendants);

  bool enqueue(FilePropertyWriteOp op);
  void flush();
  void stop();
  bool permissions_in_memory() const { return permissions_in_memory_.load(); }
  const std::shared_ptr<sqlite::Pool>& pool() const { return pool_; }
  const PasswordKey& password_key() const { return options_.password_key; }
  std::uint64_t busy_retries() const { return busy_retries_.load(); }

  // Applies one operation inside an open transaction (the writer's step).
  Result<void> execute(sqlite::Connection& conn, const FilePropertyWriteOp& op) const;
  // The same with the statements of the per-file operations kept prepared in the cache.
  Result<void> execute(sqlite::Connection& conn, const FilePropertyWriteOp& op,
                       sqlite::StatementCache& statements) const;

 private:
  void writer_loop();
  void apply_with_retry(sqlite::Connection*& conn, std::optional<sqlite::PooledConnection>& held,
                        const FilePropertyWriteOp& op);
  void migrate_legacy_properties();
  void load_properties_into_memory();
  void init_dead_properties();
  bool transfer_dead_properties(std::string_view from, std::string_view to, bool with_descendants, bool keep_source);
  Result<void> execute_dead_property_op(sqlite::Connection& conn, const FilePropertyWriteOp& op) const;
  std::int64_t now_secs() const;

  FilePropertiesOptions options_;
  std::shared_ptr<sqlite::Pool> pool_;

  mutable std::shared_mutex paths_mutex_;
  std::map<std::string, PathProperties> path_properties_;
  mutable std::shared_mutex rules_mutex_;
  std::unordered_map<std::string, DiskCacheFolderSetting> disk_cache_folders_;

  mutable std::shared_mutex permissions_mutex_;
  LruMap<FilePermissions> permissions_cache_{4096};
  mutable std::shared_mutex xattrs_mutex_;
  LruMap<std::map<std::string, std::vector<std::uint8_t>>> xattrs_cache_{4096};
  mutable std::shared_mutex sd_mutex_;
  LruMap<std::vector<std::uint8_t>> security_descriptor_cache_{4096};
  // Held while memory changes and the change is queued, so the writer applies them in the same order.
  mutable std::shared_mutex dead_mutex_;
  std::map<std::string, DeadProperties> dead_properties_;
  std::atomic<std::int64_t> permissions_checked_at_{0};
  std::atomic<bool> permissions_in_memory_{false};

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable idle_cv_;
  std::deque<FilePropertyWriteOp> queue_;
  bool closed_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t finished_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> busy_retries_{0};
  // The writer thread's own, on its connection.
  sqlite::StatementCache writer_statements_;
  std::thread writer_;
};

}  // namespace qv
