// A cloud-account registry on a data folder with its own virtual root, as a start of the
// service builds it, with the account password set so that saves can encrypt.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/base_fs_api.h"
#include "registry/registry.h"

namespace qv::test {

struct AccountRegistry {
  explicit AccountRegistry(const std::filesystem::path& dir) : client(dir), base(std::make_shared<BaseFsApi>()) {
    auto root = entry_default();
    attr_set_name(root->cells().attrib, "/");
    root->is_root = true;
    root_entry = root;
    (void)base->add_root_entry(root);
    registry = std::make_unique<CloudApiRegistry>(client, std::make_shared<VirtualRootFolders>(base, root));
    client.set_account_password("account-password");
  }
  // The account folders of the virtual root, sorted.
  std::vector<std::string> folders() const {
    std::vector<std::string> out;
    for (const auto& e : base->root_entries())
      if (e != root_entry) out.push_back(entry_full_path(*e));
    std::sort(out.begin(), out.end());
    return out;
  }
  VerolinClient client;
  std::shared_ptr<BaseFsApi> base;
  EntryHandle root_entry;
  std::unique_ptr<CloudApiRegistry> registry;
};

}  // namespace qv::test
