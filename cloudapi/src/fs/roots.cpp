// The folders of the cloud accounts directly under "/": kept in step in the directory cache's
// root listing, the virtual root provider's children and the entry tree.
#include <fmt/format.h>

#include "fs/fs_ops.h"

namespace qv {

// Chooses a path and creates nothing. For name "A" and user "u" it gives "/A" when the lookup
// finds nothing there or finds a folder of this same account, and "/A(u)" when something else
// holds the name. The second form is returned without a lookup.
ApiTask<std::string> find_cloud_root_folder(VirtualFs& fs, CloudStorageApiHandle provider) {
  const auto name = provider->api_name();
  const auto user = provider->api_user();
  auto candidate = fmt::format("/{}", name);
  auto found = co_await find_by_path(fs, candidate, false, false);
  if (!found) co_return candidate;
  auto api = entry_api(**found);
  if (api && api->api_name() == name && api->api_user() == user) co_return candidate;
  co_return fmt::format("/{}({})", name, user);
}

ApiTask<EntryHandle> create_dir_with_api(VirtualFs& fs, std::string_view path_in,
                                         CloudStorageApiHandle provider) {
  const std::string path(path_in);
  if (auto valid = validate_vfs_path(path); !valid) co_return fail(valid.error());
  auto parent_path = path_parent(path);
  if (!parent_path)
    co_return fail(ErrorKind::NotFound, fmt::format("create_dir_with_api {} but parent path is not found", path));
  auto parent = co_await find_by_path(fs, *parent_path, false, false);
  if (!parent) co_return fail(parent.error());
  auto name = path_name(path);
  if (!name) co_return fail(ErrorKind::NotFound, "file_name not found");
  EntryAttr attr = new_entry(provider->root_id(), *name, FileType::Directory, 0);
  attr.create_time = attr.access_time = attr.write_time = FileTime{};
  EntryHandle folder = entry_new_qualified(std::move(attr), *provider);
  // The parent is set before the folder is handed to the provider and the cache, so whoever finds
  // it there can already build its path.
  entry_set_parent(*folder, *parent);
  // The provider's children come first: when they refuse the folder, the cached listing has not
  // been touched.
  if (auto added = entry_api(**parent)->add_root_entry(folder); !added) co_return fail(added.error());
  if (fs.dir_cache) fs.dir_cache->add_child_to_cache(*parent_path, folder, entry_in_search_folder(*folder));
  co_return co_await find_by_path(fs, path, false, false);
}

// The cached listing is cleared before the parent is looked up, so it loses the folder even when
// the parent is not found, which counts as success.
ApiTask<void> remove_cloud_root_folder(VirtualFs& fs, std::string_view parent_path, std::string_view name) {
  if (fs.dir_cache) fs.dir_cache->remove_child_from_cache(parent_path, name, true, false);
  auto parent = co_await find_by_path(fs, parent_path, false, false);
  if (!parent) co_return Result<void>{};
  std::string full(parent_path);
  // Parent "/" and name "A" give "/A", not "//A"; an empty parent gives "/A" too.
  if (full.empty() || full.back() != '/') full += '/';
  full += name;
  entry_api(**parent)->remove_root_entry(full);
  co_return Result<void>{};
}

}  // namespace qv
