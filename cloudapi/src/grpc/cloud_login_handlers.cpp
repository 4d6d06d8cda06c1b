// A login call keeps nothing once it returns: a provider built before a failed registration is
// dropped with the connection it holds. A removal takes the account out of the registry first,
// so of two removals of one account only one finds it.
#include "grpc/cloud_login_handlers.h"

#include <fmt/format.h>

#include "api/ftp/apiftp.h"
#include "api/s3/apis3.h"
#include "api/sftp/apisftp.h"
#include "api/smb/apismb.h"
#include "core/text.h"
#include "entry/entry.h"
#include "grpc/caller.h"
#include "quorvalent.pb.h"
#include "registry/oauth_accounts.h"
#include "registry/registry.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

// Null stands for the process-wide registry. The handlers resolve it at each call, so registering
// them does not touch that registry.
CloudApiRegistry& registry_of(CloudApiRegistry* registry) { return registry ? *registry : CLOUD_APIS(); }

// An empty member means that the request brought no proxy of that kind, which differs from one
// sent with default values.
struct LoginProxies {
  std::optional<CloudAPIProxyInfo> api;
  std::optional<CloudAPIProxyInfo> data;
};

// Works for any login message with these two optional fields, and keeps the difference between a
// proxy left out and one left blank.
template <class Req>
LoginProxies login_proxies(const Req& request) {
  LoginProxies out;
  if (request.has_api_proxy()) out.api = proxy_info_from_proto(request.api_proxy());
  if (request.has_data_proxy()) out.data = proxy_info_from_proto(request.data_proxy());
  return out;
}

// Both arguments are references. They stay valid while the task runs because the handler that
// awaits it holds the request and the proxies.
template <class Req>
using BuildProvider = std::function<ApiTask<CloudStorageApiHandle>(const Req&, const LoginProxies&)>;

// The steps every protocol login shares; the protocol gives only `build`.
template <class Req>
void register_protocol_login(QuorvalentFileSrv& service, const HandlerEnv& env, std::string_view method,
                             CloudApiRegistry* registry, BuildProvider<Req> build) {
  // The order is build, then register: a failed login returns before the registry is touched. The
  // builder is moved into the closure, which the service keeps for later calls.
  register_unary<Req, pb::AddMountPointResult>(
      service, env, method,
      [registry, build = std::move(build)](HandlerContext&, const Req& request)
          -> awaitable<Reply<pb::AddMountPointResult>> {
        // Needs a name of its own, as it is used twice: the builder holds a reference to it across
        // a suspension, and the registration takes both proxies. Protocols whose builder ignores
        // them thus still register with them.
        const LoginProxies proxies = login_proxies(request);
        auto built = co_await build(request, proxies);
        if (!built) co_return reply_error(built.error());
        auto added = co_await register_logged_in_provider(registry_of(registry), std::move(*built), proxies.api,
                                                          proxies.data);
        if (!added) co_return reply_error(added.error());
        pb::AddMountPointResult out;
        out.set_success(true);
        co_return out;
      });
}

AppError not_found(std::string message) { return AppError(ErrorKind::NotFound, std::move(message)); }

// Without permanent_remove the saved record stays: the account is back at the next reload. A
// caller with a root removes only accounts whose folder lies inside it, as it sees only those
// (another account is answered as missing), and not the account that holds its root.
awaitable<Reply<pb::FileOperationResult>> remove_cloud_api(const HandlerContext& ctx, CloudApiRegistry& registry,
                                                           const pb::RemoveCloudApiRequest& request) {
  // The order of the steps carries the rules: check the caller's reach, take the account out, let
  // the provider clean up, remove its folder, and only then save and log out.
  const bool permanent = request.permanent_remove();
  const CloudApiKey key{request.cloud_name(), request.user_name()};
  // Made in one place so that an account outside the caller's root and one that does not exist get
  // the very same text. A difference would tell a rooted caller that the account exists.
  const auto missing = [&] {
    return reply_error(not_found(fmt::format("remove api error: {}/{} not found", key.name, key.user)));
  };
  // Looks without removing, because taking the account out already changes the registry. With the
  // root "/a", an account at "/a/b" may go, one at "/a" is refused with PermissionDenied, and one
  // at "/b" is answered as missing.
  if (token_is_rooted(ctx.caller)) {
    const std::optional<CloudApiRegistration> seen = registry.get(key);
    if (!seen || !path_within_token_root(ctx.caller, seen->root_path)) co_return missing();
    if (is_token_root(ctx.caller, seen->root_path)) {
      co_return reply_error(StatusCode::PermissionDenied, std::string(kTokenRootUnchangeable));
    }
  }
  // The mode tells the registry whether the account leaves for good or only for this run. The key
  // may have gone since the look above, so the result is tested again.
  std::optional<CloudApiRegistration> removed =
      registry.take_cloud_api(key.name, key.user, permanent ? AccountRemoval::Permanent : AccountRemoval::ThisRunOnly);
  if (!removed) co_return missing();
  // Keeps the provider alive after the registry has let go of it; the cleanup and the logout below
  // still need it.
  const CloudStorageApiHandle api = removed->api;
  if (auto cleaned = co_await api->on_remove(); !cleaned) co_return reply_error(cleaned.error());
  // An account whose login is kept on this machine only is saved without an upload.
  const bool upload = !api->is_login_local_only();

  // The folder tree removes by parent and name, so "/a/b" is split into "/a" and "b". A path that
  // lacks either part cannot name an account's folder.
  const std::optional<std::string> parent = path_parent(removed->root_path);
  if (!parent) co_return reply_error(not_found(fmt::format("delete {} error: parent path not found", removed->root_path)));
  const std::optional<std::string> name = path_name(removed->root_path);
  if (!name) co_return reply_error(not_found("file_name not found"));
  co_await registry.root_folders()->remove_cloud_root_folder(*parent, to_lossy_utf8(*name));

  if (permanent) {
    // The save comes before the logout: if the removal cannot be saved, the call ends here and the
    // provider's service is not asked to end the login.
    if (auto saved = co_await registry.save_and_mark(upload); !saved) co_return reply_error(saved.error());
    // The account is gone whatever the provider's service says to the logout.
    (void)co_await api->logout();
  }
  pb::FileOperationResult out;
  out.set_success(true);
  co_return out;
}

}  // namespace

FtpLoginInfo ftp_login_record(const pb::LoginFtpRequest& request) {
  FtpLoginInfo record;
  record.host = request.host();
  record.port = static_cast<std::uint16_t>(request.port());
  record.username = request.user_name();
  record.password = request.password();
  record.use_tls = request.use_tls();
  // Fixed, not read from the request: these logins use passive mode, where the client opens the
  // data connection too.
  record.passive_mode = true;
  // When the field is absent, the record keeps its own default.
  if (request.has_root_path()) record.root_path = request.root_path();
  // The wire flag is the negative of the stored one, so a request that leaves it unset gives an
  // account that is synced.
  record.sync_to_cloud = !request.do_not_sync_to_cloud();
  return record;
}

SftpLoginInfo sftp_login_record(const pb::LoginSftpRequest& request) {
  SftpLoginInfo record;
  record.host = request.host();
  record.port = static_cast<std::uint16_t>(request.port());
  record.username = request.user_name();
  // An empty string counts as no password, so that a login by key alone does not carry an empty
  // one.
  if (!request.password().empty()) record.password = request.password();
  if (request.has_private_key()) record.private_key = request.private_key();
  if (request.has_passphrase()) record.passphrase = request.passphrase();
  if (request.has_root_path()) record.root_path = request.root_path();
  record.sync_to_cloud = !request.do_not_sync_to_cloud();
  return record;
}

SmbLoginInfo smb_login_record(const pb::LoginSmbRequest& request) {
  SmbLoginInfo record;
  record.server = request.server();
  record.share = request.share();
  record.port = static_cast<std::uint16_t>(request.port());
  record.username = request.user_name();
  // Taken as sent, even when empty, unlike the SFTP password.
  record.password = request.password();
  if (request.has_workgroup()) record.workgroup = request.workgroup();
  if (request.has_root_path()) record.root_path = request.root_path();
  record.sync_to_cloud = !request.do_not_sync_to_cloud();
  return record;
}

S3Login s3_login_record(const pb::LoginS3Request& request) {
  // The values are matched to the fields by position, so a field added or moved in S3Login has to
  // be followed here. The endpoint starts empty and the signature version at 4.
  S3Login login{request.access_key_id(), request.secret_access_key(), request.region(), request.bucket(),
                std::nullopt, request.path_style(), 4};
  if (request.has_endpoint()) login.endpoint = request.endpoint();
  // Only an explicit 2 changes the version. An absent field, 0 or 3 all leave it at 4.
  if (request.has_signature_version() && request.signature_version() == 2) login.signature_version = 2;
  return login;
}

ProtocolLogins built_in_protocol_logins() {
  // Each login takes its record by value, since the caller passes a temporary and the task goes on
  // after that is gone. On success the concrete provider is turned into the common handle; an
  // error passes through unchanged.
  ProtocolLogins out;
  // The tested control connection stays with the provider.
  out.ftp = [](FtpLoginInfo record) -> ApiTask<CloudStorageApiHandle> {
    auto built = co_await FtpAPI::login(std::move(record), default_downloader_config());
    if (!built) co_return fail(built.error());
    co_return CloudStorageApiHandle(std::move(*built));
  };
  // sftp_login checks the host key (trusted on first use, never replaced), authenticates and
  // keeps the tested session as the provider's first idle connection.
  out.sftp = [](SftpLoginInfo record) -> ApiTask<CloudStorageApiHandle> {
    // The sync choice is not among these arguments. It is set on the finished provider below,
    // before the handle goes out, so the registration already sees it.
    auto built = co_await sftp_login(record.host, record.port, record.username, record.password, record.private_key,
                                     record.passphrase, record.root_path);
    if (!built) co_return fail(built.error());
    (*built)->set_sync_to_cloud(record.sync_to_cloud);
    co_return CloudStorageApiHandle(std::move(*built));
  };
  // The tested context stays idle in the provider's pool.
  out.smb = [](SmbLoginInfo record) -> ApiTask<CloudStorageApiHandle> {
    auto built = co_await SmbAPI::login(std::move(record));
    if (!built) co_return fail(built.error());
    co_return CloudStorageApiHandle(std::move(*built));
  };
  // This request carries the proxies itself, so they are at hand for the probe and not only for
  // the registration.
  out.webdav = [](WebDavLoginRequest request) -> ApiTask<CloudStorageApiHandle> {
    auto built = co_await webdav_login_probe(std::move(request));
    if (!built) co_return fail(built.error());
    co_return CloudStorageApiHandle(std::move(*built));
  };
  return out;
}

void add_cloud_login_handlers(QuorvalentFileSrv& service, const HandlerEnv& env, CloudApiRegistry* registry,
                              std::optional<ProtocolLogins> logins) {
  // Logins given by the caller replace the whole set, not single protocols. S3 is not part of the
  // set and is built the same way in both cases.
  ProtocolLogins protocols = logins ? std::move(*logins) : built_in_protocol_logins();

  // The login is copied into the builder because the local set is gone when this function returns,
  // while the service calls the builder later. The same holds for the three protocols below.
  register_protocol_login<pb::LoginFtpRequest>(
      service, env, "APILoginFtp", registry,
      [login = protocols.ftp](const pb::LoginFtpRequest& request, const LoginProxies&) {
        return login(ftp_login_record(request));
      });

  register_protocol_login<pb::LoginSftpRequest>(
      service, env, "APILoginSftp", registry,
      [login = protocols.sftp](const pb::LoginSftpRequest& request, const LoginProxies&) {
        return login(sftp_login_record(request));
      });

  register_protocol_login<pb::LoginSmbRequest>(
      service, env, "APILoginSmb", registry,
      [login = protocols.smb](const pb::LoginSmbRequest& request, const LoginProxies&) {
        return login(smb_login_record(request));
      });

  register_protocol_login<pb::LoginWebDavRequest>(
      service, env, "APILoginWebDav", registry,
      [login = protocols.webdav](const pb::LoginWebDavRequest& request, const LoginProxies& proxies) {
        // The negative sync flag is passed on as it came, while the other records store its
        // opposite. The values go by position, so their order has to match the struct.
        return login(WebDavLoginRequest{request.server_url(), request.user_name(), request.password(),
                                        request.do_not_sync_to_cloud(), proxies.api, proxies.data});
      });

  // S3 has no login exchange: the key pair shows whether it works at the first listing.
  register_protocol_login<pb::LoginS3Request>(
      service, env, "APILoginS3", registry,
      [](const pb::LoginS3Request& request, const LoginProxies&) -> ApiTask<CloudStorageApiHandle> {
        // Nothing is awaited here; co_return only gives the result the task type that the shared
        // steps expect. A wrong key pair therefore does not fail this login.
        co_return CloudStorageApiHandle(
            S3API::create(s3_login_record(request), default_downloader_config(), !request.do_not_sync_to_cloud()));
      });

  register_unary<pb::RemoveCloudApiRequest, pb::FileOperationResult>(
      service, env, "RemoveCloudAPI",
      [registry](HandlerContext& ctx, const pb::RemoveCloudApiRequest& request) {
        // The lambda is no coroutine itself and hands on the awaitable. Both references must stay
        // valid until that has finished.
        return remove_cloud_api(ctx, registry_of(registry), request);
      });
}

}  // namespace qv::grpc
