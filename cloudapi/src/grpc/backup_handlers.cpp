/*
 * Serves the backup calls by translating between client messages and the backup manager. A typical
 * change takes the manager, places the client's paths under the token's root, awaits an admin
 * operation and turns its result into an empty reply or an error status. Listings go the other
 * way: registry entries are rewritten to the paths the caller sees, and dropped when their source
 * is outside its root. No backup state is kept here; it is reached through the handle that
 * manager() fetches for a call.
 */
#include "grpc/backup_handlers.h"

#include "backup/backup_manager.h"
#include "backup/reactions.h"
#include "backup/sync_delete.h"
#include "core/logging.h"
#include "grpc/backup_message.h"
#include "grpc/caller.h"
#include "quorvalent.pb.h"

namespace qv::grpc {

namespace pb = quorvalent;
using boost::asio::awaitable;

namespace {

// Asked for on each call rather than stored at registration, so the handlers can be registered
// before the manager runs. A null handle becomes UNAVAILABLE, which lets callers dereference the
// result without another test.
Reply<backup::BackupEnvHandle> manager() {
  if (auto env = backup::backup_env()) return env;
  return reply_error(StatusCode::Unavailable, "the backup manager is not running");
}

// The record of a request with every path placed under the caller's root.
Reply<backup::Backup> backup_in_root(const TokenData& caller, backup::Backup b) {
  // The first path that is refused fails the whole record, so the manager is not handed a backup
  // with only some of its paths placed.
  auto source = backup_path_in_root(caller, b.source);
  if (!source) return std::unexpected(source.error());
  b.source = *source;
  for (backup::Destination& d : b.destinations) {
    auto path = backup_path_in_root(caller, d.path);
    if (!path) return std::unexpected(path.error());
    d.path = *path;
  }
  return b;
}

// A backup as the caller sees it; none when its source lies outside the caller's root.
// Destinations outside the root are left out.
std::optional<backup::Backup> backup_seen_by(const TokenData& caller, backup::Backup b) {
  auto source = path_seen_by_caller(caller, b.source);
  if (!source) return std::nullopt;
  b.source = *source;
  std::vector<backup::Destination> shown;
  // A kept destination is moved out after its path is rewritten, so the old vector must not be
  // read again before it is replaced below. With one of three destinations inside the root, the
  // caller sees a backup with one destination.
  for (backup::Destination& d : b.destinations) {
    if (auto path = path_seen_by_caller(caller, d.path)) {
      d.path = *path;
      shown.push_back(std::move(d));
    }
  }
  b.destinations = std::move(shown);
  return b;
}

// None means the source is hidden from this caller. BackupGetAll skips such an entry and
// BackupGetStatus answers as if it did not exist.
std::optional<pb::BackupStatusInfo> status_info(const TokenData& caller, const backup::BackupEntry& e) {
  auto shown = backup_seen_by(caller, e.backup);
  if (!shown) return std::nullopt;
  pb::BackupStatusInfo out;
  *out.mutable_backup() = backup_to_message(*shown);
  const RunStatusReply run = run_status_reply(e.state);
  out.set_status(run.status);
  out.set_status_message(run.message);
  // An error is looked at before the running flag, so a watcher that runs but has a last error
  // reports 2 with the error text, not 1.
  if (e.watcher) {
    if (auto error = e.watcher->last_error()) {
      out.set_watcher_status(2);
      out.set_watcher_status_message(*error);
    } else {
      out.set_watcher_status(e.watcher->is_running() ? 1 : 0);
    }
  } else if (e.backup.file_system_watch_enabled) {
    // With no watcher object the answer comes from the record's switch alone.
    out.set_watcher_status(1);
  } else {
    out.set_watcher_status(3);
    out.set_watcher_status_message("Backup watcher is disabled");
  }
  for (const backup::BackupMessage& m : e.messages) {
    pb::BackupStatusMessage* msg = out.add_messages();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m.time.time_since_epoch()).count();
    // Integer division rounds toward zero, so a time before 1970 leaves a negative remainder,
    // while a protobuf Timestamp needs nanos of 0 or more. Half a second before the epoch gives
    // secs 0 and nanos -500000000, corrected to secs -1 and nanos 500000000.
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t nanos = ns % 1'000'000'000;
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --secs;
    }
    msg->mutable_time()->set_seconds(secs);
    msg->mutable_time()->set_nanos(static_cast<std::int32_t>(nanos));
    msg->set_message(m.text);
  }
  return out;
}

// Serves both adding and removing destinations. One refused path fails the request before the
// manager changes anything.
Reply<std::vector<backup::Destination>> destinations_in_root(const TokenData& caller, const pb::BackupModifyRequest& req) {
  std::vector<backup::Destination> out;
  for (const pb::BackupDestination& d : req.destinations()) {
    auto path = backup_path_in_root(caller, d.destination_path());
    if (!path) return std::unexpected(path.error());
    backup::Destination dest{*path, d.is_enabled(), std::nullopt};
    if (d.has_last_finish_time()) {
      // Negative nanos are raised to 0 before the unsigned cast; otherwise -1 would turn into
      // 4294967295.
      dest.last_finish_time = backup::system_time_from_unix(d.last_finish_time().seconds(),
                                                            static_cast<std::uint32_t>(std::max(0, d.last_finish_time().nanos())));
    }
    out.push_back(std::move(dest));
  }
  return out;
}

// The manager and the request's source path under the caller's root.
struct Target {
  backup::BackupEnvHandle env;
  std::string source;
};
// The manager is checked before the path, so while it is not running even a bad path is answered
// with UNAVAILABLE.
Reply<Target> target_of(const HandlerContext& ctx, std::string_view client_source) {
  auto m = manager();
  if (!m) return std::unexpected(m.error());
  auto source = backup_path_in_root(ctx.caller, client_source);
  if (!source) return std::unexpected(source.error());
  return Target{*m, *source};
}

// An asio awaitable starts only when awaited, so the admin operation passed in runs here, inside
// the handler's own coroutine. It is move-only, hence the move.
awaitable<Reply<pb::Empty>> empty_reply(awaitable<Result<void>> op) {
  Result<void> r = co_await std::move(op);
  if (!r) co_return reply_error(r.error());
  co_return pb::Empty{};
}

}  // namespace

std::expected<std::string, Status> backup_path_in_root(const TokenData& caller, std::string_view client_path) {
  // Tested on the client's own text, before joining and normalising can change its components.
  // Only a component that is exactly ".." is refused; a name such as "..a" passes this test.
  for (std::string_view part : backup::path_components(client_path)) {
    if (part == "..") return reply_error(StatusCode::InvalidArgument, "a backup path may not contain \"..\"");
  }
  std::string joined = token_root_join(caller, client_path);
  // A second guard after the join: a path with no normal form, or whose normal form is outside the
  // root, is refused. The normalised form is what the handlers pass on as the backup's key, so
  // lookups and changes agree on the spelling.
  auto norm = backup::normalise_notice_path(joined);
  if (!norm || !path_within_token_root(caller, *norm)) {
    return reply_error(StatusCode::InvalidArgument, "the backup path lies outside the token's root");
  }
  return *norm;
}

void add_backup_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  using StringValue = google::protobuf::StringValue;
  register_unary<pb::Empty, pb::BackupGetAllResult>(
      service, env, "BackupGetAll", [](HandlerContext& ctx, const pb::Empty&) -> awaitable<Reply<pb::BackupGetAllResult>> {
        auto m = manager();
        if (!m) co_return std::unexpected(m.error());
        pb::BackupGetAllResult out;
        for (const backup::BackupEntry& e : (*m)->registry->entries()) {
          if (auto info = status_info(ctx.caller, e)) *out.add_backups() = std::move(*info);
        }
        co_return out;
      });

  register_unary<StringValue, pb::BackupStatusInfo>(
      service, env, "BackupGetStatus",
      [](HandlerContext& ctx, const StringValue& req) -> awaitable<Reply<pb::BackupStatusInfo>> {
        auto t = target_of(ctx, req.value());
        if (!t) co_return std::unexpected(t.error());
        // An unknown backup and one hidden from the caller give the same NOT_FOUND. The message
        // repeats the path as the client sent it, not the full path under the root.
        auto e = t->env->registry->get(t->source);
        std::optional<pb::BackupStatusInfo> info = e ? status_info(ctx.caller, *e) : std::nullopt;
        if (!info) co_return reply_error(StatusCode::NotFound, req.value() + " backup not found");
        co_return std::move(*info);
      });

  // Adding and updating share one body. The flag is captured by value because the handlers run
  // long after this loop variable is gone.
  for (const bool adding : {true, false}) {
    register_unary<pb::Backup, pb::Empty>(
        service, env, adding ? "BackupAdd" : "BackupUpdate",
        [adding](HandlerContext& ctx, const pb::Backup& req) -> awaitable<Reply<pb::Empty>> {
          auto m = manager();
          if (!m) co_return std::unexpected(m.error());
          // The converter is told false for both methods, so it keeps the finish times the client
          // sent. For an add, the wish to skip the first scan travels separately, as no_scan
          // below.
          auto b = backup_in_root(ctx.caller, backup_from_message(req, false, (*m)->now()));
          if (!b) co_return std::unexpected(b.error());
          if (!adding) co_return co_await empty_reply(backup::admin_update(*m, std::move(*b)));
          const bool no_scan = req.has_dont_start_scan_after_add() && req.dont_start_scan_after_add();
          co_return co_await empty_reply(backup::admin_add(*m, std::move(*b), no_scan));
        });
  }

  register_unary<StringValue, pb::Empty>(
      service, env, "BackupRemove", [](HandlerContext& ctx, const StringValue& req) -> awaitable<Reply<pb::Empty>> {
        auto t = target_of(ctx, req.value());
        if (!t) co_return std::unexpected(t.error());
        co_return co_await empty_reply(backup::admin_remove(t->env, t->source));
      });

  for (const bool adding : {true, false}) {
    register_unary<pb::BackupModifyRequest, pb::Empty>(
        service, env, adding ? "BackupAddDestination" : "BackupRemoveDestination",
        [adding](HandlerContext& ctx, const pb::BackupModifyRequest& req) -> awaitable<Reply<pb::Empty>> {
          auto t = target_of(ctx, req.source_path());
          if (!t) co_return std::unexpected(t.error());
          auto dests = destinations_in_root(ctx.caller, req);
          if (!dests) co_return std::unexpected(dests.error());
          if (adding) co_return co_await empty_reply(backup::admin_add_destinations(t->env, t->source, std::move(*dests)));
          std::vector<std::string> paths;
          // Removal needs only the paths, already normalised like those of an add; the enabled
          // flag and finish time in the request have no effect.
          for (const backup::Destination& d : *dests) paths.push_back(d.path);
          co_return co_await empty_reply(backup::admin_remove_destinations(t->env, t->source, std::move(paths)));
        });
  }

  register_unary<StringValue, pb::Empty>(
      service, env, "BackupRestartWalkingThrough",
      [](HandlerContext& ctx, const StringValue& req) -> awaitable<Reply<pb::Empty>> {
        auto t = target_of(ctx, req.value());
        if (!t) co_return std::unexpected(t.error());
        // This operation returns its result directly instead of an awaitable, so empty_reply can't
        // wrap it and the error is converted here.
        if (auto r = backup::admin_restart_walk(*t->env, t->source); !r) co_return reply_error(r.error());
        co_return pb::Empty{};
      });

  register_unary<pb::BackupModifyRequest, pb::Empty>(
      service, env, "BackupUpdateStrategies",
      [](HandlerContext&, const pb::BackupModifyRequest&) -> awaitable<Reply<pb::Empty>> { co_return pb::Empty{}; });

  register_unary<pb::BackupSetEnabledRequest, pb::Empty>(
      service, env, "BackupSetEnabled",
      [](HandlerContext& ctx, const pb::BackupSetEnabledRequest& req) -> awaitable<Reply<pb::Empty>> {
        auto t = target_of(ctx, req.source_path());
        if (!t) co_return std::unexpected(t.error());
        co_return co_await empty_reply(backup::admin_set_enabled(t->env, t->source, req.is_enabled()));
      });

  register_unary<pb::BackupModifyRequest, pb::Empty>(
      service, env, "BackupSetFileSystemWatchEnabled",
      [](HandlerContext& ctx, const pb::BackupModifyRequest& req) -> awaitable<Reply<pb::Empty>> {
        // An absent field would read as false and silently switch watching off, so it must be
        // present. This test comes before the manager is looked up, so the request is refused even
        // when no manager runs.
        if (!req.has_file_system_watch_enabled()) {
          co_return reply_error(StatusCode::InvalidArgument, "no valid file_system_watch_enabled");
        }
        auto t = target_of(ctx, req.source_path());
        if (!t) co_return std::unexpected(t.error());
        co_return co_await empty_reply(backup::admin_set_watch_enabled(t->env, t->source, req.file_system_watch_enabled()));
      });

  register_unary<pb::PhotoLibraryChangeList, pb::Empty>(
      service, env, "NotifyPhotoLibraryChanges",
      [](HandlerContext& ctx, const pb::PhotoLibraryChangeList& req) -> awaitable<Reply<pb::Empty>> {
        auto m = manager();
        if (!m) co_return std::unexpected(m.error());
        for (const pb::PhotoLibraryChange& change : req.changes()) {
          const std::string& local = change.local_file_path();
          // A local path with a leading slash or backslash is taken as it is; another is appended
          // to the backup source, so "/Photos" and "a.jpg" give "/Photos/a.jpg".
          const std::string client = !local.empty() && (local.front() == '/' || local.front() == '\\')
                                         ? local
                                         : req.backup_source_path() + "/" + local;
          FsChangeEvent notice;
          // Type 0 is reported as a creation and type 1 as a deletion. Other types are skipped
          // without failing the request.
          if (change.change_type() == 0) {
            QV_LOG_INFO(backup::kLogTarget, "Photo library: new photo detected: {}", client);
            notice.kind = FsChangeEvent::Kind::Created;
          } else if (change.change_type() == 1) {
            QV_LOG_INFO(backup::kLogTarget, "Photo library: photo deleted: {}", client);
            notice.kind = FsChangeEvent::Kind::Deleted;
          } else {
            continue;
          }
          // A path outside the caller's root, or one that climbs, reaches no backup.
          auto path = backup_path_in_root(ctx.caller, client);
          if (!path) continue;
          notice.path = *path;
          // Notices are awaited one at a time, so changes are handed over in list order and a
          // deletion listed after a creation of the same file stays after it.
          co_await backup::notify_backups(*m, std::move(notice));
        }
        co_return pb::Empty{};
      });
}

}  // namespace qv::grpc
