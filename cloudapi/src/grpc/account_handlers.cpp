// Accounts are listed from a copy of the registry taken first, so no provider is asked while
// the registry is held.
#include "grpc/account_handlers.h"

#include <fmt/format.h>

#include "api/localfs/apilocalfile.h"
#include "api/quorvalent/quorvalent_login.h"
#include "config/provider_tables.h"
#include "fs/fs_ops.h"
#include "grpc/caller.h"
#include "grpc/handler_frame.h"
#include "grpc/file_record.h"
#include "grpc/local_disk.h"
#include "quorvalent.pb.h"
#include "registry/creators.h"
#include "registry/oauth_accounts.h"
#include "registry/registry.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using google::protobuf::Message;
using boost::asio::awaitable;



// A rooted caller sees only the accounts whose folder lies inside its root, their paths
// relative to it, and no host folder of a local-disk account.
awaitable<Reply<pb::GetAllCloudApisResult>> get_all_cloud_apis(HandlerContext& ctx, const Message&) {
  // An unrooted caller skips both the path translation and the withholding below, and gets the
  // full registry path.
  const bool rooted = token_is_rooted(ctx.caller);
  pb::GetAllCloudApisResult out;
  for (const auto& [key, reg] : CLOUD_APIS().snapshot()) {
    // A registration may hold no provider, so the pointer is tested before it is asked anything.
    if (!reg.api || !reg.api->is_cloud_api()) continue;
    std::string path = slash_form(reg.root_path);
    if (rooted) {
      std::optional<std::string> seen = path_seen_by_caller(ctx.caller, path);
      // No path means the account lies outside the caller's root. Leaving here, before
      // add_cloud_apis, keeps an empty item out of the reply.
      if (!seen) continue;
      path = std::move(*seen);
    }
    auto& item = *out.add_cloud_apis();
    fill_cloud_api(item, *reg.api);
    // Runs after fill_cloud_api because it takes back what that call wrote.
    if (rooted) withhold_host_paths(item, *reg.api);
    // Set last, so the path as the caller sees it is the one that stands.
    item.set_path(path);
  }
  co_return (std::move(out));
}

awaitable<Reply<pb::AddMountPointResult>> api_add_local_folder(HandlerContext& ctx, const Message& message) {
  // Refused before the request is read, as a host folder lies outside what a rooted token may
  // reach.
  if (token_is_rooted(ctx.caller)) co_return reply_error(StatusCode::PermissionDenied, std::string(kRootedNoHostDisk));
  // The cast is unchecked: it relies on APIAddLocalFolder being called with an
  // AddLocalFolderRequest, since the handler is registered for the Message base type. The path is
  // copied because it may be rewritten below.
  std::string folder = static_cast<const pb::AddLocalFolderRequest&>(message).local_folder_path();
  if (const auto& root = LOCAL_ROOT(); root && !root->empty()) {
    // Under a local root the folder must stay inside it, as local-disk browsing does.
    auto resolved = resolve_local_path(*root, "/" + folder, false);
    if (!resolved) co_return reply_error(resolved.error());
    std::string rest = folder;
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    // Leading slashes were stripped so that the join has exactly one: root "/srv" and folder
    // "//data" give "/srv/data".
    folder = *root + "/" + rest;
  }
  // Built from the final folder, after any local root has been put in front of it.
  auto provider = std::make_shared<LocalFsAPI>(folder);
  std::string name = local_folder_base_name(folder);
  if (VirtualFs* fs = process_vfs()) {
    for (int counter = 1; (co_await find_by_path(*fs, "/" + name, false, true)).has_value(); ++counter)
      name = next_free_name_candidate(name, counter);
  }
  auto added = co_await add_cloud_api(provider, "/" + name);
  if (!added) co_return reply_error(added.error());
  pb::AddMountPointResult out;
  out.set_success(true);
  co_return (std::move(out));
}

awaitable<Reply<pb::AddMountPointResult>> api_login_quorvalent(HandlerContext&, const pb::LoginQuorvalentRequest& req) {
  // The login comes first, so a refused token or an unreachable address ends the request before a
  // provider is made or registered.
  auto login = co_await remote_instance_login(req.grpc_url(), req.token(), req.insecure_tls());
  if (!login) co_return reply_error(login.error());
  // The wire flag is the negative of the stored one, so a request that leaves it out syncs.
  login->sync_to_cloud = !req.do_not_sync_to_cloud();
  std::optional<CloudAPIProxyInfo> api_proxy;
  std::optional<CloudAPIProxyInfo> data_proxy;
  // A proxy the request does not carry stays nullopt, which differs from passing on an empty proxy
  // record.
  if (req.has_api_proxy()) api_proxy = proxy_info_from_proto(req.api_proxy());
  if (req.has_data_proxy()) data_proxy = proxy_info_from_proto(req.data_proxy());
  CloudStorageApiHandle provider = quorvalent_provider(std::move(*login), default_downloader_config());
  auto added = co_await register_logged_in_provider(CLOUD_APIS(), std::move(provider), api_proxy, data_proxy);
  if (!added) co_return reply_error(added.error());
  pb::AddMountPointResult out;
  out.set_success(true);
  co_return (std::move(out));
}

}  // namespace

// Takes the last component and accepts both kinds of slash: "/srv/data/" gives "data". A path
// whose last component is no usable name falls through to the trimming below.
std::string local_folder_base_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\') --start;
  std::string last(path.substr(start, end - start));
  // A bare drive such as "C:" is not used as it stands, because of its colon.
  const bool drive = last.size() == 2 && last[1] == ':';
  if (!last.empty() && last != "." && last != ".." && !drive) return last;
  // Trims "/", then "\", then ":", so the colon of "C:\" is reached only once the backslash is
  // gone, leaving "C". A path of slashes alone ends up empty and is named "root".
  std::string text(path);
  while (!text.empty() && text.back() == '/') text.pop_back();
  while (!text.empty() && text.back() == '\\') text.pop_back();
  while (!text.empty() && text.back() == ':') text.pop_back();
  return text.empty() ? std::string("root") : text;
}

// For example, "docs" with counter 1 gives "docs (1)".
std::string next_free_name_candidate(const std::string& name, int counter) {
  return fmt::format("{} ({})", name, counter);
}

void add_account_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  // The first two are registered for the Message base type: this one ignores its request, while
  // api_add_local_folder casts it to the concrete type.
  register_unary<Message, pb::GetAllCloudApisResult>(service, env, "GetAllCloudApis", get_all_cloud_apis);
  register_unary<Message, pb::AddMountPointResult>(service, env, "APIAddLocalFolder", api_add_local_folder);
  register_unary<pb::LoginQuorvalentRequest, pb::AddMountPointResult>(service, env, "APILoginQuorvalent",
                                                                      api_login_quorvalent);
}

}  // namespace qv::grpc
