// A walk lists one folder at a time and stops when its caller has gone away: a walk of a large
// tree would otherwise go on listing the provider for nobody.
#include "grpc/cloud_event_handlers.h"

#include <fmt/format.h>

#include "api/api.h"
#include "core/logging.h"
#include "fs/fs.h"
#include "fs/fs_ops.h"
#include "quorvalent.pb.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

// Unavailable tells a gRPC client that the same call may succeed later, unlike NotFound.
Status no_file_system() { return Status(StatusCode::Unavailable, "the file system is not ready yet"); }

// The provider of the entry at the caller's path.
awaitable<Reply<CloudStorageApiHandle>> provider_at(HandlerContext& ctx, const std::string& client_path) {
  // Three failures are kept apart: no file system yet gives Unavailable, a failed lookup passes on
  // its own error, and an entry that belongs to no provider gives NotFound.
  VirtualFs* fs = process_vfs();
  if (!fs) co_return reply_error(no_file_system());
  Result<EntryHandle> entry = co_await find_by_path(*fs, ctx.path_in_root(client_path), false, true);
  if (!entry) co_return reply_error(entry.error());
  CloudStorageApiHandle api = entry_api(**entry);
  // The message quotes the path the client sent and not the mapped one, so a rooted caller does
  // not learn where its root lies.
  if (!api) co_return reply_error(StatusCode::NotFound, "no account holds " + client_path);
  co_return api;
}

}  // namespace

// The parameters are taken by value because the coroutine suspends at each listing and may outlive
// the caller's temporaries.
awaitable<Result<WalkCounts>> walk_folder_tree(std::string path, FolderLister list, std::function<bool()> stop) {
  WalkCounts counts;
  // An explicit stack in place of recursion, so a deep tree does not nest coroutines. If "/r"
  // holds the folders a and b and a file of 10 bytes, the first round leaves folders 1 + 1 = 2,
  // files 1, bytes 10, and b is listed before a.
  std::vector<std::string> pending{std::move(path)};
  while (!pending.empty()) {
    // An empty function means the walk cannot be stopped. The question is asked between listings,
    // so a listing already under way is finished first.
    if (stop && stop()) co_return fail(ErrorKind::Interrupted, "the caller went away");
    // Moved out before the pop destroys the element; a reference into the vector would also break
    // when children are pushed.
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    Result<std::vector<EntryHandle>> children = co_await list(folder);
    // The counts gathered so far are dropped: the caller gets either a full count or an error.
    if (!children) co_return fail(children.error());
    for (const EntryHandle& child : *children) {
      // An empty handle is skipped and counted neither as a file nor as a folder.
      if (!child) continue;
      if (entry_is_dir(*child)) {
        ++counts.folders;
        pending.push_back(entry_full_path(*child));
      } else {
        ++counts.files;
        counts.bytes += entry_size(*child);
      }
    }
  }
  co_return counts;
}

// Three of the methods find their provider through provider_at and talk to it directly.
// WalkThroughFolderTest goes through the file-system layer instead, since its walk may cross from
// one provider to another.
void add_cloud_event_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::FileRequest, pb::Empty>(
      service, env, "StartCloudEventListener", [](HandlerContext& ctx, const pb::FileRequest& req) -> awaitable<Reply<pb::Empty>> {
        Reply<CloudStorageApiHandle> api = co_await provider_at(ctx, req.path());
        if (!api) co_return reply_error(std::move(api.error()));
        // The provider's own share keeps a listener alive after the call.
        const CloudStorageApiHandle own = *api;
        if (Result<void> started = co_await own->start_cloud_event_listene_in_background(); !started)
          co_return reply_error(started.error());
        co_return pb::Empty{};
      });

  register_unary<pb::FileRequest, pb::Empty>(
      service, env, "StopCloudEventListener", [](HandlerContext& ctx, const pb::FileRequest& req) -> awaitable<Reply<pb::Empty>> {
        Reply<CloudStorageApiHandle> api = co_await provider_at(ctx, req.path());
        if (!api) co_return reply_error(std::move(api.error()));
        if (Result<void> stopped = co_await (*api)->stop_cloud_event_listener(); !stopped)
          co_return reply_error(stopped.error());
        co_return pb::Empty{};
      });

  register_unary<pb::FileRequest, pb::SyncFileChangesFromCloudResult>(
      service, env, "SyncFileChangesFromCloud",
      [](HandlerContext& ctx, const pb::FileRequest& req) -> awaitable<Reply<pb::SyncFileChangesFromCloudResult>> {
        Reply<CloudStorageApiHandle> api = co_await provider_at(ctx, req.path());
        if (!api) co_return reply_error(std::move(api.error()));
        // Asked before loading, so that a provider without this ability answers Unimplemented and
        // not with whatever error its load would give.
        if (!(*api)->can_sync_file_changes_from_cloud())
          co_return reply_error(StatusCode::Unimplemented, "cloud not support cloud events");
        if (Result<void> loaded = co_await (*api)->load_cloud_events(); !loaded) co_return reply_error(loaded.error());
        // Sent with its counts unset, because the load gives back only success or failure.
        // WalkThroughFolderTest fills the same message type.
        co_return pb::SyncFileChangesFromCloudResult{};
      });

  register_unary<pb::FileRequest, pb::SyncFileChangesFromCloudResult>(
      service, env, "WalkThroughFolderTest",
      [](HandlerContext& ctx, const pb::FileRequest& req) -> awaitable<Reply<pb::SyncFileChangesFromCloudResult>> {
        VirtualFs* fs = process_vfs();
        if (!fs) co_return reply_error(no_file_system());
        const std::string root = ctx.path_in_root(req.path());
        // Holds a plain pointer to the file system, which must stay valid for the whole walk. The
        // lister is used only by the walk awaited below.
        FolderLister list = [fs](const std::string& path) { return read_dir(std::nullopt, *fs, path, false, true, false); };
        Result<WalkCounts> walked = co_await walk_folder_tree(root, std::move(list), ctx.call.client_gone);
        if (!walked) {
          // The walk itself reports a departed caller as Interrupted; it becomes Cancelled only
          // here. It is logged as information, since nothing has failed.
          if (walked.error().kind() == ErrorKind::Interrupted) {
            QV_LOG_INFO("cloudapi::grpc", "the walk of {} stopped: the caller went away", root);
            co_return reply_error(StatusCode::Cancelled, walked.error().text());
          }
          co_return reply_error(walked.error());
        }
        pb::SyncFileChangesFromCloudResult out;
        out.set_file_count(walked->files);
        out.set_folder_count(walked->folders);
        out.set_total_size(walked->bytes);
        co_return out;
      });
}

}  // namespace qv::grpc
