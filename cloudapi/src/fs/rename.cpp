// Rename and move of one file or folder: in place at the provider, into another folder of the
// same account, or (another account) as a copy task. Afterwards every path-keyed structure
// follows: path map, directory cache, pending uploads, change listeners, file properties.
#include <fmt/format.h>

#include "cache/downloader.h"
#include "core/logging.h"
#include "entry/entry_listing.h"
#include "fs/copy_tasks.h"
#include "fs/fs_ops.h"
#include "transfers/transfers.h"
#include "transfers/upload_queue.h"

namespace qv {

namespace {

struct StoreHookCell {
  std::mutex mutex;
  FsStoreHooks hooks;
};
StoreHookCell& store_hooks() {
  static StoreHookCell cell;
  return cell;
}

// True when path is base or lies below it.
bool at_or_below(std::string_view base, std::string_view path) {
  const auto b = path_components(base);
  const auto p = path_components(path);
  return p.size() >= b.size() && std::equal(b.begin(), b.end(), p.begin());
}

bool is_locked_encrypted(const Entry& entry) {
  return entry_name(entry).ends_with(".qvcrypto") && !entry_in_search_folder(entry);
}

}  // namespace

void set_fs_store_hooks(FsStoreHooks hooks) {
  std::lock_guard lock(store_hooks().mutex);
  store_hooks().hooks = std::move(hooks);
}

void fs_rename_move_path_state(VirtualFs& fs, const EntryHandle& entry, const std::string& old_path,
                               const std::string& new_path, bool notify_changes,
                               const boost::asio::any_io_executor& executor) {
  rebase_path_keyed_map(*fs.local_entries, old_path, new_path);
  const auto api = entry_api(*entry);
  const bool is_dir = entry_is_dir(*entry);
  if (fs.dir_cache && (!api->bypass_dir_cache() || api->is_search_api()))
    fs.dir_cache->rename_entry(old_path, new_path, entry_original_name(*entry), entry_internal_id(*entry),
                               entry->api_name, entry->api_user, is_dir, entry_in_search_folder(*entry));
  queue_path_renamed(old_path, new_path);
  publish_fs_change(fs, FsChangeEvent{FsChangeEvent::Kind::Renamed, old_path, new_path, is_dir}, notify_changes,
                    executor);
  if (entry_source_ref(*entry) && entry_in_search_folder(*entry)) {
    if (fs.dir_cache) {
      const auto old_parent = path_parent(old_path).value_or("/");
      const auto new_parent = path_parent(new_path).value_or("/");
      (void)fs.dir_cache->expire_cached_folder(old_parent);
      if (!paths_equal(old_parent, new_parent)) (void)fs.dir_cache->expire_cached_folder(new_parent);
    }
    return;
  }
  fs_rename_property_path(old_path, new_path);
}

void fs_rename_property_path(std::string_view old_path, std::string_view new_path) {
  std::function<void(std::string_view, std::string_view)> rename_props;
  {
    std::lock_guard lock(store_hooks().mutex);
    rename_props = store_hooks().hooks.rename_property_path;
  }
  if (rename_props) rename_props(old_path, new_path);
}

ApiTask<void> rename(std::optional<Requester> requester, VirtualFs& fs, EntryHandle entry,
                     std::string_view new_path_in, bool notify_changes) {
  std::string new_path(new_path_in);
  log_fs_op(fs, "rename", requester, {entry_full_path(*entry)}, new_path, false);
  if (auto valid = validate_vfs_path(new_path); !valid) co_return fail(valid.error());
  if (is_locked_encrypted(*entry))
    co_return fail(ErrorKind::PermissionDenied,
                   fmt::format("rename {} failed, file is encrypted but not unlocked", entry_name(*entry)));
  if (auto mapped = map_entry_name(new_path)) new_path = std::move(*mapped);
  const auto old_path = entry_full_path(*entry);
  if (paths_equal(old_path, new_path)) co_return Result<void>{};
  const auto old_parent = path_parent(old_path);
  if (!old_parent || entry->is_root)
    co_return fail(ErrorKind::NotFound, fmt::format("rename {} error: old parent path not found", debug_quote(old_path)));
  const auto new_parent = path_parent(new_path);
  if (!new_parent)
    co_return fail(ErrorKind::NotFound, fmt::format("rename {} error: new parent path not found", debug_quote(new_path)));
  const auto new_name = path_name(new_path);
  if (!new_name) co_return fail(ErrorKind::NotFound, "file_name not found");
  if (auto valid = validate_entry_name(*new_name); !valid) co_return fail(valid.error());
  // A folder cannot go inside itself.
  if (entry_is_dir(*entry) && at_or_below(old_path, *new_parent))
    co_return fail(ErrorKind::InvalidInput, fmt::format("rename {} error: cannot move a folder into itself", old_path));

  auto listing = co_await read_dir(std::nullopt, fs, *new_parent, false, true, true);
  if (!listing) co_return fail(listing.error());
  for (const auto& child : *listing)
    if (child && entry_name(*child) == *new_name)
      co_return fail(ErrorKind::AlreadyExists,
                     fmt::format("rename error: {} already exists in {}", *new_name, debug_quote(*new_parent)));

  const bool same_folder = paths_equal(*old_parent, *new_parent);
  EntryHandle dest;
  bool other_account = false;
  if (!same_folder) {
    auto folder = co_await mkdir(requester, fs, *new_parent, true);
    if (!folder) co_return fail(folder.error());
    dest = *folder;
    auto dest_api = entry_api(*dest);
    other_account = !entry_api(*entry)->matches_account(dest_api->api_name(), dest_api->api_user());
  }

  if (auto renamed = co_await entry_rename(fs, entry, *new_name, notify_changes); !renamed)
    co_return fail(renamed.error());
  // A failed second step gives the item its old name back, and says so when that fails too.
  auto restore_name = [&](const AppError& error) -> ApiTask<void> {
    const auto old_name = path_name(old_path).value_or("");
    if (auto back = co_await entry_rename(fs, entry, old_name, false); !back) {
      QV_LOG_ERROR("cloudapi::fs", "rename {} to {}: restoring the name after \"{}\" failed: {}", old_path,
                   new_path, error.message(), back.error().message());
      co_return fail(ErrorKind::GeneralFailure,
                     fmt::format("rename {} to {} failed ({}) and the old name could not be restored ({})",
                                 old_path, new_path, error.message(), back.error().message()));
    }
    co_return fail(error);
  };
  if (other_account) {
    // Another account: a copy task moves the item, under its new name, in the background.
    CopyTaskRequest request;
    request.mode = CopyTaskMode::Move;
    request.items.push_back(CopyTaskItem{entry_full_path(*entry), entry_size(*entry), entry_is_dir(*entry)});
    request.dest_folder = *new_parent;
    auto task = co_await add_copy_task(std::move(request));
    if (!task) co_return co_await restore_name(task.error());
    co_return Result<void>{};
  }
  if (!same_folder) {
    if (auto moved = co_await entry_move(entry, dest); !moved) co_return co_await restore_name(moved.error());
    entry_set_parent(*entry, dest);
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  fs_rename_move_path_state(fs, entry, old_path, new_path, notify_changes, executor);
  co_return Result<void>{};
}

ApiTask<void> rename_path(std::optional<Requester> requester, VirtualFs& fs, std::string_view path,
                          std::string_view new_path, bool notify_changes) {
  auto entry = co_await find_by_path(fs, path, false, false);
  if (!entry) co_return fail(entry.error());
  co_return co_await rename(std::move(requester), fs, *entry, new_path, notify_changes);
}

ApiTask<void> rename_by_handle(VirtualFs& fs, std::uint64_t fh, std::string_view new_path) {
  auto record = fs.fh_table->find(fh);
  if (!record) co_return fail(ErrorKind::NotFound, fmt::format("fh {} not found", fh));
  co_return co_await rename(clone_requester(*record), fs, record->entry, new_path, false);
}

}  // namespace qv
