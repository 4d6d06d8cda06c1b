// The operations behind every front end (mount, gRPC, WebDAV, streaming): paths to entries,
// listings, folder creation, deletion, file creation, opening and closing. Paths and names
// coming in are checked here once, for every front end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/api.h"
#include "api/download_task_info.h"  // own_process_caller
#include "core/enums.h"
#include "entry/entry.h"
#include "fs/fs.h"
#include "store/dir_cache.h"

namespace qv {

// ---- requesters and the operation log ------------------------------------------------------

Requester clone_requester(const OpenFileHandle& handle);
// "<label> of <paths>[ to <target>] by process <name>(<pid>)"; nothing without a requester.
void log_fs_op(const VirtualFs& fs, std::string_view label, const std::optional<Requester>& requester,
               const std::vector<std::string>& paths, const std::optional<std::string>& target,
               bool debug);

// ---- change announcements ------------------------------------------------------------------

// Takes one change record; the next record of the same publication waits until it completes.
using FsChangeListener = std::function<boost::asio::awaitable<void>(FsChangeEvent event, bool notify_changes)>;
// The receiver of change records (the mount and the change-notification service); none drops
// them. Installing one replaces the one before.
void set_fs_change_listener(FsChangeListener listener);
// Returns at once. A task on the executor hands the records to the listener one at a time, in
// list order; records of separate calls travel on separate tasks, in no order between them.
// Without a listener the records are dropped and no task starts.
void spawn_fs_task(const VirtualFs& fs, std::vector<FsChangeEvent> events, bool notify_changes,
                   const boost::asio::any_io_executor& executor);
void publish_fs_change(const VirtualFs& fs, FsChangeEvent event, bool notify_changes,
                       const boost::asio::any_io_executor& executor);

// ---- paths and listings --------------------------------------------------------------------

struct CachedListing {
  std::vector<EntryHandle> children;
  bool stale = false;
};
// The cached children of a folder with their stale mark; none with force_refresh or when
// neither memory nor database holds the folder. Completes at once.
std::optional<CachedListing> get_cached_listing(const VirtualFs& fs, std::string_view path,
                                                bool force_refresh, bool check_expires);

ApiTask<EntryHandle> find_by_path(VirtualFs& fs, std::string_view path, bool force_refresh,
                                  bool check_expires);
// The child name of folder (the entry find_by_path gives for folder_path), as find_by_path
// would find it at folder_path/name: asked of the folder's provider at once where that gives
// what the listing would, without resolving the folder again; otherwise find_by_path with
// check_expires.
ApiTask<EntryHandle> find_child(VirtualFs& fs, EntryHandle folder, std::string_view folder_path,
                                std::string_view name, bool check_expires = false);
// Lists through a handle that exists only for the call.
ApiTask<std::vector<EntryHandle>> open_dir(Requester requester, VirtualFs& fs, std::string_view path,
                                           bool force_refresh, bool check_expires, bool notify_changes);
ApiTask<std::vector<EntryHandle>> read_dir_by_fh(VirtualFs& fs, std::uint64_t fh, bool force_refresh,
                                                 bool check_expires, bool notify_changes);

// NotFound "parent not found for path<path>".
Result<std::string> parent_path_or_error(std::string_view path);
// The path with its last component mapped for storage (map_new_entry_name); none when the
// mapping changes nothing, as always while the Windows mapping is off.
std::optional<std::string> map_entry_name(std::string_view path);
std::map<std::string, std::string> index_paths_by_name(const std::vector<std::string>& paths);
template <typename A, typename B>
std::map<std::string, A> names_in_both(const std::map<std::string, A>& first,
                                       const std::map<std::string, B>& second) {
  std::map<std::string, A> out;
  for (const auto& [name, value] : first)
    if (second.contains(name)) out.emplace(name, value);
  return out;
}

// ---- folders and deletion ------------------------------------------------------------------

// Creates the folder and every missing ancestor; an existing folder is returned as it is.
ApiTask<EntryHandle> mkdir(std::optional<Requester> requester, VirtualFs& fs, std::string_view path,
                           bool notify_changes);
// Deletes one file or folder (the front ends' "delete").
ApiTask<void> delete_entry(std::optional<Requester> requester, VirtualFs& fs, EntryHandle entry,
                           bool allow_search_results, bool notify_changes, bool permanently);
// Deletes many paths, one provider batch per account. Every path is resolved first; a path that
// cannot be found fails the call before anything is deleted.
ApiTask<void> delete_paths(std::optional<Requester> requester, VirtualFs& fs,
                           std::vector<std::string> paths, bool notify_changes, bool permanently);

// ---- files: create, open, close ------------------------------------------------------------

// Creates an empty file at path and returns a new handle open on it.
ApiTask<std::uint64_t> create_file(Requester requester, VirtualFs& fs, std::string_view path,
                                   std::uint32_t create_options);
// create_file in the folder the caller found already (the entry find_by_path gives for the
// parent of path), which is not resolved again.
ApiTask<std::uint64_t> create_file_in(Requester requester, VirtualFs& fs, EntryHandle parent,
                                      std::string_view path, std::uint32_t create_options);
// Opens the file or folder at path: the new handle and the entry.
ApiTask<std::pair<std::uint64_t, EntryHandle>> open_path(Requester requester, VirtualFs& fs,
                                                         std::string_view path, std::uint32_t access_mode);
// Opens a file entry (0 read, 2 write) and registers a handle.
ApiTask<std::uint64_t> open_for_hash(Requester requester, VirtualFs& fs, EntryHandle entry,
                                     std::uint32_t access_mode);
// Removes the handle, flushes, hands a written file to the upload queue and closes the entry.
// False when fh was not open. A failed flush is returned (the handle is gone all the same).
inline constexpr std::uint32_t kCloseUploadAtOnce = 127;
ApiTask<bool> close_file(VirtualFs& fs, std::uint64_t fh, std::uint32_t close_kind, bool notify_changes);
// The layer's end of an upload (success: it finished; else it was cancelled): the path leaves
// local_entries, so the provider's listing shows the file from then on; a cancelled file
// leaves the cached listing, a finished one takes its place there; then the entry's own
// completion (upload_complete.h).
boost::asio::awaitable<void> complete_upload_entry(VirtualFs& fs, EntryHandle entry, bool success);

// ---- cloud root folders ------------------------------------------------------------------

// "/<display name>", or "/<display name>(<user>)" when another account holds that name.
ApiTask<std::string> find_cloud_root_folder(VirtualFs& fs, CloudStorageApiHandle provider);
// Adds the folder of an account under its parent ("/"): the entry the lookup then finds.
ApiTask<EntryHandle> create_dir_with_api(VirtualFs& fs, std::string_view path, CloudStorageApiHandle provider);
// Takes the folder away from the cached listing (everything below goes too) and from the
// parent's provider; never fails.
ApiTask<void> remove_cloud_root_folder(VirtualFs& fs, std::string_view parent_path, std::string_view name);

// ---- rename and move -----------------------------------------------------------------------

// Renames or moves the entry to new_path (a folder of another account: a copy task). An
// existing target is never replaced.
ApiTask<void> rename(std::optional<Requester> requester, VirtualFs& fs, EntryHandle entry,
                     std::string_view new_path, bool notify_changes);
ApiTask<void> rename_path(std::optional<Requester> requester, VirtualFs& fs, std::string_view path,
                          std::string_view new_path, bool notify_changes);
// The mount's form: the item of an open handle, without announcing to the mount.
ApiTask<void> rename_by_handle(VirtualFs& fs, std::uint64_t fh, std::string_view new_path);
// The path-keyed state after a rename or move: path map, directory cache, uploads, listeners,
// file properties.
void fs_rename_move_path_state(VirtualFs& fs, const EntryHandle& entry, const std::string& old_path,
                               const std::string& new_path, bool notify_changes,
                               const boost::asio::any_io_executor& executor);
// Moves the file properties kept for old_path (and below) to new_path.
void fs_rename_property_path(std::string_view old_path, std::string_view new_path);
// The stored file of a decrypted file whose written content waits here for its upload; none
// for any other entry. Its upload is queued under the stored file's own path.
EntryHandle pending_stored_file(const Entry& entry);
// Moves sources (all in one folder) into dest: clashes settled by the policy (none: a clash is
// an error), written files not uploaded yet one by one, the rest in one provider call. Another
// account's dest is a copy, with the move flag move_across_clouds. The last failure of a single
// item is returned after the others were moved.
ApiTask<void> move_entries(Requester requester, VirtualFs& fs, std::vector<std::string> sources, std::string dest,
                           bool report_changes, std::optional<ConflictPolicy> conflict_policy,
                           bool handle_conflict_recursively, bool move_across_clouds);

// ---- copy ----------------------------------------------------------------------------------

// Copies the sources into the destination folder (provider-side in one account, else as copy
// tasks); name clashes follow the policy, none making a clash an error.
ApiTask<void> copy_entries(VirtualFs& fs, Requester requester, std::vector<std::string> sources,
                           std::string dest_path, bool is_move, bool handle_conflict_recursively,
                           std::optional<ConflictPolicy> policy);

// ---- replacing existing items -------------------------------------------------------------

// The first "<folder>/<name>.tmp~<n>" (n = 1, 2, ...) that does not resolve.
ApiTask<std::string> free_temporary_path(VirtualFs& fs, std::string_view folder, std::string_view name);
// Replaces existing (a child of dest_folder) by a provider-side copy of source; the existing item
// is renamed aside first, restored when the copy fails, deleted when it succeeds.
ApiTask<void> copy_over_existing(std::optional<Requester> requester, VirtualFs& fs, EntryHandle existing,
                                 EntryHandle source, EntryHandle dest_folder);
// The same with a move of source_path to target_path.
ApiTask<void> move_over_existing(std::optional<Requester> requester, VirtualFs& fs, std::string_view existing_path,
                                 std::string_view source_path, std::string_view target_path, bool notify_changes);

// The stores the layer keeps in step; the service installs them at start.
struct FsStoreHooks {
  std::function<void(std::string_view old_path, std::string_view new_path)> rename_property_path;
};
void set_fs_store_hooks(FsStoreHooks hooks);
// Gives the transfer code this layer's path lookup and change announcements.
void install_fs_transfer_hooks();

}  // namespace qv
