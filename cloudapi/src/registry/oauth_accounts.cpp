/*
 * Turns the tokens of a finished OAuth login into a registered account. add_logged_in_cloud_api
 * builds the provider and stops at a failure before the registry is touched; otherwise
 * register_logged_in_provider applies the proxies, asks the registry for a root folder and
 * registers the account there. Only Google Drive and OneDrive are constructed here; the other
 * providers end in an error that carries their type text.
 */
#include "registry/oauth_accounts.h"

#include "api/google_drive/apigdrive.h"
#include "api/onedrive/apionedrive.h"
#include "registry/creators.h"

namespace qv {

std::string_view oauth_provider_type(OAuthProvider provider) {
  switch (provider) {
    case OAuthProvider::Api123: return "123云盘";
    case OAuthProvider::Xunlei: return "迅雷云盘";
    case OAuthProvider::Open115: return "115open";
    case OAuthProvider::BaiduPan: return "百度网盘";
    case OAuthProvider::OneDrive: return "OneDrive";
    case OAuthProvider::AliyunDrive: return "阿里云盘Open";
    case OAuthProvider::XunleiOpen: return "迅雷云盘open";
    case OAuthProvider::GoogleDrive: return "GoogleDrive";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "unknown";
}

ApiTask<CloudStorageApiHandle> new_provider_from_oauth_tokens(OAuthProvider provider, const OAuthTokens& tokens) {
  switch (provider) {
    case OAuthProvider::GoogleDrive: {
      install_gdrive_login_reader([](const Bytes& bytes) { return gdrive_login_from_record(bytes); });
      // A rejected token fails here: nothing is registered or saved for it.
      auto api = co_await google_drive_new(tokens.refresh_token, tokens.access_token, tokens.expires_in);
      if (!api) co_return fail(api.error());
      co_return CloudStorageApiHandle(std::move(*api));
    }
    case OAuthProvider::OneDrive: {
      // A rejected token fails here: nothing is registered or saved for it.
      // Named: GCC 12 destroys a defaulted argument of a co_await expression twice.
      OneDriveOptions options;
      auto api = co_await OneDriveAPI::new_from_tokens(tokens.refresh_token, tokens.access_token, tokens.expires_in,
                                                       std::move(options));
      if (!api) co_return fail(api.error());
      co_return CloudStorageApiHandle(std::move(*api));
    }
    default: break;
  }
  // The providers without a case of their own end here: AliyunDrive, for one, fails with a text
  // made from "阿里云盘Open".
  co_return fail(provider_not_built(oauth_provider_type(provider)));
}

ApiTask<void> register_logged_in_provider(CloudApiRegistry& registry, CloudStorageApiHandle provider,
                                          std::optional<CloudAPIProxyInfo> api_proxy,
                                          std::optional<CloudAPIProxyInfo> data_proxy) {
  // The proxies go in before registration, because add_cloud_api reads them from the provider to
  // merge them into an existing account and then starts on_loaded.
  set_provider_proxies(*provider, api_proxy, data_proxy);
  const std::string root_path = co_await registry.find_cloud_root_folder(provider->clone_box());
  // For an account that is already registered root_path goes unused: add_cloud_api swaps the
  // provider inside the existing entry, which keeps its folder.
  co_return co_await registry.add_cloud_api(provider->clone_box(), root_path);
}

ApiTask<void> add_logged_in_cloud_api(CloudApiRegistry& registry, OAuthProvider provider, OAuthTokens tokens,
                                      std::optional<CloudAPIProxyInfo> api_proxy,
                                      std::optional<CloudAPIProxyInfo> data_proxy) {
  auto built = co_await new_provider_from_oauth_tokens(provider, tokens);
  if (!built) co_return fail(built.error());
  co_return co_await register_logged_in_provider(registry, std::move(*built), std::move(api_proxy),
                                                 std::move(data_proxy));
}

}  // namespace qv
