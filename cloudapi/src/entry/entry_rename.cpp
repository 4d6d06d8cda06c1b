// Renaming and moving entries, renaming an account's folder, and creating folders.
#include <fmt/format.h>

#include "cache/downloader.h"
#include "entry/entry_listing.h"
#include "entry/entry_listing_internal.h"
#include "entry/local_tmp_file.h"

namespace qv {

namespace {

// Process-wide slot for the account folder registry, created on first use. It holds null until
// set_cloud_account_folders runs, and rename_api answers NotFound while it does.
Guarded<std::shared_ptr<CloudAccountFolders>>& account_folders_cell() {
  static Guarded<std::shared_ptr<CloudAccountFolders>> cell;
  return cell;
}

// Length in bytes of the Unicode white-space character that ends text, or 0.
std::size_t trailing_white_space_length(std::string_view text) {
  // Works backwards over the raw bytes, so the name need not be valid UTF-8: a tail that matches
  // none of the patterns counts as no white space.
  const auto n = text.size();
  // Counts from the end: byte(1) is the last byte. The size checks before each use keep back from
  // exceeding n.
  auto byte = [&](std::size_t back) { return static_cast<unsigned char>(text[n - back]); };
  if (n >= 1) {
    const auto c = byte(1);
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  }
  // The two-byte forms of U+0085 and U+00A0.
  if (n >= 2 && byte(2) == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (n >= 3) {
    const unsigned a = byte(3), b = byte(2), c = byte(1);
    // Joins the payload bits of a three-byte sequence: E3 80 80 gives 0x3000, the ideographic
    // space. The value counts only when three_byte confirms the lead and continuation bits.
    const unsigned cp = ((a & 0x0F) << 12) | ((b & 0x3F) << 6) | (c & 0x3F);
    const bool three_byte = (a & 0xF0) == 0xE0 && (b & 0xC0) == 0x80 && (c & 0xC0) == 0x80;
    if (three_byte && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                       cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000))
      return 3;
  }
  return 0;
}

}  // namespace

std::string trim_trailing_white_space(std::string_view name) {
  // Each pass removes one whole character, so mixed endings such as a space followed by U+3000
  // take two passes. A name made only of white space ends up empty.
  for (auto len = trailing_white_space_length(name); len != 0; len = trailing_white_space_length(name))
    name.remove_suffix(len);
  return std::string(name);
}

void set_cloud_account_folders(std::shared_ptr<CloudAccountFolders> registry) {
  account_folders_cell().set(std::move(registry));
}

ApiTask<void> rename_api(std::string api_name, std::string api_user, std::string new_name, bool save) {
  // The local copy of the pointer keeps the registry alive across the save below, even if another
  // one is installed meanwhile.
  auto registry = account_folders_cell().get();
  const auto not_found = fmt::format("rename_api, {}/{} not found", api_name, api_user);
  if (!registry) co_return fail(ErrorKind::NotFound, not_found);

  // Tells an account the registry never found (the callback did not run) from a failure inside or
  // after the callback, whose own error is passed on.
  bool reached = false;
  bool upload = false;
  // Captures locals by reference, which holds because update_folder_path is a plain call that
  // returns before they go. Only the last component changes: /a/old with new_name "new" becomes
  // /a/new.
  const std::function<Result<std::string>(const std::string&, const CloudStorageApi&)> change =
      [&](const std::string& folder_path, const CloudStorageApi& provider) -> Result<std::string> {
    reached = true;
    upload = !provider.is_login_local_only();
    auto parent = path_parent(folder_path);
    if (!parent)
      return fail(ErrorKind::NotFound,
                  fmt::format("rename_api, {}/{} parent path not found", api_name, api_user));
    return join_vfs_path(*parent, new_name);
  };
  auto updated = registry->update_folder_path(api_name, api_user, change);
  if (!updated) {
    if (!reached) co_return fail(ErrorKind::NotFound, not_found);
    co_return fail(updated.error());
  }
  // The folder path is already updated here, so a failed save reports an error with the new path
  // still in the registry.
  if (save) {
    auto saved = co_await registry->save_cloud_api_data_encrypted(upload);
    if (!saved) co_return fail(saved.error());
  }
  co_return Result<void>{};
}

ApiTask<void> entry_rename(VirtualFs& fs, EntryHandle entry, std::string new_name, bool notify_changes) {
  // Trimmed before the comparisons below, so that under the Windows mapping "a " counts as the
  // name "a".
  const std::string name = windows_name_mapping() ? trim_trailing_white_space(new_name) : new_name;
  // A name with a separator or a dot component would reach another folder.
  if (auto valid = validate_entry_name(name); !valid) co_return fail(valid.error());
  // Held to the end. detail::create_local_file takes the same lock, so it cannot attach a
  // temporary file between the choice of branch and the rename.
  auto permit = co_await entry->cells().op_lock.lock();

  // Must precede the sibling check, where the entry could meet its own name in the listing and
  // fail with AlreadyExists.
  if (entry_name(*entry) == name) co_return Result<void>{};

  if (auto parent = entry_parent(*entry)) {
    auto children = co_await entry_read_dir_poll(fs, parent, notify_changes);
    if (!children) co_return fail(children.error());
    for (const auto& child : *children) {
      if (child && entry_name(*child) == name)
        co_return fail(ErrorKind::AlreadyExists, fmt::format("rename {} failed, file name exists", name));
    }
  }

  // An entry with a qualified_id is an account's folder: its name lives in the registry, not at a
  // provider, and the change is saved at once.
  if (entry->qualified_id) {
    auto r = co_await rename_api(entry->api_name, entry->api_user, name, true);
    if (!r) co_return fail(r.error());
  } else if (auto local = entry_local_entry(*entry)) {
    // The temporary file keeps its own name; only the cloud file it overlays is renamed.
    auto r = co_await local_tmp_rename(local, name);
    if (!r) co_return fail(r.error());
  } else if (entry_linked_entry(*entry)) {
    // Another entry's content: only this entry's name changes.
  } else {
    auto r = co_await entry_api(*entry)->rename_file(entry, name);
    if (!r) co_return fail(r.error());
  }

  // Reached only after the branch above succeeded, so a failed rename leaves the cached name as it
  // was.
  attr_set_name(entry->cells().attrib, name);
  remove_entry_reader(*entry);
  co_return Result<void>{};
}

ApiTask<void> entry_move(EntryHandle entry, EntryHandle dest_folder) {
  remove_entry_reader(*entry);

  EntryHandle underlying_written;
  // Looks for a temporary file one step away, on the underlying entry of this entry's source link.
  if (auto link = entry_source_ref(*entry); link && link->underlying && entry_local_entry(*link->underlying))
    underlying_written = link->underlying;

  if (auto local = entry_local_entry(*entry)) {
    // Without a source the content exists only in the temporary file, so there is nothing to move
    // at a provider.
    if (local->source) {
      auto source = overlaid_entry(*local);
      if (!source) co_return fail(source.error());
      auto r = co_await entry_api(**source)->move_file(*source, dest_folder);
      if (!r) co_return fail(r.error());
    }
    clear_locked_optional_text(entry->cells().shadow_id);
  } else if (underlying_written) {
    clear_locked_optional_text(underlying_written->cells().shadow_id);
  } else if (entry_linked_entry(*entry)) {
    // Another entry's content: only the in-memory parent changes.
  } else {
    auto r = co_await entry_api(*entry)->move_file(entry, dest_folder);
    if (!r) co_return fail(r.error());
  }

  // The parent changes last, so a move refused by the provider leaves the entry under its old
  // folder.
  entry_set_parent(*entry, std::move(dest_folder));
  co_return Result<void>{};
}

ApiTask<std::pair<EntryHandle, bool>> entry_mkdir(VirtualFs& fs, EntryHandle folder, std::string name,
                                                  bool notify_changes) {
  const std::string wanted = windows_name_mapping() ? trim_trailing_white_space(name) : name;
  if (auto valid = validate_entry_name(wanted); !valid) co_return fail(valid.error());
  // Calls for the same folder take turns, so the look-up and the creation of one call do not
  // interleave with those of another.
  auto permit = co_await folder->cells().op_lock.lock();

  auto children = co_await entry_read_dir_poll(fs, folder, notify_changes);
  if (!children) co_return fail(children.error());
  for (const auto& child : *children) {
    // An existing folder is a success, with false telling the caller that nothing was created; a
    // file of that name is an error.
    if (!child || entry_name(*child) != wanted) continue;
    if (entry_is_dir(*child)) co_return std::pair<EntryHandle, bool>{child, false};
    co_return fail(ErrorKind::NotADirectory, fmt::format("{} exists but not a directory", wanted));
  }

  auto created = co_await entry_api(*folder)->create_folder(folder, wanted);
  if (!created) co_return fail(created.error());
  co_return std::pair<EntryHandle, bool>{std::move(*created), true};
}

}  // namespace qv
