// The registry of live providers, CLOUD_APIS: one entry per account, keyed by (display name,
// account user), holding the account's folder path under the virtual root, the provider and
// the task that runs its on_loaded. Around it: collecting and saving the accounts into the two
// account files, reloading the registry from them, and registering a newly logged-in account.
//
// The account files hold the user's logins, so nothing here may lose one:
//   - a file that cannot be read whole (I/O error, cut short, not an array) is left exactly as
//     it is and is not written again until a reload reads it;
//   - an element that does not read as an account, and an account that does not become a
//     provider (its login does not decrypt, its type is not built, its record is damaged), is
//     written back unchanged, in its file, by every save;
//   - the files are replaced through a temporary file and a rename, mode 0600.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/account_client.h"
#include "api/provider_registry.h"
#include "core/runtime.h"
#include "core/sharded_map.h"
#include "core/sync.h"
#include "entry/entry_listing.h"
#include "registry/cloud_api_config.h"
#include "registry/root_folders.h"
#include "crypt/local_key.h"

namespace qv {

struct CloudApiKey {
  std::string name;
  std::string user;
  bool operator==(const CloudApiKey&) const = default;
};

struct CloudApiKeyHash {
  std::size_t operator()(const CloudApiKey& k) const noexcept;
};

struct CloudApiRegistration {
  std::string root_path;
  CloudStorageApiHandle api;
  // Dropping the handle leaves the task running.
  std::shared_ptr<TaskHandle<void>> loaded_task;
};

// Saved data that did not become a provider, written back as it was.
struct KeptAccountRecord {
  // None for an element that does not read as an account.
  std::optional<CloudApiKey> key;
  std::string raw;
  // The account's folder under the virtual root; none with the key.
  std::optional<std::string> root_path;
  // Set instead of raw for an account taken out for this run only: its record as the saves
  // write it (login_msgpack set), encrypted again by every save.
  std::optional<CloudAPIConfig> record{};
};

// How an account leaves the registry: for this run only its saved record stays in the files
// (it comes back with the next reload), a permanent removal takes the record out of them too.
enum class AccountRemoval : std::uint8_t { ThisRunOnly, Permanent };

// One account file as the last reload found it.
struct AccountFileState {
  // Set while the file could not be read: it is not written then.
  std::optional<std::string> damage;
  std::vector<KeptAccountRecord> kept;
};

class CloudApiRegistry final : public ProviderLookup {
 public:
  // Seeded with the virtual root under ("BaseFsApi", ""), folder "/".
  CloudApiRegistry(VerolinClient& client, std::shared_ptr<CloudRootFolders> folders);

  VerolinClient& client() const { return client_; }
  void set_root_folders(std::shared_ptr<CloudRootFolders> folders) { folders_.set(std::move(folders)); }
  std::shared_ptr<CloudRootFolders> root_folders() const { return folders_.get(); }

  // ProviderLookup: the registered provider of the account, none otherwise.
  CloudStorageApiHandle find(std::string_view api_name, std::string_view api_user) const override;
  std::optional<CloudApiRegistration> get(const CloudApiKey& key) const;
  std::vector<std::pair<CloudApiKey, CloudApiRegistration>> snapshot() const;
  std::size_t size() const { return entries_.size(); }

  // The saved-account records of every registered cloud provider (login_info_string empty,
  // login_msgpack set); the first failing save_to_messagepack is returned.
  Result<std::vector<CloudAPIConfig>> collect_cloud_api_configs() const;
  // The folder for a newly logged-in account: the root folders' choice, except that a folder
  // held by a saved account that is not registered (taken out for this run, or not loaded)
  // counts as held by another account, so that both can load at the next start.
  boost::asio::awaitable<std::string> find_cloud_root_folder(CloudStorageApiHandle api) const;
  // Writes cloudapidata_local.json, then cloudapidata.json, each with its set, the login records
  // encrypted with the account password and proxy passwords sealed.
  boost::asio::awaitable<Result<void>> save_cloudapi_data_to_local();
  // Brings the registry and the virtual root's folders in line with the saved accounts.
  boost::asio::awaitable<Result<void>> reload_cloud_apis(bool strict);
  // Registers a logged-in provider at root_path (an account already registered keeps its
  // folder and settings, proxies of the new provider winning), starts its on_loaded and saves.
  boost::asio::awaitable<Result<void>> add_cloud_api(CloudStorageApiHandle provider, std::string root_path);
  // The save of add_cloud_api on its own; with upload (and sync_with_cloud on) the data is
  // marked for the account service.
  boost::asio::awaitable<Result<void>> save_and_mark(bool upload);
  // Keeps "BaseFsApi" and the accounts of the list; returns the folder paths of the removed.
  std::vector<std::string> retain_apis_except_base(const std::vector<CloudAPIConfig>& records);
  // Takes an account out (the removal's first step); none when it is not registered. The
  // files are not written here: the next save writes them as `form` says.
  std::optional<CloudApiRegistration> take_cloud_api(std::string_view api_name, std::string_view api_user,
                                                     AccountRemoval form);
  // Under the entry's write access, as the cloud-folder rename needs it.
  Result<void> update_folder_path(
      std::string_view api_name, std::string_view api_user,
      const std::function<Result<std::string>(const std::string&, const CloudStorageApi&)>& f);

  AccountFileState file_state(bool local_file) const;
  // True when the path lies in no account folder and never will: the account files have been
  // read, they read whole, and neither a registered account nor a saved one that did not
  // load (its login does not decrypt, its type is not built) has the path's folder.
  bool account_folder_gone(std::string_view path) const;

 private:
  struct SourceRecord {
    CloudAPIConfig record;
    std::string raw;
    bool local_file = false;
  };
  struct FileRead {
    std::vector<SourceRecord> records;
    AccountFileState state;
  };
  FileRead read_account_data_file(const std::filesystem::path& path, bool local_file) const;
  void spawn_loaded(CloudApiRegistration& reg, const boost::asio::any_io_executor& ex, bool newly_added);
  Result<std::string> write_set(const std::vector<CloudAPIConfig>& all, bool local_file,
                                const std::string& password, const LocalKey& key) const;

  VerolinClient& client_;
  Guarded<std::shared_ptr<CloudRootFolders>> folders_;
  mutable ShardedMap<CloudApiKey, CloudApiRegistration, CloudApiKeyHash> entries_;
  Guarded<AccountFileState> cloud_file_;
  Guarded<AccountFileState> local_file_;
  std::atomic<bool> files_read_{false};
};

// The body of the task that runs a provider's on_loaded; the outcome is dropped.
boost::asio::awaitable<void> on_loaded_task(CloudStorageApiHandle api, bool newly_added);

// Copies the provider's download settings, replaces the proxies that are given and stores the
// result; nothing happens when neither is given.
void set_provider_proxies(const CloudStorageApi& provider, const std::optional<CloudAPIProxyInfo>& api_proxy,
                          const std::optional<CloudAPIProxyInfo>& data_proxy);

// The root path of an account folder: "/" joined with dir_name after one leading "/".
std::string account_root_path(std::string_view dir_name);

// Proxy passwords of the account files: sealed with the installation key, marked so that a
// plain password left by an older file is told apart (and sealed at the next save).
inline constexpr std::string_view kSealedPasswordPrefix = "qv-sealed:";
void seal_proxy_passwords(CloudAPIDownloaderConfig& config, const LocalKey& key);
// False when a marked password does not open (it is then left as stored).
bool open_proxy_passwords(CloudAPIDownloaderConfig& config, const LocalKey& key);

// ---- the process-wide registry -------------------------------------------------------------

// Bound to VEROLIN_CLIENT and, until the file-system layer installs its own, the virtual
// root's folder list.
CloudApiRegistry& CLOUD_APIS();

// Start-up (with the account login restore before it): installs the registry as the provider
// lookup and the cloud-folder registry of the entries, restores the account login and reloads
// the accounts.
boost::asio::awaitable<Result<void>> start_cloud_accounts();

// add_cloud_api on CLOUD_APIS; the quiet save providers start after a token refresh.
boost::asio::awaitable<Result<void>> add_cloud_api(CloudStorageApiHandle provider, std::string root_path);
boost::asio::awaitable<void> save_cloudapi_data_quietly(bool upload);

}  // namespace qv
