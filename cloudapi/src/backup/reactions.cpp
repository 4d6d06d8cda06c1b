#include "backup/reactions.h"

#include <boost/asio/this_coro.hpp>

#include "backup/backup_to.h"
#include "backup/sync_delete.h"
#include "backup/walk.h"
#include "core/logging.h"
#include "entry/entry.h"
#include "fs/fs_ops.h"

namespace qv::backup {

namespace {

Requester caller() { return own_process_caller("Backup"); }
std::string q(std::string_view path) { return debug_quote(path); }

bool below(std::string_view path, std::string_view source) { return relative_to(path, source).has_value(); }

std::string notice_text(const FsChangeEvent& n) {
  const char* b = n.is_dir ? "true" : "false";
  switch (n.kind) {
    case FsChangeEvent::Kind::Created: return fmt::format("Create({}, {})", q(n.path), b);
    case FsChangeEvent::Kind::Deleted: return fmt::format("Delete({}, {})", q(n.path), b);
    case FsChangeEvent::Kind::Renamed: return fmt::format("Rename({}, {}, {})", q(n.path), q(n.new_path), b);
  }
  return {};
}

// The history folder of a destination item: its parent joined with ".vrln_history/<name>".
Result<std::string> history_of(std::string_view item) {
  const auto norm = normalise_notice_path(item);
  const std::size_t cut = norm ? norm->rfind('/') : std::string::npos;
  if (!norm || *norm == "/" || cut == std::string::npos) {
    return fail(ErrorKind::NotFound, "parent not found for path" + q(item));
  }
  return history_folder(cut == 0 ? "/" : norm->substr(0, cut), norm->substr(cut + 1));
}

boost::asio::awaitable<void> copy_or_walk(const BackupEnvHandle& env, const Backup& backup, const std::string& path,
                                          bool is_dir, std::uint64_t size) {
  if (is_dir) {
    (void)walk_through_all(env, co_await boost::asio::this_coro::executor, backup, path);
  } else {
    (void)co_await backup_to_all(*env, path, backup, false, size);
  }
}

boost::asio::awaitable<void> remove_logged(BackupEnv& env, const Backup& backup, const std::string& path) {
  if (auto r = co_await remove_from_all_dests(env, backup, path); !r) {
    QV_LOG_ERROR(kLogTarget, "remove {} failed: {}", q(path), r.error().diagnostic());
  } else {
    QV_LOG_INFO(kLogTarget, "handle_verolin_notify: delete file and remove from all dests {}", q(path));
  }
}

}  // namespace

std::optional<FsChangeEvent> normalised_notice(const FsChangeEvent& notice) {
  FsChangeEvent out = notice;
  auto path = normalise_notice_path(notice.path);
  if (!path) return std::nullopt;
  out.path = *path;
  if (notice.kind == FsChangeEvent::Kind::Renamed) {
    auto to = normalise_notice_path(notice.new_path);
    if (!to) return std::nullopt;
    out.new_path = *to;
  }
  return out;
}

boost::asio::awaitable<Result<void>> rename_in_destinations(BackupEnvHandle env, Backup backup, std::string from,
                                                            std::string to, bool is_dir, std::uint64_t size) {
  if (env->registry->filename_rules_match(backup, to, is_dir, size)) {
    QV_LOG_DEBUG(kLogTarget, "rename: {} ignored", q(to));
    co_return Result<void>{};
  }
  const auto rel_from = relative_to(from, backup.source);
  if (!rel_from || rel_from->empty()) {
    co_return fail(ErrorKind::NotFound, fmt::format("rename source path {}'s relative path not found", from));
  }
  const auto rel_to = relative_to(to, backup.source);
  if (!rel_to || rel_to->empty()) {
    co_return fail(ErrorKind::NotFound, fmt::format("rename dest path {}'s relative path not found", to));
  }
  for (const std::string& root : enabled_destination_paths(backup)) {
    const std::string old_path = join_relative(root, *rel_from);
    const std::string new_path = join_relative(root, *rel_to);
    auto moved = co_await rename_path(caller(), *env->fs, old_path, new_path, true);
    if (moved) {
      auto old_history = history_of(old_path);
      if (!old_history) co_return fail(old_history.error());
      if (!co_await find_by_path(*env->fs, *old_history, false, true)) continue;
      auto new_history = history_of(new_path);
      if (!new_history) co_return fail(new_history.error());
      if (auto r = co_await rename_path(caller(), *env->fs, *old_history, *new_history, true); !r) {
        QV_LOG_ERROR(kLogTarget, "rename {} to {} failed: {}", q(*old_history), q(*new_history), r.error().diagnostic());
      }
    } else if (moved.error().kind() == ErrorKind::NotFound) {
      co_await copy_or_walk(env, backup, to, is_dir, size);
    } else {
      QV_LOG_ERROR(kLogTarget, "rename failed: {}", moved.error().diagnostic());
    }
  }
  co_return Result<void>{};
}

boost::asio::awaitable<void> handle_verolin_notify(BackupEnvHandle env, Backup backup, FsChangeEvent notice) {
  QV_LOG_DEBUG(kLogTarget, "handle_verolin_notify: {}", notice_text(notice));
  const std::string& p = notice.path;
  switch (notice.kind) {
    case FsChangeEvent::Kind::Created: {
      if (notice.is_dir) {
        QV_LOG_DEBUG(kLogTarget, "handle_verolin_notify: create folder and walk_through {}", q(p));
        (void)walk_through_all(env, co_await boost::asio::this_coro::executor, backup, p);
        co_return;
      }
      QV_LOG_DEBUG(kLogTarget, "handle_verolin_notify: create file and backup to all dests {}", q(p));
      auto found = co_await find_by_path(*env->fs, p, false, true);
      if (!found) {
        QV_LOG_ERROR(kLogTarget, "handle_verolin_notify: source not found: {}", q(p));
        co_return;
      }
      (void)co_await backup_to_all(*env, p, backup, entry_is_dir(**found), entry_size(**found));
      co_return;
    }
    case FsChangeEvent::Kind::Deleted:
      QV_LOG_DEBUG(kLogTarget, "handle_verolin_notify: delete file and remove from all dests {}", q(p));
      co_await remove_logged(*env, backup, p);
      co_return;
    case FsChangeEvent::Kind::Renamed: break;
  }
  const std::string& to = notice.new_path;
  QV_LOG_DEBUG(kLogTarget, "handle_verolin_notify: rename {} to {}", q(p), q(to));
  const bool from_in = below(p, backup.source), to_in = below(to, backup.source);
  if (from_in && !to_in) {
    co_await remove_logged(*env, backup, p);
    co_return;
  }
  if (!to_in) co_return;
  if (!from_in && notice.is_dir) {
    QV_LOG_INFO(kLogTarget, "handle_verolin_notify: rename from other place to source, walk through all destinations {}",
                q(to));
    (void)walk_through_all(env, co_await boost::asio::this_coro::executor, backup, to);
    co_return;
  }
  if (!from_in) {
    QV_LOG_INFO(kLogTarget, "handle_verolin_notify: rename from other place to source, backup to all destinations {}",
                q(to));
  }
  auto found = co_await find_by_path(*env->fs, to, false, true);
  if (!found) {
    QV_LOG_ERROR(kLogTarget, "handle_verolin_notify: source not found: {}", q(to));
    co_return;
  }
  if (!from_in) {
    (void)co_await backup_to_all(*env, to, backup, entry_is_dir(**found), entry_size(**found));
    co_return;
  }
  if (auto r = co_await rename_in_destinations(env, backup, p, to, notice.is_dir, entry_size(**found)); !r) {
    QV_LOG_ERROR(kLogTarget, "rename {} to {} failed: {}", q(p), q(to), r.error().diagnostic());
  } else {
    QV_LOG_INFO(kLogTarget, "handle_verolin_notify: rename {} to {} success", q(p), q(to));
  }
}

boost::asio::awaitable<void> notify_backups(BackupEnvHandle env, FsChangeEvent notice) {
  const auto n = normalised_notice(notice);
  if (!n) co_return;
  for (auto& [backup, state] : env->registry->snapshot()) {
    if (!backup.is_enabled || !backup.file_system_watch_enabled) continue;
    const bool concerned = below(n->path, backup.source) ||
                           (n->kind == FsChangeEvent::Kind::Renamed && below(n->new_path, backup.source));
    if (!concerned) continue;
    co_await handle_verolin_notify(env, std::move(backup), *n);
  }
}

}  // namespace qv::backup
