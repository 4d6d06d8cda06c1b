#include "fs/upload_dest.h"

#include <fmt/format.h>

#include "api/crypted/crypted_api.h"
#include "api/remote_rpc/remote_rpc_api.h"
#include "core/logging.h"
#include "core/text.h"
#include "crypt/crypt_format.h"
#include "crypt/crypted_name.h"
#include "fs/fs_ops.h"
#include "store/dir_cache.h"
#include "transfers/transfer_hooks.h"

namespace qv {

ApiTask<void> link_entry_to_path(VirtualFs& fs, EntryHandle entry, std::string_view path) {
  if (entry_linked_entry(*entry)) co_return Result<void>{};
  auto found = co_await find_by_path(fs, path, false, false);
  if (!found) co_return fail(found.error());
  attr_set_size(entry->cells().attrib, entry_size(**found));
  entry->cells().linked_entry.set(*found);
  co_return Result<void>{};
}

void set_entry_memory_content(Entry& entry, Bytes bytes) {
  entry.inline_content = std::make_shared<const Bytes>(std::move(bytes));
}

void bind_local_file_entry(AttrCell& attrib, LazyGuarded<std::shared_ptr<LocalTmpFile>>& slot,
                           std::shared_ptr<LocalTmpFile> local) {
  if (local && local->local) attr_set_size(attrib, entry_size(*local->local));
  slot.set(std::move(local));
}

namespace {

// The stored file of a pending upload into a decrypted view: a new base entry under the stored
// name whose content reads as the plain entry sealed under fresh keys, so the base provider
// only ever receives ciphertext.
ApiTask<EntryHandle> pair_with_stored_file(std::shared_ptr<const CryptedFile> folder, EntryHandle plain,
                                           std::uint64_t plain_size) {
  const std::string& password = folder->password;
  auto stored_name = encrypt_file_name(entry_name(*plain), password);
  if (!stored_name) co_return fail(stored_name.error());
  CryptKeys keys = co_await new_crypt_keys_async(password);
  const EntryHandle base_folder = folder->underlying;
  auto base = entry_new(new_entry(std::nullopt, *stored_name, FileType::RegularFile, crypted_stored_size(plain_size)),
                        *entry_api(*base_folder));
  entry_set_parent(*base, base_folder);

  auto content = std::make_shared<CryptedContent>(password, std::move(keys));
  const auto link_to = [&](EntryHandle underlying) {
    auto file = std::make_shared<CryptedFile>();
    file->password = password;
    file->name.set(entry_name(*plain));
    file->underlying = std::move(underlying);
    file->content = content;
    return std::shared_ptr<const CryptedFile>(std::move(file));
  };
  attr_set_size(plain->cells().attrib, plain_size);
  set_link_cell(plain->cells().crypt_link, link_to(base));

  // The base entry reads through this target: the crypt link gives the keys, its linked entry
  // the plain bytes (the completed upload drops that link). The keys are loaded, so the link's
  // base file is never read: a stand-in, since the base entry itself there would keep the
  // base entry and its target alive through each other.
  auto target = entry_new(entry_attr_snapshot(*plain), *new_crypted_api_handle());
  entry_set_parent(*target, entry_parent(*plain));
  set_link_cell(target->cells().crypt_link, link_to(entry_new(entry_attr_snapshot(*base), *entry_api(*base))));
  target->cells().linked_entry.set(plain);
  base->cells().target_link.set(target);
  co_return base;
}

// The name an upload into an encrypted folder is stored under until it takes its own: the
// stored form of the given name (kept when it is one already, as for a task restored from its
// row), bare so that completion renames it in the stored file's folder.
Result<std::string> stored_upload_target(const CryptedFile& folder, std::string_view target) {
  const auto name = path_name(target);
  if (!name || name->empty()) return fail(ErrorKind::InvalidData, "upload target without a name");
  const std::string text = to_lossy_utf8(*name);
  if (text.ends_with(CRYPTED_NAME_MARKER) && decrypt_own_file_name(text, folder.password)) return text;
  return encrypt_file_name(text, folder.password);
}

}  // namespace

Result<EntryHandle> remote_upload_source_entry(const std::string& upload_id) {
  auto session = find_remote_channel(upload_id);
  if (!session) return fail(ErrorKind::NotFound, "grpc upload session not found");
  const auto slash = session->target_path.rfind('/');
  std::string name = slash == std::string::npos ? session->target_path : session->target_path.substr(slash + 1);
  if (name.empty() || !is_valid_utf8(name)) return fail(ErrorKind::InvalidData, "invalid file name in grpc session");
  auto api = new_remote_rpc_api_handle();
  auto source = entry_new(new_entry(upload_id, std::move(name), FileType::RegularFile, session->file_size), *api);
  source->cells().hashes.set(session->known_hashes);
  return source;
}

ApiTask<EntryHandle> prepare_upload_destination(Requester requester, VirtualFs& fs, UploadDestination dest) {
  if (auto valid = validate_entry_name(dest.file_name); !valid) co_return fail(valid.error());
  const auto target = join_path(dest.folder, dest.file_name);
  // Content another instance sends for an existing file replaces it: the upload gets an entry of
  // its own bound to that content, and the listed file stays as it is until the upload is
  // complete. Any other source finds its existing target as it is.
  const bool pulled = std::holds_alternative<TransferSource::RemoteGrpc>(dest.source.value);
  std::optional<EntryHandle> replaced;
  if (auto existing = co_await find_by_path(fs, target, false, false)) {
    if (!pulled || !entry_is_file(**existing)) co_return *existing;
    replaced = *existing;
  }

  auto found = co_await find_by_path(fs, dest.folder, false, false);
  EntryHandle folder;
  if (found) {
    folder = *found;
  } else {
    auto made = co_await mkdir(requester, fs, dest.folder, dest.notify_changes);
    if (!made) co_return fail(made.error());
    folder = *made;
  }
  if (!entry_is_dir(*folder))
    co_return fail(ErrorKind::NotADirectory, fmt::format("upload destination {} is not a directory", dest.folder));
  auto crypted_folder = crypted_file_of(*folder);
  if (replaced && crypted_folder) co_return *replaced;
  if (entry_source_ref(*folder) && (!crypted_folder || !crypted_folder->underlying))
    co_return fail(ErrorKind::NotFound, "base folder of the encrypted folder not found");

  const auto api = entry_api(*folder);
  auto entry = entry_new(new_entry(std::nullopt, dest.file_name, FileType::RegularFile, 0), *api);
  const bool remote_path = std::holds_alternative<TransferSource::RemotePath>(dest.source.value);
  if (const auto* p = std::get_if<TransferSource::SourcePath>(&dest.source.value)) {
    auto bound = co_await entry_bind_local_file(entry, p->value, dest.written_ranges.value_or(std::vector<ByteRange>{}),
                                                dest.replaced_id);
    if (!bound) co_return fail(bound.error());
  } else if (auto* c = std::get_if<TransferSource::SourceContent>(&dest.source.value)) {
    if (crypted_folder) attr_set_size(entry->cells().attrib, c->value.size());
    set_entry_memory_content(*entry, std::move(c->value));
  } else if (const auto* r = std::get_if<TransferSource::RemotePath>(&dest.source.value)) {
    if (auto linked = co_await link_entry_to_path(fs, entry, r->value); !linked) co_return fail(linked.error());
  } else {
    const auto& upload_id = std::get<TransferSource::RemoteGrpc>(dest.source.value).value;
    auto source = remote_upload_source_entry(upload_id);
    if (!source) co_return fail(source.error());
    attr_set_size(entry->cells().attrib, entry_size(**source));
    entry->cells().linked_entry.set(*source);
  }
  entry_set_parent(*entry, folder);

  EntryHandle result = entry;
  if (crypted_folder) {
    auto stored = co_await pair_with_stored_file(crypted_folder, entry, entry_size(*entry));
    if (!stored) co_return fail(stored.error());
    result = *stored;
  }

  auto& cells = result->cells();
  if (dest.upload_target && crypted_folder) {
    auto stored = stored_upload_target(*crypted_folder, *dest.upload_target);
    if (!stored) co_return fail(stored.error());
    cells.upload_target.set(std::optional<std::string>(std::move(*stored)));
  } else if (dest.upload_target) {
    cells.upload_target.set(dest.upload_target);
  }
  if (dest.replaced_id) {
    cells.replaced_id.set(dest.replaced_id);
    // The stored file keeps its stored size: the task's size counts plain bytes.
    if (!crypted_folder) attr_set_size(cells.attrib, dest.size);
  }
  if (dest.shadow_id) cells.shadow_id.set(dest.shadow_id);

  if (!remote_path && !replaced && !dest.file_name.ends_with(kUnlistedUploadSuffix)) {
    if (auto added = api->add_root_entry(entry); !added) co_return fail(added.error());
    fs.local_entries->insert(entry_full_path(*entry), entry);
    // In memory only: a pending upload is not a listed file after a restart. A local folder's
    // listings bypass the cache, so a cached listing of it would never be refreshed.
    if (fs.dir_cache && !entry_source_api(*folder)->is_local())
      fs.dir_cache->add_child_to_cache(entry_full_path(*folder), entry, true);
  }
  co_return result;
}

void install_upload_destination_hook() {
  auto hooks = transfer_fs_hooks();
  hooks.prepare_upload_destination = [](Requester requester, UploadTaskRecord record,
                                        std::shared_ptr<UploadTask>) -> ApiTask<EntryHandle> {
    VirtualFs* fs = process_vfs();
    if (!fs) co_return fail(ErrorKind::NotFound, "prepare_upload_destination: the file system is not ready");
    UploadDestination dest;
    dest.folder = record.dest_path;
    dest.file_name = record.filename;
    dest.source = std::move(record.entry_source);
    dest.size = record.size;
    dest.upload_target = record.upload_filename;
    dest.shadow_id = record.upload_string;
    dest.replaced_id = record.shadow_file_id;
    if (record.local_data_range) {
      std::vector<ByteRange> ranges;
      for (const auto& [start, end] : *record.local_data_range) ranges.push_back(ByteRange{start, end});
      dest.written_ranges = std::move(ranges);
    }
    co_return co_await prepare_upload_destination(std::move(requester), *fs, std::move(dest));
  };
  set_transfer_fs_hooks(std::move(hooks));
}

}  // namespace qv
