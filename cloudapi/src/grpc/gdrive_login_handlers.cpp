/*
 * Adds a Google Drive account from a refresh token and the user's own OAuth client, as a unary
 * gRPC handler. The request's proxies are put on the new provider before login_setup runs, and the
 * provider is registered only after that setup succeeds. A failed setup or registration comes back
 * inside the reply, not as a gRPC status.
 */
#include "grpc/gdrive_login_handlers.h"

#include "api/google_drive/apigdrive.h"
#include "grpc/caller.h"
#include "quorvalent.pb.h"
#include "registry/creators.h"
#include "registry/oauth_accounts.h"
#include "registry/registry.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

awaitable<Reply<pb::AddMountPointResult>> login_google_drive_refresh_token(
    CloudApiRegistry& registry, const pb::LoginGoogleDriveRefreshTokenRequest& request) {
  std::optional<CloudAPIProxyInfo> api_proxy;
  std::optional<CloudAPIProxyInfo> data_proxy;
  if (request.has_api_proxy()) api_proxy = proxy_info_from_proto(request.api_proxy());
  if (request.has_data_proxy()) data_proxy = proxy_info_from_proto(request.data_proxy());
  install_gdrive_login_reader([](const Bytes& bytes) { return gdrive_login_from_record(bytes); });
  auto api = GoogleDriveAPI::create(std::string(), GoogleDriveLogin{request.refresh_token(), request.client_id(),
                                                                    request.client_secret()},
                                    std::string(), 0);
  // The account is read through the proxies the user chose for it.
  set_provider_proxies(*api, api_proxy, data_proxy);
  pb::AddMountPointResult out;
  // An account without its user could never be told apart or found again: a refused client
  // or token registers nothing.
  auto setup = co_await api->login_setup();
  // Starts as the setup's result, so the reply below reports whichever of the two steps failed.
  Result<void> added = setup;
  if (setup) added = co_await register_logged_in_provider(registry, api, api_proxy, data_proxy);
  out.set_success(added.has_value());
  if (!added) out.set_error_message(added.error().message());
  co_return out;
}

}  // namespace

// The registry pointer is captured as it is, so a registry passed in must outlive the registered
// handler. With none, CLOUD_APIS() is looked up at the time of the call, not here.
void add_gdrive_login_handlers(QuorvalentFileSrv& service, const HandlerEnv& env, CloudApiRegistry* registry) {
  register_unary<pb::LoginGoogleDriveRefreshTokenRequest, pb::AddMountPointResult>(
      service, env, "ApiLoginGoogleDriveRefreshToken",
      [registry](HandlerContext&, const pb::LoginGoogleDriveRefreshTokenRequest& request) {
        return login_google_drive_refresh_token(registry ? *registry : CLOUD_APIS(), request);
      });
}

}  // namespace qv::grpc
