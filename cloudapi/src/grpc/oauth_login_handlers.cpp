/*
 * Turns OAuth tokens into a registered account through one coroutine template, instantiated for
 * each request type. A call collects the optional proxies, awaits the builder and passes the
 * finished provider to registration; an error from either step ends the call, so nothing is
 * registered when building fails. Builder and registry can both be supplied by the caller, with
 * defaults for each.
 */
#include "grpc/oauth_login_handlers.h"

#include "grpc/caller.h"
#include "quorvalent.pb.h"
#include "registry/registry.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

// The family body: the handler does not look at the tokens itself; an empty or rejected token
// fails in the provider's set-up, and that failure is the call's status.
template <class Req>
void register_oauth_token_login(QuorvalentFileSrv& service, const HandlerEnv& env, std::string_view method,
                                OAuthProvider provider, CloudApiRegistry* registry, OAuthProviderBuild build) {
  register_unary<Req, pb::AddMountPointResult>(
      service, env, method,
      [provider, registry, build = std::move(build)](HandlerContext&, const Req& request)
          -> awaitable<Reply<pb::AddMountPointResult>> {
        std::optional<CloudAPIProxyInfo> api_proxy;
        std::optional<CloudAPIProxyInfo> data_proxy;
        if (request.has_api_proxy()) api_proxy = proxy_info_from_proto(request.api_proxy());
        if (request.has_data_proxy()) data_proxy = proxy_info_from_proto(request.data_proxy());
        OAuthTokens tokens{request.refresh_token(), request.access_token(), request.expires_in()};
        auto built = co_await build(provider, std::move(tokens));
        if (!built) co_return reply_error(built.error());
        // The default registry is looked up at each call, not when the handler is added. One
        // passed in is held as a bare pointer and must outlive the service's use of this handler.
        auto added = co_await register_logged_in_provider(registry ? *registry : CLOUD_APIS(), std::move(*built),
                                                          std::move(api_proxy), std::move(data_proxy));
        if (!added) co_return reply_error(added.error());
        pb::AddMountPointResult out;
        out.set_success(true);
        co_return out;
      });
}

}  // namespace

void add_oauth_login_handlers(QuorvalentFileSrv& service, const HandlerEnv& env, CloudApiRegistry* registry,
                              OAuthProviderBuild build) {
  if (!build) {
    // Taking the tokens by value keeps them in this coroutine's frame until the provider is built.
    build = [](OAuthProvider provider, OAuthTokens tokens) -> ApiTask<CloudStorageApiHandle> {
      co_return co_await new_provider_from_oauth_tokens(provider, tokens);
    };
  }
  // `build` is copied into each registration, so the handlers do not share one function object.
  register_oauth_token_login<pb::LoginOneDriveOAuthRequest>(service, env, "APILoginOneDriveOAuth",
                                                            OAuthProvider::OneDrive, registry, build);
  register_oauth_token_login<pb::LoginGoogleDriveOAuthRequest>(service, env, "ApiLoginGoogleDriveOAuth",
                                                               OAuthProvider::GoogleDrive, registry, build);
}

}  // namespace qv::grpc
