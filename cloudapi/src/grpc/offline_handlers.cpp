// Whether a provider downloads on its own side is the provider's business: one without the
// feature fails each operation with its "... is not supported for" text, which reaches the
// caller as it is.
#include "grpc/offline_handlers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "core/sync.h"
#include "fs/fs_ops.h"
#include "fs/fs_tasks.h"
#include "grpc/caller.h"
#include "grpc/file_handlers.h"
#include "quorvalent.pb.h"
#include "registry/registry.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

// The timer that the delayed folder checks wait on, one for the process. It starts as
// fs_timer_sleep and is replaced through set_offline_refresh_sleep.
Guarded<FsSleep>& refresh_sleep() {
  static Guarded<FsSleep> sleep{FsSleep(fs_timer_sleep)};
  return sleep;
}

Status no_file_system() { return Status(StatusCode::Unavailable, "the file system is not ready yet"); }

// What a request resolved to. `api` is non-null in each Chosen handed out here, so handlers call
// it without a test; `entry` may be null, so operations that need a folder resolve through
// by_path.
struct Chosen {
  CloudStorageApiHandle api;
  EntryHandle entry;  // the folder or item the provider was chosen by; none for an account
};

// Finds the entry under the caller's root and then the provider it belongs to. `client_path` is
// only a view, so the request behind it has to live until this has been awaited.
awaitable<std::expected<Chosen, Status>> by_path(const HandlerContext& ctx, std::string_view client_path) {
  VirtualFs* fs = file_handlers_vfs();
  if (!fs) co_return std::unexpected(no_file_system());
  auto entry = co_await find_by_path(*fs, ctx.path_in_root(client_path), false, true);
  if (!entry) co_return std::unexpected(app_error_to_status(entry.error()));
  CloudStorageApiHandle api = entry_api(**entry);
  // An entry can be found and still have no provider. The text names the path as the client sent
  // it, not the one under the caller's root.
  if (!api) co_return std::unexpected(Status(StatusCode::NotFound, "no provider for " + std::string(client_path)));
  co_return Chosen{std::move(api), *entry};
}

// The account a caller held in a root folder may name: one whose folder lies inside the root.
bool account_in_reach(const HandlerContext& ctx, std::string_view name, std::string_view id) {
  // An unrooted caller may name any account. For a rooted one the account must be registered with
  // a root path inside the caller's root; an unregistered one is out of reach.
  if (!token_is_rooted(ctx.caller)) return true;
  const auto registration = CLOUD_APIS().get(CloudApiKey{std::string(name), std::string(id)});
  return registration && path_within_token_root(ctx.caller, registration->root_path);
}

// Resolves requests that name either a path or an account. A path that is present wins, even an
// empty one, and the account fields are then ignored.
template <class Req>
awaitable<std::expected<Chosen, Status>> by_path_or_cloud(const HandlerContext& ctx, const Req& req) {
  if (req.has_path()) co_return co_await by_path(ctx, req.path());
  CloudStorageApiHandle api = find_cloud_api(req.cloud_name(), req.cloud_account_id());
  // An unknown account and one out of reach give the same answer, so a rooted caller cannot tell
  // which it was.
  if (!api || !account_in_reach(ctx, req.cloud_name(), req.cloud_account_id()))
    co_return std::unexpected(
        Status(StatusCode::NotFound, fmt::format("cloud account {} not found", req.cloud_account_id())));
  co_return Chosen{std::move(api), nullptr};
}

pb::FileOperationResult succeeded() {
  pb::FileOperationResult out;
  out.set_success(true);
  return out;
}

// Needs a real folder, so it resolves by path only. A failure of the provider returns before a
// folder check is scheduled.
awaitable<Reply<pb::FileOperationResult>> add_offline_files(HandlerContext& ctx, const pb::AddOfflineFileRequest& req) {
  auto chosen = co_await by_path(ctx, req.to_folder());
  if (!chosen) co_return reply_error(chosen.error());
  auto added = co_await chosen->api->add_offline_files(chosen->entry, req.urls());
  if (!added) co_return reply_error(added.error());
  // The folder is listed again later, so that the directory cache holds what the provider made;
  // the reply does not wait for it.
  const std::optional<std::uint64_t> asked =
      req.has_check_folder_after_secs() ? std::optional<std::uint64_t>(req.check_folder_after_secs()) : std::nullopt;
  // Passing none for an unset field lets offline_check_delay tell "not asked" from a request for 0
  // seconds. When it gives no delay, no check is scheduled.
  if (const auto delay = offline_check_delay(asked); delay && file_handlers_vfs()) {
    // Detached on the handler's executor: the check runs on after the reply has been returned, and
    // its outcome reaches nobody here.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          check_folder_after_offline_download(*file_handlers_vfs(), chosen->entry, *delay,
                                                              refresh_sleep().get()),
                          boost::asio::detached);
  }
  co_return succeeded();
}

awaitable<Reply<pb::Empty>> clear_offline_files(HandlerContext& ctx, const pb::ClearOfflineFileRequest& req) {
  auto chosen = co_await by_path_or_cloud(ctx, req);
  if (!chosen) co_return reply_error(chosen.error());
  // The client numbers its filters differently from the providers, so the value is translated
  // first; a client's 0 reaches the provider as 1.
  auto cleared = co_await chosen->api->clear_offline_files(offline_clear_filter(req.filter()), req.delete_files());
  if (!cleared) co_return reply_error(cleared.error());
  co_return pb::Empty{};
}

awaitable<Reply<pb::FileOperationResult>> remove_offline_files(HandlerContext& ctx,
                                                               const pb::RemoveOfflineFilesRequest& req) {
  auto chosen = co_await by_path_or_cloud(ctx, req);
  if (!chosen) co_return reply_error(chosen.error());
  // Copied out of the request into a vector that the provider can take over.
  std::vector<std::string> hashes(req.info_hashes().begin(), req.info_hashes().end());
  auto removed = co_await chosen->api->remove_offline_files(std::move(hashes), req.delete_files());
  if (!removed) co_return reply_error(removed.error());
  co_return succeeded();
}

// Passes the hash, URL and parent id on as received. Unlike adding files, a restart schedules no
// folder check.
awaitable<Reply<pb::Empty>> restart_offline_task(HandlerContext& ctx, const pb::RestartOfflineFileRequest& req) {
  auto chosen = co_await by_path_or_cloud(ctx, req);
  if (!chosen) co_return reply_error(chosen.error());
  auto restarted = co_await chosen->api->restart_offline_task(req.info_hash(), req.url(), req.parent_id());
  if (!restarted) co_return reply_error(restarted.error());
  co_return pb::Empty{};
}

// All three numbers come from the provider; `left` is not computed from total and used.
awaitable<Reply<pb::OfflineQuotaInfo>> get_offline_quota_info(HandlerContext& ctx, const pb::OfflineQuotaRequest& req) {
  auto chosen = co_await by_path_or_cloud(ctx, req);
  if (!chosen) co_return reply_error(chosen.error());
  auto quota = co_await chosen->api->get_offline_quota();
  if (!quota) co_return reply_error(quota.error());
  pb::OfflineQuotaInfo out;
  out.set_total(quota->total);
  out.set_used(quota->used);
  out.set_left(quota->left);
  co_return out;
}

void fill_status(pb::OfflineStatus& out, const OfflineStatus& status) {
  out.set_quota(status.quota);
  out.set_total(status.total);
}

// Fetches one page for each call and passes the page number on unchanged; the client walks the
// pages by the counts in the reply. A page without tasks still carries those counts and the
// status.
awaitable<Reply<pb::OfflineFileListAllResult>> list_all_offline_files(HandlerContext& ctx,
                                                                      const pb::OfflineFileListAllRequest& req) {
  auto chosen = co_await by_path_or_cloud(ctx, req);
  if (!chosen) co_return reply_error(chosen.error());
  auto page = co_await chosen->api->get_offline_files(req.page());
  if (!page) co_return reply_error(page.error());
  pb::OfflineFileListAllResult out;
  out.set_page_no(page->page_no);
  out.set_page_row_count(page->page_row_count);
  out.set_page_count(page->page_count);
  out.set_total_count(page->total_count);
  fill_status(*out.mutable_status(), page->status);
  for (const OfflineFile& f : page->offline_files) fill_offline_file(*out.add_offline_files(), f);
  co_return out;
}

// The listing belongs to a folder, so only a path can choose it, and it comes without page counts.
awaitable<Reply<pb::OfflineFileListResult>> list_offline_files_by_path(HandlerContext& ctx, const pb::FileRequest& req) {
  auto chosen = co_await by_path(ctx, req.path());
  if (!chosen) co_return reply_error(chosen.error());
  auto listing = co_await chosen->api->get_offline_files_by_path(chosen->entry);
  if (!listing) co_return reply_error(listing.error());
  pb::OfflineFileListResult out;
  fill_status(*out.mutable_status(), listing->status);
  for (const OfflineFile& f : listing->offline_files) fill_offline_file(*out.add_offline_files(), f);
  co_return out;
}

}  // namespace

// Maps a provider's status to the client's numbering by index: 0 becomes 3, 1 becomes 0, 2 becomes
// 1, 3 becomes 2 and 4 stays 4. A value outside 0 to 4 has no entry in the table and passes
// through, so 7 stays 7.
std::int32_t offline_status_for_client(std::int32_t provider_status) {
  static constexpr std::int32_t kClient[] = {3, 0, 1, 2, 4};
  if (provider_status < 0 || provider_status > 4) return provider_status;
  return kClient[provider_status];
}

// Goes the other way, from client to provider: 0 and 1 change places, 2 and 3 stay. Unlike a
// status, a value out of range is not passed on but becomes 0, the same as a client's 1.
std::int32_t offline_clear_filter(std::int32_t client_filter) {
  static constexpr std::int32_t kProvider[] = {1, 0, 2, 3};
  if (client_filter < 0 || client_filter > 3) return 0;
  return kProvider[client_filter];
}

// Shared by both listings, so a task looks the same in each. The status is the one field that is
// translated; the rest are taken over as they are.
void fill_offline_file(pb::OfflineFile& out, const OfflineFile& task) {
  out.set_name(task.name);
  out.set_size(task.size);
  out.set_url(task.url);
  out.set_status(offline_status_for_client(task.status));
  out.set_info_hash(task.info_hash);
  out.set_file_id(task.file_id);
  out.set_add_time(task.add_time);
  out.set_parent_id(task.parent_id);
  out.set_percend_done(task.percend_done);
  out.set_peers(task.peers);
}

// An empty function restores the default timer, so the stored one can always be called. The timer
// is read when a check is scheduled, so a replacement has to be set before the files are added.
void set_offline_refresh_sleep(FsSleep sleep) { refresh_sleep().set(sleep ? std::move(sleep) : FsSleep(fs_timer_sleep)); }

// The concrete request type is given here, so these handlers need no casts; each pair of types has
// to be the one the schema declares for that method.
void add_offline_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::AddOfflineFileRequest, pb::FileOperationResult>(service, env, "AddOfflineFiles", add_offline_files);
  register_unary<pb::ClearOfflineFileRequest, pb::Empty>(service, env, "ClearOfflineFiles", clear_offline_files);
  register_unary<pb::RemoveOfflineFilesRequest, pb::FileOperationResult>(service, env, "RemoveOfflineFiles",
                                                                         remove_offline_files);
  register_unary<pb::RestartOfflineFileRequest, pb::Empty>(service, env, "RestartOfflineTask", restart_offline_task);
  register_unary<pb::OfflineQuotaRequest, pb::OfflineQuotaInfo>(service, env, "GetOfflineQuotaInfo",
                                                                get_offline_quota_info);
  register_unary<pb::OfflineFileListAllRequest, pb::OfflineFileListAllResult>(service, env, "ListAllOfflineFiles",
                                                                              list_all_offline_files);
  register_unary<pb::FileRequest, pb::OfflineFileListResult>(service, env, "ListOfflineFilesByPath",
                                                            list_offline_files_by_path);
}

}  // namespace qv::grpc
