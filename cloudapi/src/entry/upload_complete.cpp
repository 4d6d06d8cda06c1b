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
#include "store/dir_cache.h"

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

// The name an old file holds while an upload that replaces it takes its name. It is made of
// the upload's own name, so a completion redone after a crash finds what an earlier run had
// set aside.
constexpr std::string_view kAsidePrefix = ".qv-replaced-";

std::string aside_name_of(std::string_view upload_name) { return std::string(kAsidePrefix).append(upload_name); }

// In the entry's folder, in listing order: the first other file of `name` (neither the entry
// nor the file of id `skip`) and, when `aside` is named, the file under that name. A failed
// listing finds neither.
struct FolderFinds {
  EntryHandle stale;
  EntryHandle aside;
};

boost::asio::awaitable<FolderFinds> find_in_folder(VirtualFs& fs, EntryHandle entry, EntryHandle parent,
                                                   std::string name, std::optional<std::string> skip,
                                                   std::string aside = {}) {
  FolderFinds found;
  auto listing = co_await entry_read_dir_poll(fs, parent, false);
  if (!listing) co_return found;
  const std::string id = entry_id(*entry);
  for (const auto& child : *listing) {
    if (!child || child == entry) continue;
    const std::string child_name = entry_name(*child);
    if (!aside.empty() && !found.aside && child_name == aside) found.aside = child;
    if (found.stale || child_name != name) continue;
    const std::string child_id = entry_id(*child);
    if (child_id != id && child_id != skip) found.stale = child;
  }
  co_return found;
}

boost::asio::awaitable<void> delete_sibling(VirtualFs& fs, EntryHandle stale) {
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

boost::asio::awaitable<void> delete_replaced(const Entry& entry, std::string id) {
  auto deleted = co_await entry_api(entry)->delete_by_id(std::move(id), true);
  if (!deleted) {
    provider_log(LogLevel::Error, fmt::format("entry {} on_upload_completed error in deleteing shadow file, err {}",
                                              entry_name(entry), deleted.error().diagnostic()));
  }
}

// Gives the uploaded file the entry's name without a moment where a reader finds no file
// under it, as far as the provider allows: a rename over the old file where the provider
// replaces (or keeps both until the old one is deleted); where it refuses a taken name, the
// old file is moved aside, the new one renamed in and only then the old one deleted, and a
// new file that cannot take the name puts the old one back. The old file is never deleted
// before the new one holds the name.
boost::asio::awaitable<void> take_name(VirtualFs& fs, EntryHandle entry, std::string name,
                                       std::optional<std::string> replaced, std::string aside_name) {
  auto api = entry_api(*entry);
  EntryHandle parent = entry_parent(*entry);
  auto renamed = co_await api->rename_file(entry, name);
  if (renamed) {
    // With path ids the entry now has the replaced file's id: the rename took that file away.
    if (replaced && *replaced != entry_id(*entry)) co_await delete_replaced(*entry, *replaced);
    if (parent) {
      auto found = co_await find_in_folder(fs, entry, parent, name, replaced, aside_name);
      if (found.stale) co_await delete_sibling(fs, found.stale);
      // An earlier run of this completion, killed once the old file stood aside: the new file
      // holds the name now, so the old one goes.
      if (found.aside) {
        co_await delete_sibling(fs, found.aside);
        if (fs.dir_cache) {
          fs.dir_cache->remove_child_from_cache(entry_full_path(*parent), aside_name, false,
                                                entry_in_search_folder(*entry));
        }
      }
    }
    co_return;
  }

  EntryHandle old;
  const bool by_id = replaced.has_value();
  if (by_id) {
    old = entry_new(new_entry(*replaced, name, FileType::RegularFile, 0), *api);
    if (parent) entry_set_parent(*old, parent);
  } else if (parent) {
    old = (co_await find_in_folder(fs, entry, parent, name, std::nullopt)).stale;
  }
  Result<void> aside = renamed;
  if (old) aside = co_await entry_api(*old)->rename_file(old, aside_name);
  if (old && !aside && parent) {
    // An earlier run of this completion, killed after the new file took the name, left the
    // version before it aside: that one is older than what the name holds now, so it goes.
    if (auto left = (co_await find_in_folder(fs, entry, parent, aside_name, std::nullopt)).stale; left && left != old) {
      co_await delete_sibling(fs, left);
      aside = co_await entry_api(*old)->rename_file(old, aside_name);
    }
  }
  if (!old || !aside) {
    provider_log(LogLevel::Error, fmt::format("rename uploadfile failed {}", renamed.error().diagnostic()));
    co_return;
  }
  if (auto placed = co_await api->rename_file(entry, name); !placed) {
    provider_log(LogLevel::Error, fmt::format("rename uploadfile failed {}", placed.error().diagnostic()));
    if (auto back = co_await entry_api(*old)->rename_file(old, name); !back) {
      provider_log(LogLevel::Error, fmt::format("the replaced file {} stays at {}: {}", name, entry_id(*old),
                                                back.error().diagnostic()));
    }
    co_return;
  }
  if (by_id) {
    co_await delete_replaced(*entry, entry_id(*old));
  } else {
    co_await delete_sibling(fs, old);
  }
  // A listing in the moment the old file stood aside would keep its hidden name.
  if (parent && fs.dir_cache) {
    fs.dir_cache->remove_child_from_cache(entry_full_path(*parent), aside_name, false, entry_in_search_folder(*entry));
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
    // The replaced version, unless the provider's ids are paths and the new file has its id
    // now: deleting that id would delete the upload.
    if (replaced && *replaced == entry_id(*entry)) replaced.reset();
    if (auto target = entry_upload_target(*entry)) {
      const std::string full_path = entry_full_path(*entry);
      const auto parent_path = path_parent(full_path);
      const std::string stored = parent_path ? stored_upload_path(*target, *parent_path) : std::string();
      const auto stored_name = parent_path ? path_name(stored) : std::nullopt;
      if (!stored_name) {
        if (replaced) co_await delete_replaced(*entry, *replaced);
        co_return;
      }
      const std::string name = entry_name(*entry);
      auto api = entry_api(*entry);
      // An upload under a name of its own takes the entry's name before the replaced version goes.
      if (const std::string generated = to_lossy_utf8(*stored_name); generated != name) {
        co_await take_name(fs, entry, name, replaced, aside_name_of(generated));
        // A listing made while the upload stood under its own name keeps that name in the
        // folder's cached listing, beside the file that now holds the content.
        if (const auto stored_folder = path_parent(stored); stored_folder && fs.dir_cache) {
          fs.dir_cache->remove_child_from_cache(*stored_folder, generated, false, entry_in_search_folder(*entry));
        }
      } else if (replaced) {
        co_await delete_replaced(*entry, *replaced);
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
    } else if (replaced) {
      co_await delete_replaced(*entry, *replaced);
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
