// The streaming address always carries a credential: the streaming route refuses a request
// without one, whoever asked for the address. It is the read-only credential made from the
// caller's token, never the token, which may have every right and ends up in browser history.
#include "grpc/download_url_handlers.h"

#include <chrono>

#include "entry/entry_read.h"
#include "fs/fs_ops.h"
#include "fs/space.h"
#include "grpc/caller.h"
#include "grpc/file_handlers.h"
#include "grpc/file_record.h"
#include "quorvalent.pb.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

Status no_file_system() { return Status(StatusCode::Unavailable, "the file system is not ready yet"); }

// The first membership of the file's account that has a name; none when the lookup fails.
awaitable<std::string> first_membership(VirtualFs& fs, std::string_view path) {
  auto members = co_await get_cloud_memberships_cached(fs, path, false);
  if (members)
    for (const CloudMembershipInfo& m : *members)
      if (!m.name.empty()) co_return m.name;
  co_return std::string();
}

// The provider's direct address; a failed lookup leaves the fields out.
awaitable<void> fill_direct_url(pb::DownloadUrlPathInfo& out, const EntryHandle& entry) {
  auto info = co_await entry_get_download_url(entry, false);
  if (!info) co_return;
  out.set_direct_url(info->url);
  out.set_user_agent(info->user_agent);
  for (const auto& [name, value] : info->headers) (*out.mutable_additional_headers())[name] = value;
  if (info->expires_at) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*info->expires_at -
                                                                       std::chrono::system_clock::now());
    out.set_expires_in(static_cast<std::uint64_t>(std::max<std::int64_t>(0, left.count())));
  }
}

awaitable<Reply<pb::DownloadUrlPathInfo>> get_download_url_path(HandlerContext& ctx,
                                                                const pb::GetDownloadUrlPathRequest& req) {
  VirtualFs* fs = file_handlers_vfs();
  if (!fs) co_return reply_error(no_file_system());
  const std::string path = ctx.path_in_root(req.path());
  auto entry = co_await find_by_path(*fs, path, false, true);
  if (!entry) co_return reply_error(entry.error());
  if (entry_is_dir(**entry)) co_return reply_error(StatusCode::InvalidArgument, "Cannot download directory");
  const CloudStorageApiHandle api = entry_api(**entry);
  pb::DownloadUrlPathInfo out;
  if (req.get_direct_url() && api && api->downloader_config().support_direct_link)
    co_await fill_direct_url(out, *entry);
  const std::optional<std::string> token = bearer_token_from_metadata(ctx.call.metadata);
  if (!token) co_return reply_error(StatusCode::Unauthenticated, "No token provided");
  DownloadUrlQuery query;
  query.credential = ctx.store->read_credential(*token);
  query.lazy_read = req.lazy_read();
  if (api) query.cloud_name = api->api_name();
  query.membership = co_await first_membership(*fs, path);
  out.set_download_url_path(download_url_path(req.path(), req.preview(), query));
  co_return out;
}

awaitable<Reply<pb::Empty>> add_shared_link(HandlerContext& ctx, const pb::AddSharedLinkRequest& req) {
  VirtualFs* fs = file_handlers_vfs();
  if (!fs) co_return reply_error(no_file_system());
  auto folder = co_await find_by_path(*fs, ctx.path_in_root(req.to_folder()), false, true);
  if (!folder) co_return reply_error(folder.error());
  auto saved = co_await entry_api(**folder)->add_shared_link(*folder, req.shared_link_url(),
                                                              req.shared_password());
  if (!saved) co_return reply_error(saved.error());
  co_return pb::Empty{};
}

}  // namespace

void add_download_url_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::GetDownloadUrlPathRequest, pb::DownloadUrlPathInfo>(service, env, "GetDownloadUrlPath",
                                                                         get_download_url_path);
  register_unary<pb::AddSharedLinkRequest, pb::Empty>(service, env, "AddSharedLink", add_shared_link);
}

}  // namespace qv::grpc
