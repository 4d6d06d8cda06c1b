// The provider of the virtual root "/": it keeps the entries that sit in the root, lists them,
// sums the space of all accounts and refuses every change made directly in the root.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/api.h"
#include "core/sync.h"

namespace qv {

class BaseFsApi final : public CloudStorageApi {
 public:
  static constexpr std::string_view kName = "BaseFsApi";
  static constexpr std::string_view kRootId = "VEROLIN_ROOT";
  // Time limit of one account's space query.
  static constexpr std::chrono::seconds kSpaceQueryLimit{15};

  // Lists a folder for the space sum (the file-system layer's read_dir); the default lists
  // the folder through this provider.
  using FolderLister = std::function<ApiTask<std::vector<EntryHandle>>(EntryHandle folder,
                                                                    std::string full_path)>;

  BaseFsApi();

  void set_folder_lister(FolderLister lister) const;
  // The clock that bounds the space queries.
  void set_clock(std::shared_ptr<const AsyncClock> clock) const;
  // A copy of the root entries, in the order they were added.
  std::vector<EntryHandle> root_entries() const;

  std::string diagnostic() const override;
  CloudStorageApiHandle clone_box() const override;

  std::string api_name() const override { return std::string(kName); }
  std::string api_type() const override { return std::string(kName); }
  std::string api_user() const override { return {}; }
  std::string nick_name() const override { return {}; }
  std::string root_id() const override { return std::string(kRootId); }
  DataSourceType data_source_type() const override { return DataSourceType::Virtual; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;

  bool matches_account(std::string_view name, std::string_view user) const override;
  ApiTask<bool> is_login() const override;
  Result<void> add_root_entry(EntryHandle entry) const override;
  void remove_root_entry(std::string_view full_path) const override;
  CloudAPIDownloaderConfig downloader_config() const override;
  void set_downloader_config(CloudAPIDownloaderConfig config) const override;
  std::shared_ptr<HttpClient> api_http_client() const override;
  std::shared_ptr<HttpClient> data_http_client(bool timeout) const override;

  ApiTask<SpaceInfo> get_space_info(EntryHandle folder) const override;
  ApiTask<EntryHandle> create_folder(EntryHandle parent, std::string name) const override;
  ApiTask<void> delete_file(EntryHandle entry, bool permanently) const override;
  ApiTask<void> delete_by_id(std::string id, bool permanently) const override;
  ApiTask<void> rename_file(EntryHandle entry, std::string new_name) const override;
  ApiTask<void> move_file(EntryHandle entry, EntryHandle dest) const override;
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder,
                                              bool force_refresh) const override;
  ApiTask<EntryHandle> create_file(EntryHandle parent, std::string name, std::uint64_t fh,
                                std::uint32_t open_flags, bool create_local) const override;

 private:
  struct Seams {
    FolderLister lister;
    std::shared_ptr<const AsyncClock> clock;
  };
  std::shared_ptr<Guarded<std::vector<EntryHandle>>> files_;
  std::shared_ptr<Guarded<CloudAPIDownloaderConfig>> downloader_config_;
  std::shared_ptr<Guarded<Seams>> seams_;
};

// Name of an account's root folder: the display name, with "(user)" appended only when another
// account already holds that name.
std::string cloud_root_folder_name(std::string_view api_name, std::string_view api_user,
                                   bool name_held_by_other_account);

// The root folder entry of an account: bound to the provider, id = its root id, qualified,
// a folder named name whose parent is root.
std::shared_ptr<Entry> new_cloud_root_folder(const CloudStorageApi& provider, EntryHandle root,
                                             std::string name);

}  // namespace qv
