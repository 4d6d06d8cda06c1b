/*
 * Runs the configured backups: it loads them at start-up, starts walks to the destinations that
 * are due and carries out the administrative changes. The registry holds the shared state. Changes
 * to an entry and its walks happen inside the registry's update callbacks, while whatever must be
 * awaited, such as starting a watcher, happens between them. Most admin calls change the registry
 * first and then write the whole configuration, so a failed save leaves the change in force in
 * memory. start_backup_manager builds the environment and spawns the housekeeper, which makes one
 * pass after another.
 */
#include "backup/backup_manager.h"

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backup/reactions.h"
#include "backup/schedule.h"
#include "backup/upload_outcome.h"
#include "backup/walk.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "fs/fs_ops.h"
#include "store/core_registries.h"

namespace qv::backup {

namespace {

Result<void> not_found(std::string_view source) {
  return fail(ErrorKind::NotFound, std::string(source) + " backup not found");
}

// A destination inside its source is copied into itself once more by every walk, and with
// watching on each arriving copy is a new file of the source that is copied again, without
// end; a source inside its destination is an item the source lacks, so sync delete removes it.
Result<void> refuse_overlap(std::string_view source, const std::vector<Destination>& destinations) {
  for (const Destination& d : destinations) {
    if (relative_to(d.path, source) || relative_to(source, d.path)) {
      return fail(ErrorKind::InvalidInput,
                  fmt::format("backup destination {} overlaps its source {}", debug_quote(d.path), debug_quote(source)));
    }
  }
  return {};
}

// Writes every backup in the registry, not just the changed one. An environment without files
// saves nothing and reports success.
Result<void> save_config(BackupEnv& env) {
  if (!env.files) return {};
  return env.files->save_config(env.registry->backups());
}

// Drops path from every running walk of the entry; a walk left with none is aborted.
void drop_from_walks(BackupEntry& e, std::string_view path) {
  // One walk can serve several destinations, so a walk to A and B that loses B is not aborted,
  // while a walk to B alone is.
  for (WalkInfo& w : e.walks) std::erase_if(w.destinations, [&](const std::string& d) { return same_path(d, path); });
  std::erase_if(e.walks, [](const WalkInfo& w) {
    if (!w.destinations.empty()) return false;
    w.abort();
    return true;
  });
}

void abort_walks(BackupEntry& e) {
  // Abort comes before clear, because the records are what the walks are aborted through.
  for (const WalkInfo& w : e.walks) w.abort();
  e.walks.clear();
}

bool has_destination(const Backup& b, std::string_view path) {
  return std::ranges::any_of(b.destinations, [&](const Destination& d) { return same_path(d.path, path); });
}

// Appends the requested destinations the backup lacks (compared with those it had before);
// each enabled one is walked on its own. The records of the walks started.
std::vector<WalkInfo> add_destinations(const BackupEnvHandle& env, const boost::asio::any_io_executor& ex,
                                       Backup& backup, const std::vector<Destination>& requested) {
  std::vector<Destination> added;
  std::vector<WalkInfo> walks;
  for (const Destination& d : requested) {
    if (has_destination(backup, d.path)) continue;
    // The destination is passed on its own, since the backup's list does not hold it until the
    // loop is over. A disabled one is added without a walk.
    if (d.is_enabled) walks.push_back(start_walk_task(env, ex, backup, backup.source, {d.path}));
    added.push_back(d);
  }
  backup.destinations.insert(backup.destinations.end(), added.begin(), added.end());
  return walks;
}

// Starts the source's watcher outside the registry lock and hands it to the entry when the
// entry still wants one. A failed lookup is the caller's error; a watcher that cannot start
// leaves the entry without one.
boost::asio::awaitable<Result<void>> start_watcher(const BackupEnvHandle& env, const std::string& source,
                                                   bool log_failure) {
  auto found = co_await find_by_path(*env->fs, source, false, true);
  if (!found) co_return fail(found.error());
  auto watcher = co_await new_file_system_watcher(env, source, *found);
  if (!watcher) {
    // Unsupported is kept out of the log even when logging is asked for. Either way the result is
    // success, so the caller goes on to save its change.
    if (log_failure && watcher.error().kind() != ErrorKind::Unsupported) {
      QV_LOG_ERROR(kLogTarget, "new_file_system_watcher failed: {}", watcher.error().diagnostic());
    }
    co_return Result<void>{};
  }
  // The entry may have changed during the two awaits above: watching may be off again, or another
  // call may have installed a watcher. Both are checked again here, and a watcher that is no
  // longer wanted is dropped. If the entry is gone, nothing is installed.
  env->registry->update(source, [&](BackupEntry& e) {
    if (e.backup.file_system_watch_enabled && !e.watcher) e.watcher = *watcher;
  });
  co_return Result<void>{};
}

Result<void> saved_and_logged(BackupEnv& env, const std::string& line) {
  // The success line is written only once the configuration is saved.
  if (auto saved = save_config(env); !saved) return saved;
  QV_LOG_INFO(kLogTarget, "{} success", line);
  return {};
}

}  // namespace

boost::asio::awaitable<Result<void>> add_backup(BackupEnv& env, Backup backup) {
  // An early answer that spares a duplicate the lookup and the watcher. The result of insert is
  // checked as well, because another call can add the same source during the awaits below.
  if (env.registry->get(backup.source)) {
    co_return fail(ErrorKind::AddrInUse, backup.source + " backup already exists");
  }
  auto found = co_await find_by_path(*env.fs, backup.source, false, true);
  // A source that cannot be found is still registered, as failed and with the reason. Left out, it
  // would vanish from the configuration file at the next save, which writes what the registry
  // holds.
  if (!found) co_return env.registry->insert(std::move(backup), {RunStateKind::Failed, found.error().message()});
  std::shared_ptr<FileSystemWatcher> watcher;
  // The watcher needs a shared handle of the environment, not a reference, so an environment
  // without self gets no watcher.
  if (backup.file_system_watch_enabled && env.self) {
    auto started = co_await new_file_system_watcher(env.self(), backup.source, *found);
    if (started) {
      watcher = *started;
    } else if (started.error().kind() != ErrorKind::Unsupported) {
      QV_LOG_ERROR(kLogTarget, "new_file_system_watcher failed: {}", started.error().diagnostic());
    }
  }
  // Copied because backup is moved into the registry before the source is needed to attach the
  // watcher.
  const std::string source = backup.source;
  if (auto inserted = env.registry->insert(std::move(backup), {RunStateKind::Pending, {}}); !inserted) co_return inserted;
  if (watcher) env.registry->update(source, [&](BackupEntry& e) { e.watcher = std::move(watcher); });
  co_return Result<void>{};
}

boost::asio::awaitable<void> load_backups(BackupEnv& env) {
  if (!env.files) co_return;
  auto loaded = env.files->load_all();
  if (!loaded) {
    QV_LOG_ERROR(kLogTarget, "load backup config failed: {}", loaded.error().diagnostic());
    co_return;
  }
  for (Backup& b : *loaded) {
    // A backup that cannot be added is logged and the loop goes on with the others.
    if (auto added = co_await add_backup(env, std::move(b)); !added) {
      QV_LOG_WARN(kLogTarget, "load backup config failed: Err({})", added.error().diagnostic());
    }
  }
}

void housekeeper_pass(const BackupEnvHandle& env, const boost::asio::any_io_executor& executor,
                      const date::time_zone* zone, TimePoint now, bool first_pass) {
  // All due destinations of a backup share one walk. Its record is stored in the same callback
  // that starts it, so the next pass hands it to due_destinations and can take the running walk
  // into account.
  env->registry->update_all([&](const std::string& source, BackupEntry& e) {
    if (!e.backup.is_enabled) return;
    std::vector<std::string> due = due_destinations(e.backup, e.walks, zone, now, first_pass, &e.retry_after);
    if (due.empty()) return;
    std::string list;
    for (const std::string& d : due) list += (list.empty() ? "" : ", ") + debug_quote(d);
    QV_LOG_INFO(kLogTarget, "walk_through_destination: {} to dest [{}]", source, list);
    e.walks.push_back(start_walk_task(env, executor, e.backup, e.backup.source, std::move(due)));
  });
}

boost::asio::awaitable<void> backup_housekeeper(BackupEnvHandle env, const date::time_zone* zone,
                                                std::function<boost::asio::awaitable<void>()> pause) {
  // Loading ends before the first pass, so that pass sees every loaded backup. first is true for
  // that one pass only; backups added later are met with false.
  co_await load_backups(*env);
  const auto executor = co_await boost::asio::this_coro::executor;
  for (bool first = true;; first = false) {
    housekeeper_pass(env, executor, zone, env->now(), first);
    // The pause begins when a pass has ended, so passes do not overlap. The loop has no exit of
    // its own.
    co_await pause();
  }
}

boost::asio::awaitable<Result<void>> admin_add(BackupEnvHandle env, Backup backup, bool no_scan) {
  const std::string source = backup.source;
  QV_LOG_DEBUG(kLogTarget, "backupman: add_backup: {}", source);
  if (auto r = refuse_overlap(source, backup.destinations); !r) co_return r;
  if (no_scan) {
    // Without a scan every destination gets the present time as its last finish, as if it had just
    // been walked; admin_restart_walk does the opposite and clears these times.
    for (Destination& d : backup.destinations) d.last_finish_time = env->now();
  }
  if (auto added = co_await add_backup(*env, std::move(backup)); !added) co_return added;
  co_return saved_and_logged(*env, "backupman: add_backup: " + source);
}

boost::asio::awaitable<Result<void>> admin_remove(BackupEnvHandle env, std::string source) {
  QV_LOG_DEBUG(kLogTarget, "backupman: remove_backup: {}", source);
  // The entry is taken out of the registry and now belongs to this call. Its walks are aborted
  // here, and its hold on the watcher ends with the call.
  auto removed = env->registry->remove(source);
  if (!removed) co_return fail(removed.error());
  abort_walks(*removed);
  co_return saved_and_logged(*env, "backupman: remove_backup: " + source);
}

boost::asio::awaitable<Result<void>> admin_update(BackupEnvHandle env, Backup requested) {
  const std::string source = requested.source;
  QV_LOG_DEBUG(kLogTarget, "backupman: update_backup: {}", source);
  if (auto r = refuse_overlap(source, requested.destinations); !r) co_return r;
  // Fetched beforehand because the callback below is a plain function and cannot await.
  const auto ex = co_await boost::asio::this_coro::executor;
  bool want_watcher = false;
  const bool known = env->registry->update(source, [&](BackupEntry& e) {
    Backup& b = e.backup;
    if (requested.is_enabled != b.is_enabled) {
      b.is_enabled = requested.is_enabled;
      // Switching a backup off stops its walks and its watcher at once; switching it on leaves the
      // watcher to the code after the update.
      if (!b.is_enabled) {
        abort_walks(e);
        e.watcher.reset();
      }
    }
    if (!requested.file_system_watch_enabled) e.watcher.reset();
    // The watcher is only decided on here and started after the update, since starting it has to
    // be awaited. An enabled backup without a watcher gets one whenever watching is requested; a
    // disabled one only when this request turns watching on. That test needs the old setting, so
    // b.file_system_watch_enabled must not be assigned before this line.
    want_watcher = requested.file_system_watch_enabled && !e.watcher &&
                   (requested.is_enabled || b.file_system_watch_enabled != requested.file_system_watch_enabled);
    // The paths are collected first because remove_destinations changes the list this loop runs
    // over. With A and B stored and B and C requested, A is removed here, B is compared below and
    // C is added last.
    std::vector<std::string> gone;
    for (const Destination& d : b.destinations) {
      if (!has_destination(requested, d.path)) gone.push_back(d.path);
    }
    for (const std::string& p : gone) drop_from_walks(e, p);
    remove_destinations(b, gone);
    // Destinations in both lists keep their stored record and take over only the enabled flag, so
    // their last finish times survive an update.
    for (Destination& d : b.destinations) {
      auto want = std::ranges::find_if(requested.destinations, [&](const Destination& r) { return same_path(r.path, d.path); });
      if (want == requested.destinations.end() || want->is_enabled == d.is_enabled) continue;
      d.is_enabled = want->is_enabled;
      if (!d.is_enabled) {
        drop_from_walks(e, d.path);
      } else {
        e.walks.push_back(start_walk_task(env, ex, b, b.source, {d.path}));
      }
    }
    // Runs after the loop above, so a new destination is not compared with the request it came
    // from and does not get a second walk.
    auto walks = add_destinations(env, ex, b, requested.destinations);
    e.walks.insert(e.walks.end(), walks.begin(), walks.end());
    b.file_completion_rule = requested.file_completion_rule;
    b.file_replace_rule = requested.file_replace_rule;
    b.file_delete_rule = requested.file_delete_rule;
    b.filename_rules = requested.filename_rules;
    b.walk_through_interval = requested.walk_through_interval;
    b.force_walk_through_on_start = requested.force_walk_through_on_start;
    b.file_system_watch_enabled = requested.file_system_watch_enabled;
    b.time_schedules = requested.time_schedules;
    b.time_schedules_enabled = requested.time_schedules_enabled;
    b.sync_delete_from_dest = requested.sync_delete_from_dest;
  });
  // update returns false when the source is not registered; then the callback has not changed
  // anything and there is nothing to save.
  if (!known) co_return not_found(source);
  if (want_watcher) {
    if (auto started = co_await start_watcher(env, source, false); !started) co_return started;
  }
  co_return saved_and_logged(*env, "backupman: update_backup: " + source);
}

boost::asio::awaitable<Result<void>> admin_add_destinations(BackupEnvHandle env, std::string source,
                                                            std::vector<Destination> destinations) {
  if (auto r = refuse_overlap(source, destinations); !r) co_return r;
  const auto ex = co_await boost::asio::this_coro::executor;
  const bool known = env->registry->update(source, [&](BackupEntry& e) {
    // The new destinations and the records of their walks enter the entry in one update, so a
    // housekeeper pass does not meet a destination whose walk is not yet recorded.
    auto walks = add_destinations(env, ex, e.backup, destinations);
    e.walks.insert(e.walks.end(), walks.begin(), walks.end());
  });
  if (!known) co_return not_found(source);
  co_return save_config(*env);
}

boost::asio::awaitable<Result<void>> admin_remove_destinations(BackupEnvHandle env, std::string source,
                                                               std::vector<std::string> paths) {
  QV_LOG_DEBUG(kLogTarget, "backupman: remove_backup_destination: {}", source);
  const bool known = env->registry->update(source, [&](BackupEntry& e) {
    // Running walks let go of the paths before the backup forgets them. A path that no walk serves
    // changes nothing here.
    for (const std::string& p : paths) drop_from_walks(e, p);
    remove_destinations(e.backup, paths);
  });
  if (!known) co_return not_found(source);
  co_return saved_and_logged(*env, "backupman: remove_backup_destination: " + source);
}

boost::asio::awaitable<Result<void>> admin_set_enabled(BackupEnvHandle env, std::string source, bool enabled) {
  const std::string line = fmt::format("backupman: set_enable_backup: {} enable: {}", source, enabled);
  QV_LOG_DEBUG(kLogTarget, "{}", line);
  bool want_watcher = false;
  const bool known = env->registry->update(source, [&](BackupEntry& e) {
    // Leaves only the callback: want_watcher stays false, but the call still saves and logs
    // success.
    if (e.backup.is_enabled == enabled) return;
    e.backup.is_enabled = enabled;
    if (!enabled) {
      abort_walks(e);
      e.watcher.reset();
    }
    // Switching on brings the watcher back only if the backup has watching enabled; the setting
    // itself is kept while the backup is off.
    want_watcher = enabled && e.backup.file_system_watch_enabled && !e.watcher;
  });
  if (!known) co_return not_found(source);
  if (want_watcher) {
    if (auto started = co_await start_watcher(env, source, false); !started) co_return started;
  }
  co_return saved_and_logged(*env, line);
}

boost::asio::awaitable<Result<void>> admin_set_watch_enabled(BackupEnvHandle env, std::string source, bool enabled) {
  const std::string line = fmt::format("backupman: set_enable_file_system_watch: {} enable: {}", source, enabled);
  QV_LOG_DEBUG(kLogTarget, "{}", line);
  bool changed = false;
  const bool known = env->registry->update(source, [&](BackupEntry& e) {
    // Compared before the assignment below, which would otherwise make the two equal.
    changed = e.backup.file_system_watch_enabled != enabled;
    e.backup.file_system_watch_enabled = enabled;
    if (!enabled) e.watcher.reset();
  });
  if (!known) co_return not_found(source);
  // Setting the value the backup already has starts no watcher and writes no file.
  if (!changed) co_return Result<void>{};
  if (enabled) {
    // Watching was asked for explicitly, so a watcher that fails to start is logged here; the
    // other admin calls pass false.
    if (auto started = co_await start_watcher(env, source, true); !started) co_return started;
  }
  co_return saved_and_logged(*env, line);
}

Result<void> admin_restart_walk(BackupEnv& env, const std::string& source) {
  QV_LOG_INFO(kLogTarget, "backup: restart_walk_through: {}", source);
  const bool known = env.registry->update(source, [](BackupEntry& e) {
    // No walk is started here. With the walks, the retry waits and the finish times cleared, the
    // destinations look as if they had never been walked, and the housekeeper's next pass decides
    // on them; it skips a disabled backup. The cleared times are not saved by this call.
    abort_walks(e);
    e.retry_after.clear();
    for (Destination& d : e.backup.destinations) d.last_finish_time.reset();
  });
  if (known) return {};
  QV_LOG_ERROR(kLogTarget, "backup: restart_walk_through: {} not found", source);
  return not_found(source);
}

void dispose_backups(BackupEnv& env) {
  // Stops the running work only: the entries stay registered and the configuration is not written.
  env.registry->update_all([](const std::string&, BackupEntry& e) {
    for (const WalkInfo& w : e.walks) w.abort();
    e.watcher.reset();
  });
}

void start_backup_manager() {
  static std::once_flag once;
  // Later calls do nothing, so the process has one environment and one housekeeper.
  std::call_once(once, [] {
    auto env = std::make_shared<BackupEnv>();
    env->fs = &DIR_CACHE();
    if (auto m = MAIN_DB()) env->transfers = *m;
    env->registry = std::make_shared<BackupRegistry>();
    env->files = std::make_shared<BackupFiles>(data_dir());
    env->walkers = &BACKUP_WALKERS();
    // The pressure function captures this copy of the handle and not env, which would then hold
    // itself alive through its own member. Without a transfer manager it counts 0 uploads.
    TransferManagerHandle m = env->transfers;
    env->pressure = settings_queue_pressure([m] { return m ? upload_task_count(*m) : std::uint64_t{0}; });
    // A weak pointer for the same reason: the function is stored in the environment it returns.
    // Once the environment is gone it gives an empty handle.
    env->self = [weak = std::weak_ptr<BackupEnv>(env)] { return weak.lock(); };
    // Installed before the outcome hook and the housekeeper, so that backup_env already has a
    // value when they run.
    set_backup_env(env);
    install_backup_outcome_hook(env, TRANSFER_RUNTIME().get_executor());
    auto pause = []() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    // The coroutine keeps its own copies of env and pause, so both outlive this function although
    // the task is detached.
    spawn(BACKUP_RUNTIME(), backup_housekeeper(env, local_zone(), pause)).detach();
  });
}

}  // namespace qv::backup
