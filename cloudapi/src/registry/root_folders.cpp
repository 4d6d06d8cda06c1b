/*
 * Represents accounts as entries of the root provider sitting directly under "/". A caller would
 * first ask the find method for a free display path, then hand that path to the add method, which
 * creates the entry and registers it with the provider. Nothing is cached here: each lookup walks
 * the provider's current root entries, so the provider remains the single holder of the list.
 */
#include "registry/root_folders.h"

#include <fmt/format.h>

#include "api/base_fs_api.h"

namespace qv {

VirtualRootFolders::VirtualRootFolders(std::shared_ptr<BaseFsApi> root_api, EntryHandle root_entry)
    : root_api_(std::move(root_api)), root_entry_(std::move(root_entry)) {}

ApiTask<EntryHandle> VirtualRootFolders::add_cloud_root_folder(std::string root_path,
                                                               CloudStorageApiHandle api) {
  auto parent = path_parent(root_path);
  auto name = path_name(root_path);
  if (!parent || !name) {
    co_return fail(ErrorKind::NotFound, fmt::format("add {} error: parent path not found", root_path));
  }
  // The account folders sit directly under the root.
  if (!paths_equal(*parent, "/")) {
    co_return fail(ErrorKind::NotFound, fmt::format("add {} error: parent path not found", root_path));
  }
  // The folder is returned only once the provider has accepted it; a refusal is passed on as the
  // error.
  EntryHandle folder = new_cloud_root_folder(*api, root_entry_, *name);
  if (auto r = root_api_->add_root_entry(folder); !r) co_return fail(r.error());
  co_return folder;
}

boost::asio::awaitable<void> VirtualRootFolders::remove_cloud_root_folder(std::string parent_path,
                                                                          std::string name) {
  // The root case is split off because joining "/" and "docs" the ordinary way would give
  // "//docs".
  const std::string path = parent_path == "/" ? "/" + name : parent_path + "/" + name;
  root_api_->remove_root_entry(path);
  co_return;
}

boost::asio::awaitable<std::string> VirtualRootFolders::find_cloud_root_folder(CloudStorageApiHandle api) {
  const std::string name = api->api_name();
  const std::string user = api->api_user();
  const std::string path = "/" + name;
  bool held_by_other = false;
  for (const EntryHandle& e : root_api_->root_entries()) {
    // The root entry itself is in no case a rival for the name, so it is skipped.
    if (e == root_entry_ || !paths_equal(entry_full_path(*e), path)) continue;
    const EntryKey key = entry_key(*e);
    // Only a folder of a different account forces the longer name; the same account's own folder
    // at that path leaves the plain one.
    if (key.api_name != name || key.api_user != user) held_by_other = true;
  }
  std::string root = "/";
  root += cloud_root_folder_name(name, user, held_by_other);
  co_return root;
}

}  // namespace qv
