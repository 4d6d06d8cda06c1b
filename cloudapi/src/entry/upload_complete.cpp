#include "entry/upload_complete.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cache/downloader.h"
#include "entry/entry_listing.h"
#include "entry/local_tmp_file.h"
#include "core/text.h"

namespace qv {

namespace {

// The stored upload path as a path in the entry's folder: a bare name, or a path without any
// parent, lies in the entry's parent folder.
std::string stored_upload_path(const std::string& target, const std::string& parent_path) {
  const auto parent = path_parent(target);
  if (parent && !parent->empty()) return target;
  if (path_is_absolute(target)) return target;
  if (target.empty()) return parent_path;
  if (!parent_path.empty() && parent_path.back() == '/') return parent_path + target;
  return parent_path + "/" + target;
}

// Deletes the first other file of the entry's name in the entry's folder, so the rename can
// take that name. A failed listing skips the check.
boost::asio::awaitable<void> delete_stale_sibling(VirtualFs& fs, EntryHandle entry, EntryHandle parent,
                                                  std::string name) {
  auto listing = co_await entry_read_dir_poll(fs, parent, false);
  if (!listing) co_return;
  const std::string id = entry_id(*entry);
  EntryHandle stale;
  for (const auto& child : *listing) {
    if (child && entry_name(*child) == name && entry_id(*child) != id) {
      stale = child;
      break;
    }
  }
  if (!stale) co_return;
  Result<void> deleted;
  if (entry_local_entry(*stale)) {
    deleted = co_await entry_delete(fs, stale, true);
  } else {
    // The sibling has the uploaded entry's path: the path-keyed steps of entry_delete (open
    // handles, reader, file properties) would hit the uploaded entry, so only the cloud
    // file goes.
    deleted = co_await entry_api(*stale)->delete_file(stale, true);
    if (deleted) stale->cells().deleted.set(true);
  }
  if (!deleted) {
    provider_log(LogLevel::Warn,
                 fmt::format("on_upload_complete: failed to delete pre-existing sibling {} before rename: {}",
                             entry_full_path(*stale), deleted.error().diagnostic()));
  }
}

}  // namespace

boost::asio::awaitable<void> on_upload_complete(VirtualFs& fs, EntryHandle entry, bool success) {
  EntryCells& cells = entry->cells();

  if (EntryHandle target = entry_target_link(*entry)) {
    co_await on_upload_complete(fs, target, success);
  }

  set_link_cell(cells.linked_entry, EntryHandle{});

  // A failed or cancelled upload keeps its whole bookkeeping (replaced version, upload
  // target, temporary file): the temporary file holds the only copy of the written data and
  // the transfer queue retries from it.
  if (success) {
    auto replaced = cells.replaced_id.write([](auto& v) { return std::exchange(v, std::nullopt); });
    if (replaced) {
      auto api = entry_api(*entry);
      auto deleted = co_await api->delete_by_id(*replaced, true);
      if (!deleted) {
        provider_log(LogLevel::Error,
                     fmt::format("entry {} on_upload_completed error in deleteing shadow file, err {}",
                                 entry_name(*entry), deleted.error().diagnostic()));
      }
    }

    if (auto target = entry_upload_target(*entry)) {
      const std::string full_path = entry_full_path(*entry);
      const auto parent_path = path_parent(full_path);
      if (!parent_path) co_return;
      const std::string stored = stored_upload_path(*target, *parent_path);
      const auto stored_name = path_name(stored);
      if (!stored_name) co_return;
      const std::string name = entry_name(*entry);
      auto api = entry_api(*entry);
      if (to_lossy_utf8(*stored_name) != name) {
        if (EntryHandle parent = entry_parent(*entry)) {
          co_await delete_stale_sibling(fs, entry, parent, name);
        }
        auto renamed = co_await api->rename_file(entry, name);
        if (!renamed) {
          provider_log(LogLevel::Error,
                       fmt::format("rename uploadfile failed {}", renamed.error().diagnostic()));
        }
      }
      const auto stored_parent = path_parent(stored);
      if (!stored_parent) co_return;
      if (!paths_equal(*stored_parent, *parent_path)) {
        if (EntryHandle parent = entry_parent(*entry)) {
          auto moved = co_await api->move_file(entry, parent);
          if (!moved) {
            provider_log(LogLevel::Error,
                         fmt::format("move uploadfile failed {}", moved.error().diagnostic()));
          }
        } else {
          provider_log(LogLevel::Error, "move uploadfile failed: unable to find dest path");
        }
      }
      clear_locked_optional_text(cells.upload_target);
    }
  }

  std::shared_ptr<LocalTmpFile> local = entry_local_entry(*entry);
  if (!local) {
    provider_log(LogLevel::Debug,
                 fmt::format("{} on_upload_complete but no localfileentry", entry_full_path(*entry)));
  } else if (success) {
    provider_log(LogLevel::Debug, fmt::format("entry {} upload complete, now delete the local file",
                                              entry_full_path(*entry)));
    const std::string local_path = local->local ? entry_id(*local->local) : std::string();
    auto imported = co_await import_file_to_disk_cache(entry, local_path);
    if (!imported) {
      provider_log(LogLevel::Debug, fmt::format("failed to import uploaded file to cache: {}, path: {}",
                                                imported.error().diagnostic(), local_path));
    }
    std::vector<std::uint64_t> handles = fs.fh_table->open_handles_of_path(entry_full_path(*entry));
    auto removed = co_await local_tmp_close_for_delete(local, std::move(handles), false, true);
    if (!removed) {
      provider_log(LogLevel::Error,
                   fmt::format("error delete local flie {}: {}", local_path, removed.error().diagnostic()));
    }
    cells.known_length.set(std::nullopt);
    set_link_cell(cells.local_entry, std::shared_ptr<LocalTmpFile>{});
  }

  remove_entry_reader(*entry);
}

}  // namespace qv
