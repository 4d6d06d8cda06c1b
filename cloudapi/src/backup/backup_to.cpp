/*
 * Carries one source change to a backup's destinations. backup_to_all tests the filename rules,
 * maps the source path to one folder under each enabled destination and passes these to
 * backup_file_to_dest, which makes and lists the folder, applies the replace rule to an existing
 * copy and queues an upload. remove_from_all_dests maps a removed path in the same way and applies
 * the delete rule. Both use move_to_history when an old copy has to be kept. The file data itself
 * is left to the transfer queue in env, while the registry in env collects messages, queued
 * targets and copies moved aside.
 */
#include "backup/backup_to.h"

#include <set>

#include "backup/sync_delete.h"
#include "core/logging.h"
#include "entry/entry.h"
#include "fs/fs_ops.h"
#include "store/transfer_tasks_db.h"
#include "transfers/upload_queue.h"

namespace qv::backup {

namespace {

Requester caller() { return own_process_caller("Backup"); }

std::string q(std::string_view path) { return debug_quote(path); }

// The parent of a relative path ("" for a name directly in the root); none for "" itself.
std::optional<std::string> relative_parent(std::string_view rel) {
  // The loop leaves out the last component: "a/b/c.txt" gives "a/b", and for "c.txt" it never
  // runs, which gives "".
  const auto parts = path_components(rel);
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// The relative path of a source path, refusing one that climbs out with "..".
std::optional<std::string> safe_relative(std::string_view path, std::string_view source) {
  if (!normalise_notice_path(path)) return std::nullopt;
  return relative_to(path, source);
}

std::int64_t write_time_of(const Entry& e) {
  return static_cast<std::int64_t>(entry_attr_snapshot(e).write_time.intervals);
}

// The delete and recycle rules of one destination item.
boost::asio::awaitable<Result<void>> delete_item(BackupEnv& env, std::string path, bool permanently) {
  // Deleting works on an entry, so the path is looked up first. A destination that does not have
  // the item gives an error, which remove_from_all_dests logs before it goes on to the next one.
  auto entry = co_await find_by_path(*env.fs, path, false, true);
  if (!entry) co_return fail(entry.error());
  co_return co_await delete_entry(caller(), *env.fs, *entry, false, true, permanently);
}

}  // namespace

std::string join_relative(std::string_view base, std::string_view rel) {
  return rel.empty() ? std::string(base) : join_path(base, rel);
}

std::vector<std::string> enabled_destination_paths(const Backup& backup) {
  std::vector<std::string> out;
  for (const Destination& d : backup.destinations) {
    if (d.is_enabled) out.push_back(d.path);
  }
  return out;
}

boost::asio::awaitable<VersionMove> move_to_history(BackupEnv& env, std::string path) {
  VersionMove out;
  const auto norm = normalise_notice_path(path);
  const std::size_t cut = norm ? norm->rfind('/') : std::string::npos;
  // The root has no parent to hold a history folder and is refused. For "/dst/a.txt" the cut is 4
  // and the folder becomes "/dst/.vrln_history/a.txt"; for "/a.txt" the cut is 0 and the parent
  // must be given as "/", since the text before the cut is empty.
  if (!norm || *norm == "/" || cut == std::string::npos) {
    out.folder_error = AppError(ErrorKind::NotFound, "parent not found for path" + q(path));
    co_return out;
  }
  out.folder = history_folder(cut == 0 ? "/" : norm->substr(0, cut), norm->substr(cut + 1));
  if (auto made = co_await mkdir(caller(), *env.fs, out.folder, false); !made) {
    out.folder_error = made.error();
    co_return out;
  }
  // Two moves in one millisecond would pick the same name; the move never replaces a kept
  // version, so a clash is looked up again and the next free name taken.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Read anew on each attempt, so that a version added in the meantime is seen. If the listing
    // fails the set stays empty, and a clash then shows only as a failed move.
    std::set<std::string> kept;
    if (auto listed = co_await read_dir(caller(), *env.fs, out.folder, true, true, false)) {
      for (const EntryHandle& e : *listed) kept.insert(entry_name(*e));
    }
    const auto target = version_target(path, env.now(), [&](const std::string& full) {
      return kept.contains(full.substr(out.folder.size() + 1));
    });
    if (!target) {
      out.move_error = AppError(ErrorKind::GeneralFailure, "no free version name in " + out.folder);
      co_return out;
    }
    out.target = target->path;
    auto moved = co_await rename_path(caller(), *env.fs, path, out.target, true);
    if (moved) {
      // Clears the error of an earlier attempt; otherwise a move that worked on the second try
      // would still count as failed for the callers.
      out.move_error.reset();
      co_return out;
    }
    out.move_error = moved.error();
    // With nothing at the path another version name would not help. Other errors use up the three
    // attempts, and the last error is the one reported.
    if (moved.error().kind() == ErrorKind::NotFound) break;
  }
  co_return out;
}

// A path left out by the rules counts as success. An error comes back only when the path has no
// relative path or parent below the source. The result of backup_file_to_dest is dropped, so
// success here does not mean that an upload was queued.
boost::asio::awaitable<Result<void>> backup_to_all(BackupEnv& env, std::string path, Backup backup,
                                                   bool is_dir, std::uint64_t size) {
  QV_LOG_INFO(kLogTarget, "backup_to_all: {} to all dests", q(path));
  if (env.registry->filename_rules_match(backup, path, is_dir, size)) {
    QV_LOG_DEBUG(kLogTarget, "backup_to_all: {} ignored", q(path));
    co_return Result<void>{};
  }
  const auto rel = safe_relative(path, backup.source);
  if (!rel) {
    QV_LOG_ERROR(kLogTarget, "backup_to_all source relative path not found: {}", q(path));
    co_return fail(ErrorKind::NotFound, path + " relative path not found");
  }
  const auto parent = relative_parent(*rel);
  if (!parent) co_return fail(ErrorKind::NotFound, *rel + " relative path parent not found");
  std::vector<std::string> folders;
  // With source "/src" and roots "/d1" and "/d2", the file "/src/a/b.txt" has the relative parent
  // "a" and goes to the folders "/d1/a" and "/d2/a".
  for (const std::string& root : enabled_destination_paths(backup)) folders.push_back(join_relative(root, *parent));
  (void)co_await backup_file_to_dest(env, std::move(path), std::move(folders), std::move(backup), false);
  co_return Result<void>{};
}

// Handles the folders one after another. A folder that cannot be made or listed ends the whole
// call with an error, while a failed history move or a refused upload task skips just that folder.
// When listings is given it is read and filled across awaits, so the caller must keep it alive
// until the call has finished.
boost::asio::awaitable<Result<void>> backup_file_to_dest(BackupEnv& env, std::string path,
                                                         std::vector<std::string> folders,
                                                         Backup backup, bool skip_if_queued,
                                                         FolderListings* listings) {
  auto found = co_await find_by_path(*env.fs, path, false, true);
  if (!found) co_return fail(found.error());
  const EntryHandle source = *found;
  const std::string source_path = entry_full_path(*source);
  const std::string name = entry_name(*source);
  const std::uint64_t size = entry_size(*source);
  const bool source_is_dir = entry_is_dir(*source);
  std::vector<std::string> queued;

  for (const std::string& folder : folders) {
    const auto known = listings ? listings->children.find(folder) : decltype(listings->children.end()){};
    std::vector<EntryHandle> listed;
    if (listings && known != listings->children.end()) {
      listed = known->second;
    } else {
      auto made = co_await mkdir(caller(), *env.fs, folder, true);
      if (!made) {
        std::string m = fmt::format("backup_to: create dest path {} failed: {}", q(folder), made.error().diagnostic());
        QV_LOG_ERROR(kLogTarget, "{}", m);
        env.registry->add_message(backup.source, std::move(m));
        co_return fail(made.error());
      }
      const std::string folder_path = entry_full_path(**made);
      auto children = co_await read_dir(caller(), *env.fs, folder_path, false, true, true);
      if (!children) {
        std::string m = fmt::format("backup_to get_subfiles {} failed: {}", q(folder_path), children.error().diagnostic());
        QV_LOG_ERROR(kLogTarget, "{}", m);
        env.registry->add_message(backup.source, std::move(m));
        co_return fail(children.error());
      }
      listed = std::move(*children);
      if (listings) listings->children[folder] = listed;
    }
    const std::vector<EntryHandle>* children = &listed;
    if (env.registry->filename_rules_match(backup, path, source_is_dir, size)) {
      QV_LOG_DEBUG(kLogTarget, "backup_to: source path {} ignored", q(path));
      continue;
    }
    if (entry_api(*source)->is_local()) clear_entry_locked_map(source->cells().hashes);

    EntryHandle existing;
    std::optional<std::string> replaced;
    for (const EntryHandle& c : *children) {
      if (entry_name(*c) == name) {
        existing = c;
        break;
      }
    }
    if (existing) {
      const std::string existing_path = entry_full_path(*existing);
      // Equal size and a source that is not newer count as unchanged. With 10 bytes on both sides,
      // source time 5 against copy time 7 skips the folder; source time 8, or a source of 11
      // bytes, goes on to the replace rule.
      if (entry_size(*existing) == size && write_time_of(*source) <= write_time_of(*existing)) {
        QV_LOG_DEBUG(kLogTarget, "backup_to: source path {} is same as dest path {}, skip", q(path), q(existing_path));
        continue;
      }
      // In this switch, continue goes to the next folder without an upload, while break leaves
      // only the switch and goes on to queue one. Overwrite and KeepVersion share a branch because
      // both first move the old copy into its history folder.
      switch (backup.file_replace_rule) {
        case FileReplaceRule::Skip:
          QV_LOG_DEBUG(kLogTarget, "backup_to: source path {} skipped by file replace rule", q(path));
          continue;
        case FileReplaceRule::Overwrite:
        case FileReplaceRule::KeepVersion: {
          const VersionMove v = co_await move_to_history(env, existing_path);
          if (v.folder_error) {
            QV_LOG_ERROR(kLogTarget, "create history path failed: {}", q(v.folder));
            continue;
          }
          if (v.move_error) {
            // The old copy stays and is not replaced: replacing it would lose that version.
            std::string m = fmt::format("rename {} to {} failed: {}", q(existing_path), q(v.target),
                                        v.move_error->diagnostic());
            QV_LOG_ERROR(kLogTarget, "{}", m);
            env.registry->add_message(backup.source, std::move(m));
            continue;
          }
          if (backup.file_replace_rule == FileReplaceRule::Overwrite) {
            // Kept aside, not deleted: it goes once the new copy has arrived, so a failed
            // upload never leaves the destination without the file.
            replaced = v.target;
            QV_LOG_INFO(kLogTarget, "backup_to: dest path {} moved to {} until the upload replaces it (overwrite)",
                        q(existing_path), q(v.target));
          } else {
            QV_LOG_INFO(kLogTarget, "backup_to: dest path {} moved to {} by file replace rule of keep version",
                        q(existing_path), q(v.target));
          }
          break;
        }
      }
    }
    // Starts as the error for an env without a transfer queue, so that this case is reported in
    // the same way as a refused task.
    Result<std::string> target = fail(ErrorKind::NotFound, "the transfer queue is not running");
    if (env.transfers) {
      target = co_await add_copy_upload_task(env.transfers, make_operator(OperatorKind::Backup, backup.source, source_path),
                                             source_path, folder, std::nullopt, size, env.upload_delay_secs, false,
                                             skip_if_queued);
    }
    if (!target) {
      std::string m = fmt::format("backup_to: add_file_copy_task {} to {} failed", q(path), q(folder));
      QV_LOG_ERROR(kLogTarget, "{}", m);
      env.registry->add_message(backup.source, std::move(m));
      continue;
    }
    queued.push_back(*target);
    if (replaced) {
      // Noted only once the task is accepted, because the key is the target that the queue
      // returned. Under KeepVersion replaced is never set, so the moved copy is not listed for
      // deletion and stays as a version.
      env.registry->update(backup.source, [&](BackupEntry& e) { e.replaced_copies[*target] = *replaced; });
    }
  }
  if (!queued.empty()) env.registry->destination_status_set(backup.source, path, queued);
  co_return Result<void>{};
}

// An error comes back only for a path that cannot be placed below the source. What fails at one
// destination is logged, and the next one is still handled.
boost::asio::awaitable<Result<void>> remove_from_all_dests(BackupEnv& env, Backup backup, std::string path) {
  if (backup.file_completion_rule != FileCompletionRule::None) co_return Result<void>{};
  const auto rel = safe_relative(path, backup.source);
  if (!rel) co_return fail(ErrorKind::NotFound, path + " relative path not found");
  // An empty relative path is the source folder itself. Without this test join_relative would
  // return the destination root, and the delete rule would be applied to the whole destination.
  if (rel->empty()) co_return fail(ErrorKind::NotFound, path + " relative path parent not found");
  for (const std::string& root : enabled_destination_paths(backup)) {
    const std::string target = join_relative(root, *rel);
    switch (backup.file_delete_rule) {
      case FileDeleteRule::Delete:
      case FileDeleteRule::CycleBin: {
        auto gone = co_await delete_item(env, target, backup.file_delete_rule == FileDeleteRule::Delete);
        if (!gone) QV_LOG_ERROR(kLogTarget, "delete {} failed: {}", q(target), gone.error().diagnostic());
        break;
      }
      case FileDeleteRule::Keep: break;
      case FileDeleteRule::KeepVersion: {
        if (env.transfers) co_await on_deleted(env.transfers, target);
        const VersionMove v = co_await move_to_history(env, target);
        if (v.folder_error) {
          QV_LOG_ERROR(kLogTarget, "create history path {} failed: {}", q(v.folder), v.folder_error->diagnostic());
        } else if (v.move_error) {
          QV_LOG_ERROR(kLogTarget, "rename {} to {} failed: {}", q(target), q(v.target), v.move_error->diagnostic());
        }
        break;
      }
    }
  }
  co_return Result<void>{};
}

}  // namespace qv::backup
