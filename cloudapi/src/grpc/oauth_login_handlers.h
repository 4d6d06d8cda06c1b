// The handlers that add an account from OAuth tokens obtained elsewhere (in a browser, through
// the maker's redirect pages): APILoginOneDriveOAuth and its family. Every method of the family
// runs one body: the frame's permission test, the request's proxies, the provider built from
// the tokens (which reads the account and fails on a rejected token), then the proxies applied,
// the folder chosen and the account registered and saved. A method adds one line naming its
// request type and provider.
#pragma once

#include <functional>
#include <optional>

#include "api/api.h"
#include "grpc/handler_frame.h"
#include "grpc/service.h"
#include "registry/oauth_accounts.h"

namespace qv {
class CloudApiRegistry;
}

namespace qv::grpc {

// Builds the provider of an OAuth login from its tokens; a failure adds nothing.
using OAuthProviderBuild = std::function<ApiTask<CloudStorageApiHandle>(OAuthProvider, OAuthTokens)>;

// registry: where accounts are registered and saved; none: CLOUD_APIS. build: none:
// new_provider_from_oauth_tokens.
void add_oauth_login_handlers(QuorvalentFileSrv& service, const HandlerEnv& env = {},
                              CloudApiRegistry* registry = nullptr, OAuthProviderBuild build = {});

}  // namespace qv::grpc
