// Rename and move of one file or folder: in place at the provider, into another folder of the
// same account, or (another account) as a copy task. Afterwards every path-keyed structure
// follows: path map, directory cache, pending uploads, change listeners, file properties.
#include <algorithm>

#include <fmt/format.h>

#include "api/crypted/crypted_api.h"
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

bool holds_name(const std::vector<EntryHandle>& listing, std::string_view name) {
  return std::ranges::any_of(listing, [&](const EntryHandle& child) { return child && entry_name(*child) == name; });
}

// The first "<name>.tmp~<n>" (n = 1, 2, ...) that neither listing holds.
std::string free_name_in_both(const std::vector<EntryHandle>& a, const std::vector<EntryHandle>& b,
                              std::string_view name) {
  for (std::uint64_t n = 1;; ++n) {
    auto candidate = fmt::format("{}.tmp~{}", name, n);
    if (!holds_name(a, candidate) && !holds_name(b, candidate)) return candidate;
  }
}

// One provider step of a rename: a new name in the item's folder, or a move into folder.
struct MoveStep {
  std::string name;
  EntryHandle folder;
};

ApiTask<void> take_step(VirtualFs& fs, const EntryHandle& entry, const MoveStep& step, bool notify_changes) {
  if (step.folder) co_return co_await entry_move(entry, step.folder);
  co_return co_await entry_rename(fs, entry, step.name, notify_changes);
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

EntryHandle pending_stored_file(const Entry& entry) {
  if (!entry_is_file(entry)) return nullptr;
  auto file = crypted_file_of(entry);
  if (!file || !file->underlying || !entry_local_entry(*file->underlying)) return nullptr;
  return file->underlying;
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
  if (holds_name(*listing, *new_name))
    co_return fail(ErrorKind::AlreadyExists,
                   fmt::format("rename error: {} already exists in {}", *new_name, debug_quote(*new_parent)));

  const bool same_folder = paths_equal(*old_parent, *new_parent);
  EntryHandle dest;
  bool other_account = false;
  if (!same_folder) {
    auto folder = co_await mkdir(requester, fs, *new_parent, true);
    if (!folder) co_return fail(folder.error());
    dest = *folder;
    // A decrypted item moves within the account that stores it and arrives outside as its
    // stored form; an item entering an encrypted folder of another password (or none) would
    // arrive unsealed, so it goes the way of another account.
    auto account_api = [](const Entry& e) { return e.api_name == kCryptedApiName ? entry_source_api(e) : entry_api(e); };
    auto dest_api = account_api(*dest);
    other_account = !account_api(*entry)->matches_account(dest_api->api_name(), dest_api->api_user());
    if (auto into = crypted_file_of(*dest)) {
      auto from = crypted_file_of(*entry);
      if (!from || from->password != into->password) other_account = true;
    }
  }

  // The provider steps that take the item there: renames and a move, each undone in reverse
  // when a later one fails.
  const auto old_name = path_name(old_path).value_or("");
  std::vector<MoveStep> steps;
  if (same_folder || other_account) {
    // Another account: a copy task takes the item, under its new name, in the background.
    steps.push_back(MoveStep{*new_name, nullptr});
  } else if (old_name == *new_name) {
    steps.push_back(MoveStep{{}, dest});
  } else {
    // The new name need only be free in the new folder: renamed first where the old folder
    // allows it, else moved first, else through a name free in both.
    auto here = co_await read_dir(std::nullopt, fs, *old_parent, false, true, true);
    if (!here) co_return fail(here.error());
    if (!holds_name(*here, *new_name)) {
      steps = {MoveStep{*new_name, nullptr}, MoveStep{{}, dest}};
    } else if (!holds_name(*listing, old_name)) {
      steps = {MoveStep{{}, dest}, MoveStep{*new_name, nullptr}};
    } else {
      auto aside = free_name_in_both(*here, *listing, *new_name);
      steps = {MoveStep{aside, nullptr}, MoveStep{{}, dest}, MoveStep{*new_name, nullptr}};
    }
  }

  // A decrypted file's waiting upload is keyed by its stored file's path, which the steps change
  // as well: the queue follows that path besides the one shown.
  const EntryHandle stored_file = pending_stored_file(*entry);
  const std::string stored_before = stored_file ? entry_full_path(*stored_file) : std::string();
  const auto follow_stored_file = [&] {
    if (stored_file) queue_path_renamed(stored_before, entry_full_path(*stored_file));
  };

  std::vector<MoveStep> undo;
  std::optional<AppError> failed;
  for (const auto& step : steps) {
    MoveStep back = step.folder ? MoveStep{{}, entry_parent(*entry)} : MoveStep{entry_name(*entry), nullptr};
    if (auto done = co_await take_step(fs, entry, step, notify_changes); !done) {
      failed = done.error();
      break;
    }
    undo.push_back(std::move(back));
  }
  if (!failed && other_account) {
    CopyTaskRequest request;
    request.mode = CopyTaskMode::Move;
    request.items.push_back(CopyTaskItem{entry_full_path(*entry), entry_size(*entry), entry_is_dir(*entry)});
    request.dest_folder = *new_parent;
    if (auto task = co_await add_copy_task(std::move(request)); !task) failed = task.error();
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!failed) {
    if (!other_account) {
      fs_rename_move_path_state(fs, entry, old_path, new_path, notify_changes, executor);
      follow_stored_file();
    }
    co_return Result<void>{};
  }

  // A failed step puts the item back; where that fails too, the layer and the error show where
  // the provider holds it.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    if (auto back = co_await take_step(fs, entry, *it, false); !back) {
      const auto stays = entry_full_path(*entry);
      QV_LOG_ERROR("cloudapi::fs", "rename {} to {}: putting the item back after \"{}\" failed, it stays at {}: {}",
                   old_path, new_path, failed->message(), stays, back.error().message());
      if (!paths_equal(stays, old_path)) {
        fs_rename_move_path_state(fs, entry, old_path, stays, notify_changes, executor);
        follow_stored_file();
      }
      co_return fail(ErrorKind::GeneralFailure,
                     fmt::format("rename {} to {} failed ({}) and the item could not be put back: it stays at {} ({})",
                                 old_path, new_path, failed->message(), stays, back.error().message()));
    }
  }
  co_return fail(*failed);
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
