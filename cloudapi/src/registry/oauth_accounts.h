// Adding an account after an OAuth login: the provider is built from the tokens by its
// constructor, gets the proxies chosen for the account and is registered under the root folder
// the virtual root assigns it. None of these providers is in this build yet: their
// constructors fail with a text naming the type, and nothing is registered or saved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "registry/registry.h"

namespace qv {

struct OAuthTokens {
  std::string refresh_token;
  std::string access_token;
  std::uint64_t expires_in = 0;
};

enum class OAuthProvider : std::uint8_t { Api123, Xunlei, Open115, BaiduPan, OneDrive, AliyunDrive, XunleiOpen, GoogleDrive };

// The display name of the provider (its saved accounts' type key).
std::string_view oauth_provider_type(OAuthProvider provider);

// The member's constructor.
ApiTask<CloudStorageApiHandle> new_provider_from_oauth_tokens(OAuthProvider provider, const OAuthTokens& tokens);

// Builds the provider and registers it with the proxies applied.
ApiTask<void> add_logged_in_cloud_api(CloudApiRegistry& registry, OAuthProvider provider, OAuthTokens tokens,
                                      std::optional<CloudAPIProxyInfo> api_proxy,
                                      std::optional<CloudAPIProxyInfo> data_proxy);

// The steps after construction: proxies (only those given replace the constructor's), the root
// folder ("/Name", or "/Name(user)" when another account holds "/Name"), registration.
ApiTask<void> register_logged_in_provider(CloudApiRegistry& registry, CloudStorageApiHandle provider,
                                          std::optional<CloudAPIProxyInfo> api_proxy,
                                          std::optional<CloudAPIProxyInfo> data_proxy);

}  // namespace qv
