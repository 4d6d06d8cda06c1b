// The process-wide file-system object and the tables every front end shares: open handles by
// number, and the entries known by path before a provider listing shows them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "entry/entry.h"
#include "core/error.h"

namespace qv {

class DirCache;
struct FsCaches;
// The path-keyed answer caches of a new file-system object.
std::shared_ptr<FsCaches> new_fs_caches();

// Who asked for an operation.
struct Requester {
  std::optional<std::string> process_name;
  std::optional<std::uint32_t> process_id;
  // The one remote caller that may use the handles this request opens (a gRPC token's key).
  // None for the mount and the service's own work: no remote caller may use those handles.
  std::optional<std::string> handle_owner = std::nullopt;
  bool operator==(const Requester&) const = default;
};

// One open handle.
struct OpenFileHandle {
  Requester requester;
  EntryHandle entry;
  std::chrono::system_clock::time_point opened_at;
};

// Open handles by number. Numbers come from next_fh: a counter passed through a keyed
// permutation, so they never repeat within the run, are never 0, stay below 2^52 (exact in a
// JavaScript number) and tell nothing about the numbers handed out before or after.
class FhTable {
 public:
  FhTable();
  std::uint64_t next_fh();
  // Replaces a record with the same number.
  void insert(std::uint64_t fh, Requester requester, EntryHandle entry);
  std::optional<OpenFileHandle> find(std::uint64_t fh) const;
  std::optional<OpenFileHandle> remove(std::uint64_t fh);
  std::size_t size() const;
  // Numbers of the handles whose entry's full path equals the path (component by component).
  // An entry deleted while open has no path: its handles are never among them.
  std::vector<std::uint64_t> open_handles_of_path(std::string_view path) const;
  // Removes and returns those handles, except handles of directories, which stay.
  std::vector<std::uint64_t> take_handles_by_path(std::string_view path);
  // The entries of the file handles open on the path, each object once.
  std::vector<EntryHandle> file_entries_of_path(std::string_view path) const;
  // True while a handle holds the entry or a copy of it (one that shares its cells).
  bool holds(const Entry& entry) const;
  // Every record with its number, one shard lock at a time.
  std::vector<std::pair<std::uint64_t, OpenFileHandle>> records() const;

 private:
  // Lookups of different handles never wait on one lock: the table is split by number.
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::map<std::uint64_t, OpenFileHandle> handles;
  };
  Shard& shard(std::uint64_t fh) { return shards_[fh % kShards]; }
  const Shard& shard(std::uint64_t fh) const { return shards_[fh % kShards]; }
  // (number, entry) of every handle, one shard lock at a time.
  std::vector<std::pair<std::uint64_t, EntryHandle>> snapshot() const;

  Shard shards_[kShards];
  std::atomic<std::uint64_t> issued_{0};
  std::array<unsigned char, 32> number_key_{};
};

// Entries by full path (keys compared component by component).
class LocalEntries {
 public:
  // Inserts or replaces.
  void insert(std::string_view path, EntryHandle entry);
  // True when the path was present.
  bool remove(std::string_view path);
  EntryHandle find(std::string_view path) const;
  // Every (key, entry) whose key's parent is the folder path.
  std::vector<std::pair<std::string, EntryHandle>> under(std::string_view folder) const;
  // Removes every key that is the path or one of its ancestors.
  void remove_path_and_ancestors(std::string_view path);
  std::vector<std::pair<std::string, EntryHandle>> all() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, EntryHandle> entries_;
};

// The members of the process-wide file-system object. Every table is shared by copies.
struct VirtualFs {
  EntryHandle root;
  // None: no directory cache (listings are not kept).
  std::shared_ptr<DirCache> dir_cache;
  std::shared_ptr<LocalEntries> local_entries = std::make_shared<LocalEntries>();
  std::shared_ptr<FhTable> fh_table = std::make_shared<FhTable>();
  // Space and membership answers (fs/space.h).
  std::shared_ptr<FsCaches> caches = new_fs_caches();
};

std::uint64_t next_fh(VirtualFs& fs);
inline std::uint64_t next_file_handle(VirtualFs& fs) { return next_fh(fs); }
// Numbers of the handles open on the path, folders included.
inline std::vector<std::uint64_t> find_fhs_by_path(const VirtualFs& fs, std::string_view path) {
  return fs.fh_table->open_handles_of_path(path);
}
// Removes the file handles open on the path (folder handles stay); their numbers.
inline std::vector<std::uint64_t> close_handles_by_path(FhTable& table, std::string_view path) {
  return table.take_handles_by_path(path);
}
void insert_into_fh_table(VirtualFs& fs, std::uint64_t fh, Requester requester, EntryHandle entry);
// NotFound "find_entry_by_fh {} not found in fh_table".
Result<OpenFileHandle> find_entry_by_fh(const VirtualFs& fs, std::uint64_t fh);
std::vector<std::pair<std::string, EntryHandle>> local_entries_under(const VirtualFs& fs,
                                                                     std::string_view folder);

// The children of the folder at path, in listing order: the cached listing when it is fresh
// enough, else the folder is located from the nearest cached level and listed by its provider.
// With a requester the call is logged.
boost::asio::awaitable<Result<std::vector<EntryHandle>>> read_dir(
    std::optional<Requester> requester, VirtualFs& fs, std::string_view path, bool force_refresh,
    bool check_expires, bool notify_changes);

// The process-wide object, once it has been built (none before, and in tests that install
// none). Operations that only tidy caches skip that step without it.
void set_process_vfs(VirtualFs* fs);
VirtualFs* process_vfs();

// "/a" + "b" -> "/a/b"; a parent ending in "/" gets no second one.
std::string join_path(std::string_view parent, std::string_view name);

}  // namespace qv
