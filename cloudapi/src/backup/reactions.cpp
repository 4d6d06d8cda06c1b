/*
 * Turns change notices into work on the destinations. Notices arrive in two ways: notify_backups
 * offers a file system event to each enabled, watched backup whose source it touches, and a
 * FileSystemWatcher hands batches to notify_callback, after which handle_localfs_notify merges
 * them and maps local paths to source paths. Both ways lead to the same actions: backup_to_all for
 * files, walk_through_all for folders, remove_from_all_dests for removals and
 * rename_in_destinations for moves inside the source. The notices of a batch are handled one after
 * another, in order, because a later one may build on an earlier one.
 */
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

// Asks only whether a relative path exists, not whether it is empty, so the source folder itself
// counts as below the source.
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
  // Splits the path just as move_to_history does. The two must agree, or a rename would look for
  // the kept versions in a folder where none were put.
  const auto norm = normalise_notice_path(item);
  const std::size_t cut = norm ? norm->rfind('/') : std::string::npos;
  if (!norm || *norm == "/" || cut == std::string::npos) {
    return fail(ErrorKind::NotFound, "parent not found for path" + q(item));
  }
  return history_folder(cut == 0 ? "/" : norm->substr(0, cut), norm->substr(cut + 1));
}

// The parameters are references, so callers must await this at once and keep the arguments alive
// meanwhile. The result of a walk or a copy is dropped; a failure does not reach the caller.
boost::asio::awaitable<void> copy_or_walk(const BackupEnvHandle& env, const Backup& backup, const std::string& path,
                                          bool is_dir, std::uint64_t size) {
  if (is_dir) {
    (void)walk_through_all(env, co_await boost::asio::this_coro::executor, backup, path);
  } else {
    (void)co_await backup_to_all(*env, path, backup, false, size);
  }
}

// The error branch is reached only when the path has no place below the source. Failures at single
// destinations are logged inside remove_from_all_dests and still end in the info line here.
boost::asio::awaitable<void> remove_logged(BackupEnv& env, const Backup& backup, const std::string& path) {
  if (auto r = co_await remove_from_all_dests(env, backup, path); !r) {
    QV_LOG_ERROR(kLogTarget, "remove {} failed: {}", q(path), r.error().diagnostic());
  } else {
    QV_LOG_INFO(kLogTarget, "handle_verolin_notify: delete file and remove from all dests {}", q(path));
  }
}

}  // namespace

// A rename needs both paths to be valid; if either cannot be normalised the whole notice is
// dropped. For other kinds new_path is left as it came, since it is not used.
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

// Repeats a move inside the source at each enabled destination, so that the data need not be
// uploaded again, and takes the kept versions along. Both paths must lie strictly below the
// source, since an empty relative path would rename a destination root. Success means that all
// destinations were tried; most failures at one of them are only logged.
boost::asio::awaitable<Result<void>> rename_in_destinations(BackupEnvHandle env, Backup backup, std::string from,
                                                            std::string to, bool is_dir, std::uint64_t size) {
  // Only the new name is tested. If the rules leave it out, nothing is done and the destinations
  // keep the copy under its old name.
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
      // An item that was never replaced has no history folder, which is normal and ends the work
      // for this destination. Otherwise "/dst/.vrln_history/a.txt" has to follow to
      // "/dst/.vrln_history/b.txt", or the versions would no longer be found under the item's new
      // name.
      if (!co_await find_by_path(*env->fs, *old_history, false, true)) continue;
      auto new_history = history_of(new_path);
      if (!new_history) co_return fail(new_history.error());
      if (auto r = co_await rename_path(caller(), *env->fs, *old_history, *new_history, true); !r) {
        QV_LOG_ERROR(kLogTarget, "rename {} to {} failed: {}", q(*old_history), q(*new_history), r.error().diagnostic());
      }
    } else if (moved.error().kind() == ErrorKind::NotFound) {
      // The old copy is not at this destination, so there is nothing to rename and the item is
      // sent afresh. This goes to all enabled destinations, not just this one; for a file, a copy
      // of equal size that is no older is skipped there.
      co_await copy_or_walk(env, backup, to, is_dir, size);
    } else {
      QV_LOG_ERROR(kLogTarget, "rename failed: {}", moved.error().diagnostic());
    }
  }
  co_return Result<void>{};
}

// Expects paths that normalised_notice has already put in order. Created and Deleted are finished
// inside the switch; only Renamed leaves it, and the code after it treats the rename according to
// which of the two paths lie in the source.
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
  // Moved out of the source, the item is gone as far as the backup is concerned, so the delete
  // rule applies. A move into the source is treated as a creation, a move within it as a rename,
  // and a move that ends outside without having started inside is ignored.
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
  // The item already has its new name by now, so its size and kind are read there. If it has moved
  // on again in the meantime, this notice ends with a log line.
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
  // snapshot returns copies, so the registry lock is not held while a notice is being handled, and
  // each backup can be moved into its handler. The backups are served in turn, each one waiting
  // for the one before it.
  for (auto& [backup, state] : env->registry->snapshot()) {
    if (!backup.is_enabled || !backup.file_system_watch_enabled) continue;
    // A rename concerns a backup when either end lies in its source; testing only the old path
    // would miss items moved in from elsewhere.
    const bool concerned = below(n->path, backup.source) ||
                           (n->kind == FsChangeEvent::Kind::Renamed && below(n->new_path, backup.source));
    if (!concerned) continue;
    co_await handle_verolin_notify(env, std::move(backup), *n);
  }
}

// Folds a batch so that no work is done for an item that came and went. Create a, Modify a, Delete
// a leaves nothing: the Modify is dropped because of the Create, and the Delete then erases the
// Create. A Delete with no Create before it stays, so Delete a, Create a keeps both, in that
// order.
std::vector<LocalFileNotify> merge_local_notices(const std::vector<LocalFileNotify>& batch) {
  using K = LocalFileNotify::Kind;
  std::vector<LocalFileNotify> merged;
  auto holds = [&](K kind, const std::filesystem::path& p) {
    return std::ranges::find_if(merged, [&](const LocalFileNotify& n) {
      return n.kind == kind && same_path(n.path.native(), p.native());
    });
  };
  for (const LocalFileNotify& n : batch) {
    switch (n.kind) {
      case K::Delete:
        if (auto it = holds(K::Create, n.path); it != merged.end()) {
          merged.erase(it);
        } else {
          merged.push_back(n);
        }
        break;
      case K::Rename:
        // The item was created in this batch, so its old name has not been backed up by it yet. A
        // Create at the new path, in the same position, replaces both notices.
        if (auto it = holds(K::Create, n.path); it != merged.end()) {
          *it = LocalFileNotify::create(n.to_path);
        } else {
          merged.push_back(n);
        }
        break;
      case K::Modify:
        // One upload covers repeated changes, and a Create already leads to one, so a Modify is
        // added only when neither is in the list for this path.
        if (holds(K::Modify, n.path) == merged.end() && holds(K::Create, n.path) == merged.end()) merged.push_back(n);
        break;
      case K::Create:
      case K::Other: merged.push_back(n); break;
    }
  }
  return merged;
}

namespace {

// The source path of a local path below the local root; none outside it or with "..".
std::optional<std::string> source_path_of(const std::filesystem::path& local, const std::string& local_root,
                                          const std::string& source) {
  // Swaps the local root for the source path: with root "/home/u/docs" and source "/Local/docs",
  // "/home/u/docs/a/b.txt" becomes "/Local/docs/a/b.txt".
  auto rel = relative_to(local.native(), local_root);
  if (!rel) return std::nullopt;
  for (std::string_view part : path_components(*rel)) {
    if (part == "..") return std::nullopt;
  }
  return join_relative(source, *rel);
}

boost::asio::awaitable<void> handle_one_local(const BackupEnvHandle& env, const Backup& backup,
                                              const LocalFileNotify& n, const std::string& local_root) {
  using K = LocalFileNotify::Kind;
  const auto sp = source_path_of(n.path, local_root, backup.source);
  if (!sp) {
    QV_LOG_ERROR(kLogTarget, "handle_localfs_notify: {}: relative path not found: {}",
                 local_file_notify_kind_name(n.kind), q(n.path.native()));
    co_return;
  }
  switch (n.kind) {
    case K::Delete: {
      if (auto r = co_await remove_from_all_dests(*env, backup, *sp); !r) {
        QV_LOG_ERROR(kLogTarget, "remove {} failed: {}", q(*sp), r.error().diagnostic());
      } else {
        QV_LOG_INFO(kLogTarget, "handle_localfs_notify: delete file and remove from all dests {}", q(*sp));
      }
      co_return;
    }
    case K::Create:
    case K::Other:
    case K::Modify: {
      auto found = co_await find_by_path(*env->fs, *sp, false, true);
      if (!found) {
        // Other does not say what happened, so the lookup decides: a missing item is treated as
        // deleted, an existing one as created. For Create and Modify a missing item is only
        // logged, and so is any other lookup error.
        if (n.kind == K::Other && found.error().kind() == ErrorKind::NotFound) {
          if (auto r = co_await remove_from_all_dests(*env, backup, *sp); !r) {
            QV_LOG_ERROR(kLogTarget, "remove {} failed: {}", q(*sp), r.error().diagnostic());
          }
        } else {
          QV_LOG_ERROR(kLogTarget, "handle_localfs_notify: source not found: {}", q(*sp));
        }
        co_return;
      }
      // A new folder may already hold items for which no notice came, so it is walked. A Modify
      // does not start a walk, even when it names a folder.
      if (entry_is_dir(**found) && n.kind != K::Modify) {
        QV_LOG_INFO(kLogTarget, "handle_localfs_notify: create folder and walk_through {}", q(*sp));
        (void)walk_through_all(env, co_await boost::asio::this_coro::executor, backup, entry_full_path(**found));
      } else {
        QV_LOG_INFO(kLogTarget, "handle_localfs_notify: {} file and backup to all dests {}",
                    n.kind == K::Modify ? "modify" : "create", q(*sp));
        (void)co_await backup_to_all(*env, *sp, backup, entry_is_dir(**found), entry_size(**found));
      }
      co_return;
    }
    case K::Rename: break;
  }
  const auto to = source_path_of(n.to_path, local_root, backup.source);
  if (!to) {
    QV_LOG_ERROR(kLogTarget, "handle_localfs_notify: Rename: dest relative path not found: {}", q(n.to_path.native()));
    co_return;
  }
  auto found = co_await find_by_path(*env->fs, *to, false, true);
  if (!found) {
    QV_LOG_ERROR(kLogTarget, "handle_localfs_notify: Rename: dest path not found: {}", q(*to));
    co_return;
  }
  // When both ends are the same path there is nothing to move at the destinations, so the item is
  // treated as changed and goes through the normal size and time comparison.
  if (same_path(*sp, *to)) {
    (void)co_await backup_to_all(*env, *to, backup, entry_is_dir(**found), entry_size(**found));
    co_return;
  }
  if (auto r = co_await rename_in_destinations(env, backup, *sp, *to, entry_is_dir(**found), entry_size(**found)); !r) {
    QV_LOG_ERROR(kLogTarget, "rename {} to {} failed: {}", q(*sp), q(*to), r.error().diagnostic());
  } else {
    QV_LOG_INFO(kLogTarget, "handle_localfs_notify: rename {} to {} success", q(*sp), q(*to));
  }
}

}  // namespace

boost::asio::awaitable<void> handle_localfs_notify(BackupEnvHandle env, std::vector<LocalFileNotify> batch,
                                                   Backup backup) {
  QV_LOG_DEBUG(kLogTarget, "handle_localfs_notify: {}", local_file_notices_debug(batch));
  const std::vector<LocalFileNotify> merged = merge_local_notices(batch);
  QV_LOG_DEBUG(kLogTarget, "handle_localfs_notify: merged notifies: {}", local_file_notices_debug(merged));
  for (const LocalFileNotify& n : merged) {
    // Looked up again for each notice, because handling the one before may have taken a while. The
    // id of the source entry serves as the local root against which the notice's paths are
    // resolved, so without the source the notice cannot be mapped and is skipped.
    auto source = co_await find_by_path(*env->fs, backup.source, false, true);
    if (!source) {
      QV_LOG_ERROR(kLogTarget, "localfs_notify: source path {} not found: {}", q(backup.source),
                   source.error().diagnostic());
      continue;
    }
    co_await handle_one_local(env, backup, n, entry_id(**source));
  }
}

boost::asio::awaitable<void> notify_callback(BackupEnvHandle env, std::string source, std::vector<LocalFileNotify> batch) {
  // The configuration is fetched when the batch arrives, not when the watcher was started, so
  // changed rules take effect at once and a backup that was removed or disabled in between gets no
  // work.
  auto entry = env->registry->get(source);
  if (!entry) {
    QV_LOG_ERROR(kLogTarget, "notify_callback: backup not found: {} for notify_infos {}", q(source),
                 local_file_notices_debug(batch));
    co_return;
  }
  if (!entry->backup.is_enabled) co_return;
  QV_LOG_INFO(kLogTarget, "now handle notify callback: {}, {}", q(source), local_file_notices_debug(batch));
  co_await handle_localfs_notify(env, std::move(batch), std::move(entry->backup));
}

// Returns a watcher only after it has started. The caller has to keep the returned pointer, since
// this function stores it nowhere itself.
boost::asio::awaitable<Result<std::shared_ptr<FileSystemWatcher>>> new_file_system_watcher(BackupEnvHandle env,
                                                                                             std::string source,
                                                                                             EntryHandle entry) {
  if (!entry_api(*entry)->bypass_dir_cache()) {
    co_return fail(ErrorKind::Unsupported, "source path is not local cloudapi: " + q(source));
  }
  auto watcher = std::make_shared<FileSystemWatcher>(source, entry_id(*entry));
  // The lambda is not a coroutine itself; it only passes on the awaitable of notify_callback. That
  // function takes its arguments by value, so its frame owns the env handle, the path and the
  // batch, and does not depend on the lambda's captures while it is suspended.
  auto consumer = [env](std::filesystem::path src, std::vector<LocalFileNotify> batch) -> boost::asio::awaitable<void> {
    return notify_callback(env, src.native(), std::move(batch));
  };
  if (auto started = co_await watcher->start(consumer); !started) {
    QV_LOG_ERROR(kLogTarget, "backup: new_file_system_watcher: start filesystem watcher on {} failed: {}", q(source),
                 started.error().diagnostic());
    co_return fail(started.error());
  }
  co_return watcher;
}

}  // namespace qv::backup
