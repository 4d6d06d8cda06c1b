#include "backup/walk.h"

#include <algorithm>
#include <deque>

#include "backup/backup_to.h"
#include "backup/sync_delete.h"
#include "core/logging.h"
#include "core/text.h"
#include "entry/entry.h"
#include "fs/fs_ops.h"

namespace qv::backup {

namespace {

Requester caller() { return own_process_caller("Backup"); }
std::string q(std::string_view path) { return debug_quote(path); }

void note(BackupEnv& env, std::string_view source, std::string m) {
  QV_LOG_ERROR(kLogTarget, "{}", m);
  env.registry->add_message(source, std::move(m));
}

void raise_folder_counters(BackupEnv& env, std::string_view root) {
  env.registry->update(root, [](BackupEntry& e) {
    ++e.counters[kFoldersSeen];
    ++e.counters[kFoldersQueued];
  });
}

// Removes from destination folder dest what the source folder's listing lacks.
boost::asio::awaitable<void> sync_delete(BackupEnv& env, const Backup& backup, const std::string& root,
                                         const SourceListing& source, const std::string& walk_id,
                                         const std::string& dest) {
  auto listed = co_await open_dir(caller(), *env.fs, dest, false, true, true);
  if (!listed) {
    note(env, root, fmt::format("sync_delete: get_subfiles from dest {} failed: {}", q(dest), listed.error().diagnostic()));
    co_return;
  }
  std::vector<std::string> names;
  for (const EntryHandle& e : *listed) names.push_back(entry_name(*e));
  for (const std::string& name : sync_delete_candidates(source, walk_id, names)) {
    const std::string path = join_path(dest, name);
    QV_LOG_INFO(kLogTarget, "sync_delete: removing {} from dest as it doesn't exist in source", q(path));
    switch (backup.file_delete_rule) {
      case FileDeleteRule::Delete:
      case FileDeleteRule::CycleBin: {
        const bool permanently = backup.file_delete_rule == FileDeleteRule::Delete;
        // Not a conditional expression around co_await: GCC 12 destroys the awaited result
        // before it is copied out of one.
        auto entry = co_await find_by_path(*env.fs, path, false, true);
        Result<void> gone = entry ? Result<void>{} : Result<void>(fail(entry.error()));
        if (entry) gone = co_await delete_entry(caller(), *env.fs, *entry, true, true, permanently);
        if (!gone) {
          note(env, root, fmt::format("sync_delete: failed to {} {}: {}", permanently ? "delete" : "move to recycle bin",
                                      q(path), gone.error().diagnostic()));
        }
        break;
      }
      case FileDeleteRule::Keep: break;
      case FileDeleteRule::KeepVersion: {
        const VersionMove v = co_await move_to_history(env, path);
        if (v.folder_error) {
          note(env, root, fmt::format("sync_delete: failed to create history dir {}: {}", q(v.folder),
                                      v.folder_error->diagnostic()));
        } else if (v.move_error) {
          note(env, root, fmt::format("sync_delete: failed to move to history {} -> {}: {}", q(path), q(v.target),
                                      v.move_error->diagnostic()));
        }
        break;
      }
    }
  }
}

}  // namespace

boost::asio::awaitable<void> wait_for_backup_queue(BackupEnv& env, const Backup& backup) {
  const QueuePressure& p = env.pressure;
  if (!p.high_water || !p.queue_length) co_return;
  const auto high = p.high_water();
  if (!high || *high == 0 || p.queue_length() < *high) co_return;
  const std::uint64_t low = low_water_mark(*high, p.low_water ? p.low_water() : std::nullopt);
  QV_LOG_INFO(kLogTarget, "backup walker {} paused: {} pending transfer tasks >= high water {}", q(backup.source),
              p.queue_length(), *high);
  env.registry->set_waiting(backup.source, kWaitingForQueue);
  do {
    co_await p.sleep(std::chrono::seconds(1));
  } while (p.queue_length() > low);
  env.registry->update(backup.source,
                       [&](BackupEntry& e) { e.state = {RunStateKind::Walking, backup.source}; });
  QV_LOG_INFO(kLogTarget, "backup walker {} resumed", q(backup.source));
}

boost::asio::awaitable<Result<WalkReport>> walk_through(BackupEnv& env, std::string root,
                                                        std::vector<std::string> destinations,
                                                        const Backup& backup, const std::string& walk_id) {
  WalkReport report;
  const auto rel_root = normalise_notice_path(root) ? relative_to(root, backup.source) : std::nullopt;
  if (!rel_root) {
    std::string t = to_lossy_utf8(root) + " relative path not found";
    env.registry->add_message(backup.source, t);
    co_return fail(ErrorKind::NotFound, std::move(t));
  }
  if (env.registry->filename_rules_match(backup, root, true, 0)) {
    QV_LOG_DEBUG(kLogTarget, "walk_through: {} ignored", q(root));
    co_return report;
  }
  std::vector<std::string> writable;
  for (const std::string& d : destinations) {
    const std::string x = join_relative(d, *rel_root);
    if (auto made = co_await mkdir(caller(), *env.fs, x, true)) {
      writable.push_back(x);
    } else {
      note(env, backup.source, fmt::format("backup walk_through: destination root {} not writable, skipping it: {}",
                                           q(x), made.error().diagnostic()));
    }
  }
  if (writable.empty()) {
    std::string m = fmt::format("backup walk_through: all {} destination root(s) unwritable for source {}; aborting scan",
                                destinations.size(), q(root));
    note(env, backup.source, m);
    co_return fail(ErrorKind::PermissionDenied, std::move(m));
  }
  raise_folder_counters(env, root);

  // Sync delete acts on source listings read from the source itself, never on the cache.
  const bool fresh = backup.sync_delete_from_dest;
  std::deque<std::string> queue{root};
  while (!queue.empty()) {
    const std::string folder = std::move(queue.front());
    queue.pop_front();
    const auto rel = relative_to(folder, root);
    if (!rel) {
      QV_LOG_ERROR(kLogTarget, "relative path not found: {}", q(folder));
      continue;
    }
    env.registry->update(root, [&](BackupEntry& e) { e.state = {RunStateKind::Walking, folder}; });
    auto listed = co_await open_dir(caller(), *env.fs, folder, fresh, true, true);
    if (!listed) {
      ++report.unlisted_folders;
      note(env, root, fmt::format("walk_through get_subfiles {} failed: {}", q(folder), listed.error().diagnostic()));
      continue;
    }
    std::vector<std::string> dest_folders;
    for (const std::string& w : writable) dest_folders.push_back(join_relative(w, *rel));
    if (listed->empty()) {
      if (!env.registry->filename_rules_match(backup, folder, true, 0)) {
        for (const std::string& d : dest_folders) (void)co_await mkdir(caller(), *env.fs, d, true);
      }
      continue;
    }
    std::vector<EntryHandle> sorted = *listed;
    std::ranges::stable_sort(sorted, [](const EntryHandle& a, const EntryHandle& b) {
      return static_cast<std::int64_t>(entry_attr_snapshot(*a).write_time.intervals) >
             static_cast<std::int64_t>(entry_attr_snapshot(*b).write_time.intervals);
    });
    raise_folder_counters(env, root);
    SourceListing names{walk_id, fresh, true, {}};
    std::vector<std::string> files;
    for (const EntryHandle& c : sorted) {
      names.names.push_back(entry_name(*c));
      const std::string path = entry_full_path(*c);
      if (entry_is_dir(*c)) {
        if (env.registry->filename_rules_match(backup, path, true, 0)) {
          QV_LOG_DEBUG(kLogTarget, "walk_through: {} ignored", q(path));
        } else {
          queue.push_back(path);
        }
        continue;
      }
      files.push_back(path);
      const std::uint64_t size = entry_size(*c);
      env.registry->update(root, [&](BackupEntry& e) {
        ++e.counters[kFilesSeen];
        e.counters[kBytesSeen] += size;
      });
    }
    sorted.clear();
    listed->clear();
    FolderListings listings;
    for (const std::string& file : files) {
      co_await wait_for_backup_queue(env, backup);
      (void)co_await backup_file_to_dest(env, file, dest_folders, backup, true, &listings);
    }
    if (backup.sync_delete_from_dest) {
      for (const std::string& d : dest_folders) co_await sync_delete(env, backup, root, names, walk_id, d);
    }
  }
  co_return report;
}

boost::asio::awaitable<void> run_walk_task(BackupEnvHandle env, std::string root,
                                           std::vector<std::string> destinations, Backup backup,
                                           std::string walk_id) {
  AsyncSemaphore& slots = env->walkers->semaphore();
  std::optional<SemaphorePermit> permit = slots.try_acquire();
  if (!permit) {
    env->registry->set_waiting(root, kWaitingForSlot);
    permit = co_await slots.acquire();
  }
  QV_LOG_INFO(kLogTarget, "backup: {} walker started", q(root));
  env->registry->update(root, [&](BackupEntry& e) {
    e.state = {RunStateKind::Walking, root};
    e.messages.clear();
    e.counters = {};
  });
  auto walked = co_await walk_through(*env, root, destinations, backup, walk_id);
  QV_LOG_INFO(kLogTarget, "backup: {} walker finished", q(root));

  // A walk that could not reach every folder proves nothing about the destinations: they
  // keep their finish time and are walked again after a pause.
  std::optional<std::string> failure;
  if (!walked) {
    failure = walked.error().message();
  } else if (walked->unlisted_folders > 0) {
    failure = fmt::format("{} folder(s) could not be listed", walked->unlisted_folders);
  }
  const TimePoint now = env->now();
  bool stamped = false;
  const bool known = env->registry->update(root, [&](BackupEntry& e) {
    e.state = failure ? BackupRunState{RunStateKind::Failed, *failure} : BackupRunState{RunStateKind::Finished, {}};
    auto it = std::ranges::find_if(e.walks, [&](const WalkInfo& w) { return w.id == walk_id; });
    if (it == e.walks.end()) {
      QV_LOG_WARN(kLogTarget, "walker not found: source: {}, id: {}", q(root), walk_id);
      return;
    }
    const std::vector<std::string> done = std::move(it->destinations);
    e.walks.erase(it);
    for (const std::string& path : done) {
      auto d = std::ranges::find_if(e.backup.destinations, [&](const Destination& x) { return same_path(x.path, path); });
      if (d == e.backup.destinations.end()) continue;
      if (failure) {
        e.retry_after[d->path] = now + kFailedWalkRetry;
      } else {
        d->last_finish_time = now;
        e.retry_after.erase(d->path);
        stamped = true;
      }
    }
  });
  if (!known || !stamped || !env->files) co_return;
  if (auto saved = env->files->save_status(env->registry->running_status()); !saved) {
    QV_LOG_ERROR(kLogTarget, "save backup config failed: {}", saved.error().diagnostic());
  }
}

WalkInfo start_walk_task(BackupEnvHandle env, const boost::asio::any_io_executor& executor,
                         const Backup& backup, std::string root, std::vector<std::string> destinations) {
  WalkInfo info;
  info.id = new_uuid_text();
  info.destinations = destinations;
  info.started_at = env->now();
  info.task = std::make_shared<TaskHandle<void>>(
      spawn(executor, run_walk_task(env, std::move(root), std::move(destinations), backup, info.id)));
  return info;
}

std::vector<WalkInfo> walk_through_all(BackupEnvHandle env, const boost::asio::any_io_executor& executor,
                                       const Backup& backup, std::string folder) {
  QV_LOG_INFO(kLogTarget, "walk_through_all: {} to all dests", q(folder));
  return {start_walk_task(std::move(env), executor, backup, std::move(folder), enabled_destination_paths(backup))};
}

}  // namespace qv::backup
