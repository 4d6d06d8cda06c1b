/*
 * Resolves a pair of provider name and account user to a provider handle. Built-in providers are
 * answered first by name, and the rest goes to a replaceable lookup, for which ProviderTable is a
 * lockable list implementation. The installed lookup and the account saver sit in process-wide
 * guarded cells that start empty, so until they are set an account isn't found and a save request
 * does nothing.
 */
#include "api/provider_registry.h"

#include "api/crypted/crypted_api.h"

#include "api/localfs/apilocalfile.h"
#include "api/apisearch.h"
#include "api/base_fs_api.h"
#include "api/remote_rpc/remote_rpc_api.h"

namespace qv {

namespace {

// A function-local static is built on first use, so it is ready even for calls made while other
// globals are being initialised.
Guarded<std::shared_ptr<const ProviderLookup>>& lookup_cell() {
  static Guarded<std::shared_ptr<const ProviderLookup>> cell;
  return cell;
}

bool same_account(const CloudStorageApi& p, std::string_view name, std::string_view user) {
  return p.api_name() == name && p.api_user() == user;
}

}  // namespace

void ProviderTable::add(CloudStorageApiHandle provider) {
  if (!provider) return;
  // Read before the list is locked and before the handle is moved from.
  const auto name = provider->api_name();
  const auto user = provider->api_user();
  providers_.write([&](auto& list) {
    for (auto& p : list) {
      if (same_account(*p, name, user)) {
        // Keeps the account's position in the list; the return leaves only the lambda.
        p = std::move(provider);
        return;
      }
    }
    list.push_back(std::move(provider));
  });
}

bool ProviderTable::remove(std::string_view api_name, std::string_view api_user) {
  CloudStorageApiHandle removed;  // released after the lock
  providers_.write([&](auto& list) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (same_account(**it, api_name, api_user)) {
        // Moved out before the erase, since it also tells the caller whether the account was
        // present.
        removed = std::move(*it);
        list.erase(it);
        return;
      }
    }
  });
  return removed != nullptr;
}

CloudStorageApiHandle ProviderTable::find(std::string_view api_name,
                                          std::string_view api_user) const {
  return providers_.read([&](const auto& list) -> CloudStorageApiHandle {
    for (const auto& p : list) {
      if (same_account(*p, api_name, api_user)) return p;
    }
    return nullptr;
  });
}

// The caller gets its own vector: later adds and removals don't change it, though the providers in
// it are shared.
std::vector<CloudStorageApiHandle> ProviderTable::list() const { return providers_.get(); }

void set_provider_lookup(std::shared_ptr<const ProviderLookup> lookup) {
  lookup_cell().set(std::move(lookup));
}

CloudStorageApiHandle find_cloud_api(std::string_view api_name, std::string_view api_user) {
  // The built-ins come before the lookup, so a registered account can't take over these names. The
  // first three ignore the user; the two after them need an exact one, and otherwise fall through
  // to the lookup.
  if (api_name == SearchFolderAPI::kName) return search_api_handle();
  // A remote upload's source entry, whatever its user: the upload is found by the entry's id.
  if (api_name == QuorvalentRemoteRpcAPI::kName) return new_remote_rpc_api_handle();
  if (api_name == kCryptedApiName) return new_crypted_api_handle();
  if (api_name == BaseFsApi::kName && api_user.empty()) return get_base_fs_api();
  if (api_name == kLocalFsApiName && api_user == "/") return local_fs_root_api_handle();
  // This local reference keeps the lookup alive during the call, even if another one is installed
  // meanwhile.
  auto lookup = lookup_cell().get();
  if (!lookup) return nullptr;
  return lookup->find(api_name, api_user);
}

namespace {
Guarded<std::function<void(bool)>>& saver_cell() {
  static Guarded<std::function<void(bool)>> cell;
  return cell;
}
}  // namespace

void set_cloud_account_saver(std::function<void(bool)> saver) { saver_cell().set(std::move(saver)); }

void request_cloud_account_save(bool upload) {
  // Runs a local copy, so replacing the saver meanwhile doesn't destroy the function being called.
  if (auto saver = saver_cell().get()) saver(upload);
}

std::shared_ptr<BaseFsApi> base_fs_api() {
  static const std::shared_ptr<BaseFsApi> api = std::make_shared<BaseFsApi>();
  return api;
}

// The same object as base_fs_api(), as the general handle type.
CloudStorageApiHandle get_base_fs_api() { return base_fs_api(); }

CloudStorageApiHandle search_api_handle() {
  static const CloudStorageApiHandle api = std::make_shared<SearchFolderAPI>();
  return api;
}

}  // namespace qv
