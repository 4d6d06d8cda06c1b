// How entries find their providers: a lookup by (display name, account user) that the account
// registry installs, and the process-wide built-in providers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "core/sync.h"

namespace qv {

class BaseFsApi;

// What the account registry answers for an account; none when it has no such account.
class ProviderLookup {
 public:
  virtual ~ProviderLookup() = default;
  virtual CloudStorageApiHandle find(std::string_view api_name,
                                     std::string_view api_user) const = 0;
};

// A table of providers keyed by (display name, account user), in registration order. Adding
// an account that is already present replaces its handle in place.
class ProviderTable final : public ProviderLookup {
 public:
  void add(CloudStorageApiHandle provider);
  // Removes the account; true when it was present.
  bool remove(std::string_view api_name, std::string_view api_user);
  CloudStorageApiHandle find(std::string_view api_name, std::string_view api_user) const override;
  std::vector<CloudStorageApiHandle> list() const;

 private:
  Guarded<std::vector<CloudStorageApiHandle>> providers_;
};

// Installs the lookup that find_cloud_api consults (none: no registered accounts).
void set_provider_lookup(std::shared_ptr<const ProviderLookup> lookup);

// The registered provider of an account. "SearchAPI" resolves to the search-folder provider,
// ("BaseFsApi", "") to the virtual root and ("LocalFsAPI", "/") to the process-wide local
// folder instance without asking the lookup; "RemoteRPC" to a new remote-upload source provider.
CloudStorageApiHandle find_cloud_api(std::string_view api_name, std::string_view api_user);

// Starts a save of the cloud-account data in the background, for a provider whose saved login
// changed on its own (a renewed refresh token); the account registry installs it, and until
// then nothing is saved. The save's result is not reported back. With `upload` the saved data
// is also marked for the account service.
void set_cloud_account_saver(std::function<void(bool upload)> saver);
void request_cloud_account_save(bool upload);

// The one virtual-root provider of the process, created on first use.
std::shared_ptr<BaseFsApi> base_fs_api();
CloudStorageApiHandle get_base_fs_api();

// A handle of the stateless search-folder provider.
CloudStorageApiHandle search_api_handle();

}  // namespace qv
