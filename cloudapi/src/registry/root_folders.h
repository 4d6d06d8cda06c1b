// How the registry shows accounts as folders of the virtual root. The file-system layer
// installs its own operations (which also keep the directory cache's listing of "/"); until
// then the registry works on the virtual root's list of account folders itself.
#pragma once

#include <memory>
#include <string>

#include "api/api.h"
#include "entry/entry.h"

namespace qv {

class BaseFsApi;

class CloudRootFolders {
 public:
  virtual ~CloudRootFolders() = default;
  // Adds the account's folder at root_path ("/" and the folder name); NotFound when the path
  // has no parent or no last component.
  virtual ApiTask<EntryHandle> add_cloud_root_folder(std::string root_path,
                                                     CloudStorageApiHandle api) = 0;
  // Removes the folder name under parent_path; reports nothing.
  virtual boost::asio::awaitable<void> remove_cloud_root_folder(std::string parent_path,
                                                                std::string name) = 0;
  // "/" and the display name, or "/" and "Name(user)" when a folder of that name belongs to
  // another account.
  virtual boost::asio::awaitable<std::string> find_cloud_root_folder(CloudStorageApiHandle api) = 0;
};

// The virtual root's own list: folders are entries of the root provider under root_entry.
class VirtualRootFolders final : public CloudRootFolders {
 public:
  VirtualRootFolders(std::shared_ptr<BaseFsApi> root_api, EntryHandle root_entry);
  ApiTask<EntryHandle> add_cloud_root_folder(std::string root_path, CloudStorageApiHandle api) override;
  boost::asio::awaitable<void> remove_cloud_root_folder(std::string parent_path, std::string name) override;
  boost::asio::awaitable<std::string> find_cloud_root_folder(CloudStorageApiHandle api) override;

 private:
  std::shared_ptr<BaseFsApi> root_api_;
  EntryHandle root_entry_;
};

}  // namespace qv
