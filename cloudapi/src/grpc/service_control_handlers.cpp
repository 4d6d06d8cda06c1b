/*
 * Registers the unary calls that restart the service, shut it down and vacuum the directory-cache
 * database. Each handler answers refusals first, as a status in the reply, and acts only when
 * nothing stands against it. The permission of the calling token is tested before any action, and
 * blocking work is moved off the runtime with spawn_blocking.
 */
#include "grpc/service_control_handlers.h"

#include "config/settings.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "fs/fs.h"
#include "grpc/caller.h"
#include "quorvalent.pb.h"
#include "store/dir_cache.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

// Shared by restart and shutdown, which ask for the same permission.
constexpr std::string_view kServiceControl = "service control permission required";

}  // namespace

void add_service_control_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  // Availability comes before the token: a service that cannot restart says so to anyone.
  register_unary<pb::Empty, pb::Empty>(
      service, env, "RestartService", [](HandlerContext& ctx, const pb::Empty&) -> awaitable<Reply<pb::Empty>> {
        if (!is_restart_available()) co_return reply_error(StatusCode::Unavailable, "Service restart is not available");
        if (auto denied = check_permission(ctx.caller, &TokenPerms::allow_service_control, kServiceControl))
          co_return reply_error(std::move(*denied));
        QV_LOG_INFO("cloudapi::grpc", "restart requested through the API");
        // The disposal blocks (unmounts, store writers) and never returns: off the runtime.
        auto end = [] { dispose_and_exit(kRestartExitCode); };
        co_await spawn_blocking(end);
        co_return pb::Empty{};
      });

  register_unary<pb::Empty, pb::Empty>(
      service, env, "ShutdownService", [](HandlerContext& ctx, const pb::Empty&) -> awaitable<Reply<pb::Empty>> {
        if (auto denied = check_permission(ctx.caller, &TokenPerms::allow_service_control, kServiceControl))
          co_return reply_error(std::move(*denied));
        // Unlike the disposal in RestartService, this call is made directly on the runtime, and
        // the handler goes on to its reply.
        request_shutdown();
        co_return pb::Empty{};
      });

  register_unary<pb::Empty, pb::Empty>(
      service, env, "VacuumDirCache", [](HandlerContext& ctx, const pb::Empty&) -> awaitable<Reply<pb::Empty>> {
        if (auto denied = check_permission(ctx.caller, &TokenPerms::allow_modify_system_settings,
                                           "modify system settings permission required"))
          co_return reply_error(std::move(*denied));
        if (!SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.dir_cache_persistence; }))
          co_return reply_error(StatusCode::FailedPrecondition, "dir cache persistence is disabled");
        // The setting can be on while there is no file system or cache to work with; the caller
        // gets the same answer as for persistence switched off.
        VirtualFs* fs = process_vfs();
        if (!fs || !fs->dir_cache) co_return reply_error(StatusCode::FailedPrecondition, "dir cache persistence is disabled");
        // Gives a running vacuum its own clear answer; any failure of the start itself is still
        // passed on below.
        if (fs->dir_cache->vacuum_in_progress())
          co_return reply_error(StatusCode::FailedPrecondition, "database is already being vacuumed");
        // The lambda holds its own reference, so the cache stays alive on the blocking thread
        // whatever happens to the file system object meanwhile.
        std::shared_ptr<DirCache> cache = fs->dir_cache;
        auto start = [cache] { return cache->start_vacuum(); };
        if (Result<void> started = co_await spawn_blocking(std::move(start)); !started) co_return reply_error(started.error());
        co_return pb::Empty{};
      });
}

}  // namespace qv::grpc
