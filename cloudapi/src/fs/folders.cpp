// Folder creation and deletion. Each level of a mkdir is checked and created under the parent's
// operation lock, so two creators of one folder make it once.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "cache/downloader.h"
#include "core/logging.h"
#include "entry/entry_listing.h"
#include "entry/local_tmp_file.h"
#include "fs/fs_ops.h"
#include "transfers/transfers.h"

namespace qv {

namespace {

constexpr const char* kLogTarget = "cloudapi::fs";
// The most entries one provider call deletes.
constexpr std::size_t kDeleteChunk = 1000;

// The cached-listing and announcement steps after a provider removed an entry.
boost::asio::awaitable<void> forget_deleted(VirtualFs& fs, const Entry& entry, const std::string& path,
                                            bool notify_changes) {
  fs.local_entries->remove_path_and_ancestors(path);
  co_await queue_path_deleted(path);
  const auto api = entry_api(entry);
  const bool is_dir = entry_is_dir(entry);
  if (auto parent = path_parent(path); parent && fs.dir_cache && (api->is_search_api() || !api->bypass_dir_cache()))
    fs.dir_cache->remove_child_from_cache(*parent, entry_name(entry), is_dir, entry_in_search_folder(entry));
  const auto executor = co_await boost::asio::this_coro::executor;
  publish_fs_change(fs, FsChangeEvent{FsChangeEvent::Kind::Deleted, path, {}, is_dir}, notify_changes, executor);
}

}  // namespace

ApiTask<EntryHandle> mkdir(std::optional<Requester> requester, VirtualFs& fs, std::string_view path_in,
                           bool notify_changes) {
  std::string path(path_in);
  if (auto valid = validate_vfs_path(path); !valid) co_return fail(valid.error());
  if (auto mapped = map_entry_name(path)) path = std::move(*mapped);

  auto found = co_await find_by_path(fs, path, false, false);
  if (found) {
    if (entry_is_dir(**found)) co_return *found;
    co_return fail(ErrorKind::IsARegularFile,
                   fmt::format("create dir {}, it exitsts and is a regular file", path));
  }
  if (found.error().kind() != ErrorKind::NotFound) co_return fail(found.error());

  auto current = co_await find_by_path(fs, "/", false, false);
  if (!current) co_return fail(current.error());
  EntryHandle folder = *current;
  std::string kept = "/";
  for (const auto& component : path_components(path)) {
    kept = join_path(kept, component);
    if (entry_api(*folder)->is_read_only())
      co_return fail(ErrorKind::Unsupported,
                     fmt::format("create_dir {}: the destination cloud is read-only", kept));
    auto level = co_await entry_mkdir(fs, folder, std::string(component), notify_changes);
    if (!level) co_return fail(level.error());
    auto [child, created] = std::move(*level);
    if (created) {
      entry_set_parent(*child, folder);
      (void)entry_api(*folder)->add_root_entry(child);
      if (fs.dir_cache && !entry_source_api(*folder)->is_local())
        fs.dir_cache->add_child_to_cache(entry_full_path(*folder), child, entry_in_search_folder(*child));
      const auto full = entry_full_path(*child);
      log_fs_op(fs, "mkdir", requester, {full}, std::nullopt, false);
      const auto executor = co_await boost::asio::this_coro::executor;
      publish_fs_change(fs, FsChangeEvent{FsChangeEvent::Kind::Created, full, {}, true}, notify_changes, executor);
    }
    folder = std::move(child);
  }
  co_return folder;
}

ApiTask<void> delete_entry(std::optional<Requester> requester, VirtualFs& fs, EntryHandle entry,
                           bool allow_search_results, bool notify_changes, bool permanently) {
  const auto path = entry_full_path(*entry);
  log_fs_op(fs, "delete", requester, {path}, std::nullopt, false);
  if (!allow_search_results && entry_in_search_folder(*entry))
    co_return fail(ErrorKind::PermissionDenied, "Can not delete search result files from file system");
  if (entry->is_root || !path_parent(path))
    co_return fail(ErrorKind::PermissionDenied, "the root folder cannot be deleted");
  entry->cells().write_state.set(0);
  // A decrypted file's waiting upload is keyed by its stored file's path: it goes too.
  const EntryHandle stored_file = pending_stored_file(*entry);
  const std::string stored_path = stored_file ? entry_full_path(*stored_file) : std::string();
  if (auto deleted = co_await entry_delete(fs, entry, permanently); !deleted) co_return fail(deleted.error());
  co_await forget_deleted(fs, *entry, path, notify_changes);
  if (stored_file) co_await queue_path_deleted(stored_path);
  co_return Result<void>{};
}

ApiTask<void> delete_paths(std::optional<Requester> requester, VirtualFs& fs,
                           std::vector<std::string> paths, bool notify_changes, bool permanently) {
  // Resolve everything first: a missing path is reported before anything is deleted.
  struct Item {
    std::string path;
    EntryHandle entry;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Item>> by_account;
  for (auto& path : paths) {
    auto entry = co_await find_by_path(fs, path, false, false);
    if (!entry) co_return fail(entry.error());
    if ((*entry)->is_root || !path_parent(path))
      co_return fail(ErrorKind::PermissionDenied, "the root folder cannot be deleted");
    by_account[{(*entry)->api_name, (*entry)->api_user}].push_back(Item{std::move(path), *entry});
  }
  log_fs_op(fs, "delete", requester, paths, std::nullopt, false);
  // A failed deletion is logged and the rest go on; the last failure is the result.
  Result<void> result;
  for (auto& [account, items] : by_account) {
    // Files with local content go through the entry model one by one (their temporary files and
    // handles); the rest of an account is one provider batch.
    std::vector<EntryHandle> batch;
    std::vector<Item> batched;
    for (auto& item : items) {
      if (entry_local_entry(*item.entry) || entry_linked_entry(*item.entry) || entry_upload_target(*item.entry) ||
          pending_stored_file(*item.entry)) {
        auto r = co_await delete_entry(std::nullopt, fs, item.entry, false, notify_changes, permanently);
        if (!r) {
          QV_LOG_ERROR(kLogTarget, "delete_local_entries error {}", r.error().message());
          result = fail(r.error());
        }
        continue;
      }
      if (entry_in_search_folder(*item.entry))
        co_return fail(ErrorKind::PermissionDenied, "Can not delete search result files from file system");
      batch.push_back(item.entry);
      batched.push_back(std::move(item));
    }
    if (batch.empty()) continue;
    // Handles open on them stay open until they are closed, as for one deletion.
    std::vector<std::vector<EntryHandle>> open;
    for (const auto& item : batched) {
      open.push_back(fs.fh_table->file_entries_of_path(item.path));
      remove_entry_reader(*item.entry);
    }
    // One provider call per chunk of at most kDeleteChunk entries; a failed chunk's entries
    // stay as they are.
    auto api = entry_api(*batch.front());
    for (std::size_t begin = 0; begin < batch.size(); begin += kDeleteChunk) {
      const std::size_t end = std::min(batch.size(), begin + kDeleteChunk);
      std::vector<EntryHandle> chunk(batch.begin() + static_cast<std::ptrdiff_t>(begin),
                                     batch.begin() + static_cast<std::ptrdiff_t>(end));
      if (auto r = co_await api->delete_files(std::move(chunk), permanently); !r) {
        QV_LOG_ERROR(kLogTarget, "delete_entries error {}", r.error().message());
        result = fail(r.error());
        continue;
      }
      for (std::size_t i = begin; i < end; ++i) {
        const auto& item = batched[i];
        item.entry->cells().write_state.set(0);
        entry_mark_deleted(*item.entry);
        for (const auto& other : open[i]) other->cells().deleted.set(true);
        co_await forget_deleted(fs, *item.entry, entry_full_path(*item.entry), notify_changes);
      }
    }
  }
  QV_LOG_DEBUG(kLogTarget, "deleted {} paths in {} accounts", paths.size(), by_account.size());
  co_return result;
}

}  // namespace qv
