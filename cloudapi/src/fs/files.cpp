// Creating, opening and closing files. Closing is where written content is handed to the
// upload queue: exactly once per close that finds unflushed changes; complete_upload_entry is
// where it comes back.
#include <unistd.h>

#include <fmt/format.h>

#include "config/settings.h"
#include "core/logging.h"
#include "entry/entry_listing.h"
#include "entry/entry_read.h"
#include "entry/local_tmp_file.h"
#include "entry/upload_complete.h"
#include "fs/fs_ops.h"
#include "fs/requester.h"
#include "transfers/transfers.h"

namespace qv {

namespace {

constexpr const char* kLogTarget = "cloudapi::fs";

// The last handle of a file deleted while open is closed: its temporary file goes.
boost::asio::awaitable<void> drop_deleted_content(const Entry& entry) {
  auto local = entry.cells().local_entry.write([](auto& cell) { return std::exchange(cell, nullptr); });
  if (!local) co_return;
  if (auto removed = co_await local_tmp_close_for_delete(local, {}, false, true); !removed) {
    QV_LOG_WARN(kLogTarget, "temporary file of the deleted {} not removed: {}", entry_full_path(entry),
                removed.error().message());
  }
}

}  // namespace

ApiTask<std::uint64_t> open_for_hash(Requester requester, VirtualFs& fs, EntryHandle entry,
                                     std::uint32_t access_mode) {
  if (!entry_is_file(*entry))
    co_return fail(ErrorKind::IsADirectory,
                   fmt::format("can't open a directory as file {}", entry_full_path(*entry)));
  if (auto refused = refused_by_block_list(requester))
    co_return fail(ErrorKind::PermissionDenied, fmt::format("process {} is not allowed to open file", *refused));
  const auto fh = next_fh(fs);
  if (auto opened = co_await entry_open_file(entry, fh, access_mode); !opened) co_return fail(opened.error());
  insert_into_fh_table(fs, fh, std::move(requester), std::move(entry));
  co_return fh;
}

namespace {

// create_file once the folder is known (or its lookup failed): path is valid and mapped.
ApiTask<std::uint64_t> create_in_folder(Requester requester, VirtualFs& fs, std::string path,
                                        Result<EntryHandle> parent, std::uint32_t create_options) {
  auto parent_path = path_parent(path);
  auto name = path_name(path);
  // Not a conditional expression around the co_awaits: GCC 12 destroys its result twice.
  bool exists = false;
  if (parent && name && entry_is_dir(**parent)) {
    exists = (co_await find_child(fs, *parent, *parent_path, *name)).has_value();
  } else {
    exists = (co_await find_by_path(fs, path, false, false)).has_value();
  }
  if (exists) co_return fail(ErrorKind::AlreadyExists, fmt::format("create file {} already exists", path));
  if (!parent_path)
    co_return fail(ErrorKind::NotFound, fmt::format("create_file {} error: parent path not found", path));
  if (!name) co_return fail(ErrorKind::NotFound, fmt::format("create_file {} error: filename not found", path));
  if (auto valid = validate_entry_name(*name); !valid) co_return fail(valid.error());
  if (!parent) co_return fail(parent.error());
  if (!entry_is_dir(**parent))
    co_return fail(ErrorKind::NotADirectory, fmt::format("create_file {}: {} is not a directory", path, *parent_path));
  if (entry_api(**parent)->is_read_only())
    co_return fail(ErrorKind::Unsupported, fmt::format("create_file {}: the destination cloud is read-only", path));

  const auto fh = next_fh(fs);
  auto created = co_await entry_create_file(*parent, *name, fh, create_options, true, true);
  if (!created) co_return fail(created.error());
  EntryHandle entry = *created;
  entry_set_parent(*entry, *parent);
  if (auto r = entry_api(**parent)->add_root_entry(entry); !r) co_return fail(r.error());
  const auto full = entry_full_path(*entry);
  if (entry_is_remote(*entry)) fs.local_entries->insert(full, entry);
  if (fs.dir_cache && !entry_source_api(**parent)->is_local())
    fs.dir_cache->add_child_to_cache(*parent_path, entry, true);
  // The handle holds the entry just made: a second lookup could meet a listing that does not
  // show it yet (a provider that bypasses the cache) and lose the new file.
  QV_LOG_DEBUG(kLogTarget, "create_file insert_into_fh_table {} fh={}", full, fh);
  insert_into_fh_table(fs, fh, std::move(requester), std::move(entry));
  co_return fh;
}

// The path validated and mapped for storage.
Result<std::string> creatable_path(const VirtualFs& fs, const Requester& requester, std::string_view path_in) {
  std::string path(path_in);
  log_fs_op(fs, "create_file", requester, {path}, std::nullopt, false);
  if (auto valid = validate_vfs_path(path); !valid) return fail(valid.error());
  if (auto mapped = map_entry_name(path)) path = std::move(*mapped);
  return path;
}

}  // namespace

ApiTask<std::uint64_t> create_file(Requester requester, VirtualFs& fs, std::string_view path_in,
                                   std::uint32_t create_options) {
  Result<std::string> path = creatable_path(fs, requester, path_in);
  if (!path) co_return fail(path.error());
  // The folder first: the name is then looked up from it rather than from the root again.
  const auto parent_path = path_parent(*path);
  Result<EntryHandle> parent = fail(ErrorKind::NotFound, "no parent");
  if (parent_path) parent = co_await find_by_path(fs, *parent_path, false, false);
  co_return co_await create_in_folder(std::move(requester), fs, std::move(*path), std::move(parent),
                                      create_options);
}

ApiTask<std::uint64_t> create_file_in(Requester requester, VirtualFs& fs, EntryHandle parent,
                                      std::string_view path_in, std::uint32_t create_options) {
  Result<std::string> path = creatable_path(fs, requester, path_in);
  if (!path) co_return fail(path.error());
  co_return co_await create_in_folder(std::move(requester), fs, std::move(*path), std::move(parent),
                                      create_options);
}

ApiTask<std::pair<std::uint64_t, EntryHandle>> open_path(Requester requester, VirtualFs& fs,
                                                         std::string_view path, std::uint32_t access_mode) {
  auto entry = co_await find_by_path(fs, path, false, false);
  if (!entry) co_return fail(entry.error());
  if (entry_is_dir(**entry)) {
    const auto fh = next_fh(fs);
    insert_into_fh_table(fs, fh, std::move(requester), *entry);
    co_return std::pair<std::uint64_t, EntryHandle>{fh, *entry};
  }
  auto fh = co_await open_for_hash(std::move(requester), fs, *entry, access_mode);
  if (!fh) co_return fail(fh.error());
  co_return std::pair<std::uint64_t, EntryHandle>{*fh, *entry};
}

ApiTask<bool> close_file(VirtualFs& fs, std::uint64_t fh, std::uint32_t close_kind, bool notify_changes) {
  auto record = fs.fh_table->remove(fh);
  if (!record) co_return false;
  auto entry = record->entry;
  // The content of a file deleted while open goes with it: nothing is flushed or uploaded.
  const bool deleted = entry->cells().deleted.get();
  if (entry_is_file(*entry) && !deleted) {
    auto flushed = co_await entry_flush(entry, fh);
    if (!flushed) {
      // The handle is gone already; the entry's own handle is closed too so nothing stays
      // open, and the content keeps its written mark for the next close to upload.
      (void)co_await entry_close_handle(entry, fh);
      QV_LOG_ERROR(kLogTarget, "close {} fh={} flush error {}", entry_full_path(*entry), fh,
                   flushed.error().message());
      co_return fail(flushed.error());
    }
    if (*flushed) {
      const auto executor = co_await boost::asio::this_coro::executor;
      publish_fs_change(fs, FsChangeEvent{FsChangeEvent::Kind::Created, entry_full_path(*entry), {}, false},
                        notify_changes, executor);
      if (auto queued = co_await queue_upload_task(record->requester, entry, close_kind == kCloseUploadAtOnce);
          !queued) {
        // Still written: the next close queues it again.
        entry->cells().write_state.set(1);
        (void)co_await entry_close_handle(entry, fh);
        co_return fail(queued.error());
      }
    }
  }
  auto closed = co_await entry_close_handle(entry, fh);
  // Read again: a deletion may have kept the temporary file for this handle meanwhile.
  if (entry->cells().deleted.get() && !fs.fh_table->holds(*entry)) co_await drop_deleted_content(*entry);
  if (!closed) co_return fail(closed.error());
  co_return true;
}

namespace {

// The entry a file written through a decrypted entry is shown as: its stored file uploads and
// knows its path only in stored names, so the path table is searched for the entry whose stored
// file it is. None for any other upload.
std::optional<std::pair<std::string, EntryHandle>> decrypted_entry_of(const VirtualFs& fs, const Entry& stored) {
  // Every name in an encrypted folder is stored with that mark: other uploads skip the search
  // (it copies the whole table).
  if (entry_target_link(stored) || !entry_name(stored).ends_with(".qvcrypto")) return std::nullopt;
  for (auto& [path, e] : fs.local_entries->all()) {
    const auto link = entry_source_ref(*e);
    // A decrypted entry's link holds its folder's password; a search result's holds none.
    if (link && !link->password.empty() && link->underlying && &link->underlying->cells() == &stored.cells())
      return std::pair{path, e};
  }
  return std::nullopt;
}

// What the folder's cached listing shows of a completed upload: the entry it stands for, or for
// an upload through a decrypted entry or into an encrypted folder a view of the stored file as
// it now is at the provider (the entry the upload stood for reaches it through a stand-in made
// before the upload, which the provider does not know). None when no view opens: the next
// listing shows the file.
boost::asio::awaitable<EntryHandle> shown_after_upload(EntryHandle entry, EntryHandle decrypted) {
  // A file written through a decrypted entry is shown as that entry, wherever it was moved.
  EntryHandle target = decrypted ? decrypted : entry_target_link(*entry);
  EntryHandle folder;
  std::shared_ptr<const CryptLink> link;
  if (target) {
    link = target->cells().crypt_link.get();
    if (!link) co_return target;
    folder = entry_parent(*target);
  } else {
    // A stored file that was there before, written through a decrypted entry opened by path
    // (which no table holds): its folder is the decrypted one.
    folder = entry_parent(*entry);
    link = folder ? folder->cells().crypt_link.get() : nullptr;
    if (!link || link->password.empty()) co_return entry;
  }
  auto view = co_await encrypt_entry_name(entry, link->password);
  if (!view || !*view) {
    if (!view)
      QV_LOG_WARN(kLogTarget, "no view of the uploaded {}: {}", entry_full_path(*entry), view.error().message());
    co_return nullptr;
  }
  if (folder) entry_set_parent(**view, folder);
  co_return *view;
}

}  // namespace

boost::asio::awaitable<void> complete_upload_entry(VirtualFs& fs, EntryHandle entry, bool success) {
  std::string full = entry_full_path(*entry);
  EntryHandle decrypted;
  if (auto found = decrypted_entry_of(fs, *entry)) std::tie(full, decrypted) = std::move(*found);
  const auto parent = path_parent(full);
  const auto name = path_name(full);
  if (!parent || !name) co_return;
  fs.local_entries->remove(full);
  const auto api = entry_source_api(*entry);
  const bool cached = fs.dir_cache && !api->is_local() && (api->is_search_api() || !api->bypass_dir_cache());
  if (!success && cached) fs.dir_cache->remove_child_from_cache(*parent, *name, false, entry_in_search_folder(*entry));
  co_await on_upload_complete(fs, entry, success);
  if (success && cached) {
    // Only into a listing already cached: a listing of this one child would hide the others.
    if (EntryHandle shown = co_await shown_after_upload(entry, decrypted))
      (void)fs.dir_cache->add_child_to_cached_listing(*parent, std::move(shown), false);
  }
}

}  // namespace qv
