/*
 * Takes the process from its start options to its orderly end. start_system_with_options prepares
 * the data folder and logging, loads the configuration, starts the web server, repeats
 * globals_init until it succeeds, mounts the volumes and then idles until a shutdown is requested.
 * The startup steps share one StartupSequence that remembers its position between attempts.
 * Replaceable functions and the log writers sit in guarded statics, which have to be filled before
 * the code that reads them runs. dispose_system takes everything down in a fixed order, and one
 * caller alone does that work.
 */
#include "main_funcs.h"
#include "fs/memory_diagnostics.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/api.h"
#include "api/crypted/crypted_api.h"
#include "crypt/crypted_name.h"
#include "backup/backup_manager.h"
#include "backup/reactions.h"
#include "store/core_registries.h"
#include "store/user_data_db.h"
#include "entry/entry.h"
#include "entry/entry_listing.h"
#include "core/fs_util.h"
#include "fuse/fs_mount_fs.h"
#include "fuse/fuse_host.h"
#include "net/http_client.h"
#include "entry/local_tmp_file.h"
#include "fs/fs_ops.h"
#include "grpc/encrypted_handlers.h"
#include "grpc/grpc_routes.h"
#include "grpc/remote_instance_link.h"
#include "core/logging.h"
#include "core/notification.h"
#include "platform/machine_identity.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "core/rolling_file_appender.h"
#include "core/runtime.h"
#include "cache/cache_startup.h"
#include "config/settings.h"
#include "registry/registry.h"
#include "server/stream_file.h"
#include "server/web_server_manager.h"
#include "core/sync.h"
#include "core/task_events.h"
#include "core/text.h"
#include "core/version.h"
#include "server/webdav/dav_config.h"
#include "server/webdav/dav_guard.h"
#include "tasks/copy_task_runner.h"
#include "tasks/webhook_events.h"
#include "transfers/upload_startup.h"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "cloudapi::main_funcs";
constexpr auto kInitRetryPause = std::chrono::seconds(2);
// Also the longest the idle loop sleeps before it looks at the shutdown request again, about half
// a second.
constexpr auto kMainLoopPeriod = std::chrono::milliseconds(500);
// Applies to each writer in turn, so flushing the main and the backup log may take up to 2 × 2000
// ms = 4 s.
constexpr auto kLogFlushLimit = std::chrono::milliseconds(2000);

// A static inside a function is built on first use, so it exists however early the setter is
// called.
Guarded<MountVolumeFn>& mount_volume_function() {
  static Guarded<MountVolumeFn> fn;
  return fn;
}

Guarded<ExtraAccountsFn>& extra_accounts_function() {
  static Guarded<ExtraAccountsFn> fn;
  return fn;
}

// The writers of this process's log files, flushed before the process ends.
Guarded<std::vector<RollingFileWriter>>& log_file_writers() {
  static Guarded<std::vector<RollingFileWriter>> writers;
  return writers;
}

// Takes all values in one read of the settings, so levels and limits belong together. The logging
// code is handed this function and not a copy of the values, and can ask again later.
LogSettingsView log_settings_view() {
  return SYSTEM_SETTINGS().read([](const SystemSettings& s) {
    LogSettingsView v;
    v.file_log_level = s.file_log_level;
    v.backup_log_level = s.backup_log_level;
    v.terminal_log_level = s.terminal_log_level;
    v.realtime_log_level = s.realtime_log_level;
    v.max_file_log_files = s.max_file_log_files;
    v.max_backup_log_files = s.max_backup_log_files;
    v.max_file_log_size_bytes = s.max_file_log_size_bytes;
    v.max_backup_log_size_bytes = s.max_backup_log_size_bytes;
    return v;
  });
}

void set_up_logging() {
  std::filesystem::path folder = data_dir() / "log";
  // There is no log to write to yet, so the failure goes to stderr, and the set-up carries on.
  if (auto r = create_dirs(folder, 0700); !r) {
    std::string line = fmt::format("Failed to create log directory {}: {}\n", folder.string(),
                                   r.error().diagnostic());
    std::fputs(line.c_str(), stderr);
  }
  const int offset = local_utc_offset_seconds();
  LogSettingsSource source = log_settings_view;
  LogAppenders appenders = create_log_appenders(folder, source);
  MAIN_LOG_WRITER().set(appenders.main.task);
  BACKUP_LOG_WRITER().set(appenders.backup.task);
  // Kept so that flush_logs can reach both writers when the process ends.
  log_file_writers().set({appenders.main.writer, appenders.backup.writer});
  install_log_outputs(appenders.main.writer, appenders.backup.writer, offset, source);
  connect_realtime_log_stream();
  mark_logging_initialized();
}

// One change per known mount point (only_mounted: per mounted one), as the webhooks announce them.
std::vector<MountPointChange> mount_point_changes(const std::string& action, bool only_mounted) {
  std::vector<MountPointChange> out;
  for (const auto& [key, entry] : MOUNT_MANAGER().mount_points().get()) {
    if (only_mounted && !entry.host) continue;
    // An entry with a host counts as "success"; one without is "fail" and carries its last error.
    // With only_mounted the error text stays empty.
    out.push_back({action, entry.options.mount_point, entry.host ? "success" : "fail",
                   only_mounted ? std::string() : entry.last_error});
  }
  return out;
}

// Fills the mount-point table from the configuration, mounting the automatic ones.
void handle_mount_points() {
  auto configured = get_mount_points_config();
  if (configured) {
    // Copied out before the table is opened, so the mounting below works with one function even if
    // another is set meanwhile.
    MountVolumeFn mount = mount_volume_function().get();
    MOUNT_MANAGER().mount_points().write([&](MountPointMap& table) {
      for (const MountOptions& options : *configured) {
        MountPointEntry entry{options, {}, nullptr};
        if (options.auto_mount) {
          Result<std::shared_ptr<MountHost>> host =
              mount ? mount(options) : mount_fuse_volume(options);
          if (host) {
            entry.host = std::move(*host);
          } else {
            // A failed mount keeps its entry with the reason, so the mount point stays known, and
            // the loop goes on to the next one.
            entry.last_error = host.error().message();
          }
        }
        // Keyed by mount point: of two configured options for the same one, the later stays in the
        // table.
        table.insert_or_assign(options.mount_point, std::move(entry));
      }
    });
  }
  QV_LOG_INFO(kTarget, "mount manager loaded");
  send_mount_webhook(mount_point_changes("mount", false));
}

void flush_logs() {
  for (const RollingFileWriter& w : log_file_writers().get()) w.flush(kLogFlushLimit);
}

}  // namespace

// Read once, in handle_mount_points, so it has to be set before the startup gets there. Without
// it, volumes are mounted by mount_fuse_volume.
void set_mount_volume_function(MountVolumeFn fn) { mount_volume_function().set(std::move(fn)); }
// Read when the "extra accounts" step runs; a function set after that step has succeeded is not
// called.
void set_extra_accounts_function(ExtraAccountsFn fn) { extra_accounts_function().set(std::move(fn)); }

// Splits the text at whitespace: "sync -v now" starts the program "sync" with the arguments "-v"
// and "now". A blank command does nothing, and the result of the start is ignored.
void run_after_start_command(const std::string& command) {
  std::vector<std::string> words = split_unicode_whitespace(command);
  if (words.empty()) return;
  const std::string program = std::move(words.front());
  words.erase(words.begin());
  // Runs on a runtime thread, which blocks the shutdown signals: the helper starts the
  // command without that mask.
  (void)start_detached_process(program, words);
}

StartupSequence::StartupSequence(std::vector<StartupStep> steps) : steps_(std::move(steps)) {}

// Runs the steps in order from next_, which outlives the call. If the third step fails, the return
// skips the increment, next_ stays 2 and the next call begins there; after full success next_
// equals the number of steps and a further call runs nothing. next_ is used without a lock, so
// attempts must follow one another and not overlap.
asio::awaitable<Result<void>> StartupSequence::attempt() {
  // Cleared first, so that failed_file() speaks of this attempt and not of an earlier one.
  failed_file_.clear();
  for (; next_ < steps_.size(); ++next_) {
    const StartupStep& step = steps_[next_];
    Result<void> done = co_await step.run();
    if (!done) {
      // The file function is null for steps that have no file to blame, and the error is then
      // reported without a path.
      if (step.file) failed_file_ = step.file();
      co_return done;
    }
  }
  co_return Result<void>{};
}

namespace {

// The steps of globals_init. What a step starts (readers, disk cache, transfers, hooks) it
// starts once: a later attempt begins at the step that failed.
std::vector<StartupStep> globals_steps() {
  // The order is a dependency order: the settings come first because later steps read them, and
  // the hooks are installed before the readers, transfers and backups start.
  std::vector<StartupStep> steps;
  steps.push_back({"settings", [] { return data_dir() / SYSTEM_SETTINGS_FILE_NAME; },
                   []() -> asio::awaitable<Result<void>> {
                     // File work runs off the runtime's workers.
                     Result<void> settings = co_await spawn_blocking([] { return load_system_settings(); });
                     if (!settings) co_return settings;
                     // The device's stored identity: created in the data directory on first start.
                     (void)fallback_machine_id();
                     co_return Result<void>{};
                   }});
  // The account login and the saved cloud accounts.
  steps.push_back({"accounts", [] { return CLOUD_APIS().client().cloud_data_path(); },
                   []() -> asio::awaitable<Result<void>> { co_return co_await start_cloud_accounts(); }});
  steps.push_back({"extra accounts", nullptr, []() -> asio::awaitable<Result<void>> {
                     // With no function set, the step counts as done.
                     if (ExtraAccountsFn extra = extra_accounts_function().get()) co_return co_await extra();
                     co_return Result<void>{};
                   }});
  steps.push_back({"file properties and hooks", nullptr,
                   []() -> asio::awaitable<Result<void>> {
                     // The file-property store: its first use opens the database and starts its
                     // writer; the schema step's outcome is not examined.
                     co_await spawn_blocking([] { FILE_PROPERTIES_DB().init_sqlite(); });
                     // Reads the present hooks, changes one and puts the set back, so hooks
                     // installed by others are kept.
                     EntryHooks hooks = entry_hooks();
                     hooks.id_changed = on_entry_id_changed;
                     set_entry_hooks(std::move(hooks));
                     set_file_properties_password_function(
                         [](std::string_view path) { return FILE_PROPERTIES_DB().get_path_password(path); });
                     set_file_properties_passwords_below_function(
                         [](std::string_view folder) { return FILE_PROPERTIES_DB().has_path_password_below(folder); });
                     set_forget_file_properties_hook([](const std::string& full_path, const EntryKey& key) {
                       FILE_PROPERTIES_DB().forget_entry_file_properties(full_path, key);
                     });
                     // A rename can be reported by the file-system layer here or through the
                     // stored-path function below; both move the stored properties to the new
                     // path.
                     set_fs_store_hooks({[](std::string_view old_path, std::string_view new_path) {
                       FILE_PROPERTIES_DB().rename_property_path(old_path, new_path);
                     }});
                     install_fs_transfer_hooks();
                     install_encrypted_folders();
                     set_stored_path_rename_function([](std::string_view old_path, std::string_view new_path) {
                       FILE_PROPERTIES_DB().rename_property_path(old_path, new_path);
                     });
                     grpc::set_encrypted_folder_name_function(
                         [](std::string_view folder_name, std::string_view password) {
                           return encrypt_file_name(folder_name, password);
                         });
                     // Mounted volumes work on the file-system layer and hear of its changes.
                     set_mount_fs_factory([] { return make_fs_layer_mount_fs(DIR_CACHE()); });
                     // The backups react first, then the notice goes on to the mounts.
                     set_fs_change_listener([](FsChangeEvent e, bool) -> asio::awaitable<void> {
                       // The environment is tested because this listener is installed several
                       // steps before the backups start. The await holds back the mount and
                       // webhook notices until the backups have reacted.
                       if (auto env = backup::backup_env()) co_await backup::notify_backups(env, e);
                       queue_mount_change(mount_change_of(e));
                       send_file_change_webhook(file_change_event_of(e));
                     });
                     // What a provider listing shows changed against the cached one reaches the
                     // same listener.
                     const asio::any_io_executor changes_executor = co_await asio::this_coro::executor;
                     // The listener is a plain function without a coroutine to ask for an
                     // executor, so it carries one along by value. The events are handed to a
                     // spawned task and not handled on the caller's stack.
                     DIR_CACHE().dir_cache->set_change_listener(
                         [changes_executor](std::vector<FsChangeEvent> events, bool report) {
                           spawn_fs_task(DIR_CACHE(), std::move(events), report, changes_executor);
                         });
                     co_return Result<void>{};
                   }});
  steps.push_back({"readers and disk cache", nullptr, []() -> asio::awaitable<Result<void>> {
                     // The file readers with their reaper, and the disk buffer cache with its scan.
                     const asio::any_io_executor ex = co_await asio::this_coro::executor;
                     // Works from a copy of the settings, which the first step must have loaded.
                     start_readers_and_disk_cache(system_settings_clone(), ex);
                     co_return Result<void>{};
                   }});
  // Upload tasks come back before any front end can open a temporary file; copy tasks resume
  // once they are back.
  steps.push_back({"transfers", [] { return data_dir() / USER_DATA_DB_FILE_NAME; },
                   []() -> asio::awaitable<Result<void>> { co_return co_await start_copy_tasks_and_transfers(); }});
  // Backups after the transfer queue they hand their uploads to; started once per process.
  steps.push_back({"backups", nullptr, []() -> asio::awaitable<Result<void>> {
                     // This step has no failing path, so the sequence does not repeat it and the
                     // autotune task below is spawned once.
                     backup::start_backup_manager();
                     spawn(co_await asio::this_coro::executor, backup::backup_walker_autotune()).detach();
                     co_return Result<void>{};
                   }});
  steps.push_back({"webdav configuration", [] { return dav_config_path(); },
                   []() -> asio::awaitable<Result<void>> { co_return co_await load_dav_config_at_start(); }});
  steps.push_back({"webhooks", [] { return WEBHOOK_CONFIG_DIR(); }, []() -> asio::awaitable<Result<void>> {
                     start_webhooks();
                     co_return Result<void>{};
                   }});
  return steps;
}

// One sequence for the whole process; the position it keeps is what lets a retry skip the finished
// steps.
StartupSequence& globals_sequence() {
  static StartupSequence sequence(globals_steps());
  return sequence;
}

}  // namespace

// Meant to be called again after a failure; each call goes on from the step that failed.
asio::awaitable<Result<void>> globals_init() { co_return co_await globals_sequence().attempt(); }

asio::awaitable<Result<void>> start_system_with_options(StartOptions options, bool init_logging) {
  // An empty path counts as not given. The folder has to be set before the first use of data_dir()
  // below, since logs, settings and databases are looked for under it.
  if (options.data_dir && !options.data_dir->empty()) {
    set_data_dir(*options.data_dir);
    QV_LOG_INFO(kTarget, "start system with working dir: {}", *options.data_dir);
  }
  apply_start_options(options);

  // The data directory holds secrets: it is created private to the user.
  if (auto r = create_dirs(data_dir(), 0700); !r) {
    // Logging may not be set up yet, so this goes to stderr. The start goes on, and a step that
    // needs the folder reports its own error.
    std::string line = fmt::format("Failed to create data directory {}: {}\n",
                                   data_dir().string(), r.error().diagnostic());
    std::fputs(line.c_str(), stderr);
  }

  // Skipped when logging already runs, so the outputs are not installed twice.
  if (init_logging && !logging_initialized()) set_up_logging();
  set_dispose_handler([](int exit_code) { dispose_system(exit_code); });

  // A configuration that cannot be loaded ends the start at once; unlike the steps of
  // globals_init, it is not retried.
  if (auto r = co_await spawn_blocking([] { return load_config(); }); !r) co_return r;
  QV_LOG_INFO(kTarget, "config loaded");

  // Providers' web APIs read this text, so it names the platform they expect.
  set_default_user_agent(format_default_user_agent(APP_NAME, app_version_string()));
  install_http_client_factory();

  // The handlers and routes are installed before start_web_server, so the listeners find them when
  // they open.
  grpc::install_grpc_service(grpc::build_service_handlers());
  grpc::install_remote_instance_connector();
  install_file_stream_route();
  dav::install_dav_server();
  // The web server comes up before the initialization, so it can be reached while that is still
  // being retried. A failed start is recorded in the system status and ends the function.
  Result<std::vector<WebServerTask>> servers = co_await start_web_server(CONFIG_FILE());
  if (!servers) {
    QV_LOG_ERROR(kTarget, "failed to start web server: {}", servers.error().diagnostic());
    set_system_status(false, true, servers.error().message());
    co_return fail(servers.error());
  }
  // Kept with the restart's handles, so that a restart stops these listeners too.
  co_await WEB_SERVER_HANDLES().store(std::move(*servers));

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Retries without a limit, with a pause of two seconds between attempts, until everything has
  // started or a shutdown is requested. The status carries the latest error meanwhile.
  while (!is_shutdown_requested()) {
    QV_LOG_INFO(kTarget, "system initializing...");
    Result<void> init = co_await globals_init();
    if (init) {
      set_system_status(true, false, std::nullopt);
      break;
    }
    // Taken from the sequence right after the failed attempt, because the next one clears it.
    const std::filesystem::path file = globals_sequence().failed_file();
    QV_LOG_ERROR(kTarget, "initialize system error {}{}", init.error().diagnostic(),
                 file.empty() ? std::string() : fmt::format(" (reading {})", file.string()));
    set_system_status(false, true, init.error().message());
    timer.expires_after(kInitRetryPause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  QV_LOG_INFO(kTarget, "system initialized!");
  start_memory_diagnostics(co_await asio::this_coro::executor);

  // Has to wait for the initialization: the step for file properties and hooks sets the factory
  // through which mounted volumes reach the file-system layer.
  handle_mount_points();

  if (run_after_start_enabled()) {
    if (auto command = system_settings_clone().run_after_start) run_after_start_command(*command);
  }

  while (!is_shutdown_requested()) {
    // With no listener left, the process ends itself here and does not go on idling.
    if (WEB_SERVER_HANDLES().none_left()) {
      QV_LOG_ERROR(kTarget, "http server cannot start; aborting start_system_with_options");
      flush_logs();
      // _Exit runs no destructors or exit handlers, which is why the logs are flushed by hand just
      // before.
      std::_Exit(126);
    }
    timer.expires_after(kMainLoopPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }

  QV_LOG_INFO(kTarget, "Shutting down HTTP servers...");
  // Stops only the listeners; unmounting, stopping the transfers and flushing the stores are the
  // work of dispose_system.
  WEB_SERVER_HANDLES().abort_all();
  QV_LOG_INFO(kTarget, "HTTP servers stopped");
  co_return Result<void>{};
}

void Disposal::dispose(int exit_code) {
  // exchange returns the old value, so of several threads arriving together exactly one sees false
  // and does the work; the others wait for the end.
  if (disposing_.exchange(true)) {
    steps_.wait_for_end();
    return;
  }
  // Everything that must be saved belongs in drain, since end is given the exit code to finish the
  // process.
  steps_.drain();
  steps_.end(exit_code);
}

void dispose_system(int exit_code) {
  static Disposal disposal(DisposeSteps{
      .drain =
          [] {
            // The pending reads fail first, so no reply of a mount waits on a provider; new
            // opens and reads fail from now on.
            shut_down_entry_readers();
            // Closing the volumes' open files flushes them and queues their uploads.
            std::vector<MountPointChange> unmounted = mount_point_changes("unmount", true);
            // The list above is taken beforehand, while the entries still have their hosts;
            // only_mounted selects by them.
            fuse_unmount_all();
            // Uses the list before the next line moves it into the webhook call.
            for (const MountPointChange& change : unmounted) send_notification(MESSAGE_SUBSCRIBERS(), change);
            send_mount_webhook(std::move(unmounted));
            QV_LOG_INFO(kTarget, "all mountpoints unmounted, wait for webhook to complete for 1000ms");
            wait_webhook_queue_drained(std::chrono::milliseconds(1000));
            // Follows the unmounting, so the uploads queued by closing files still find the
            // transfer manager running.
            stop_transfer_manager();
            if (auto env = backup::backup_env()) backup::dispose_backups(*env);
            // What the stores' writers still hold reaches the databases, so a change made
            // just before the end survives it.
            if (VirtualFs* fs = process_vfs(); fs && fs->dir_cache) fs->dir_cache->flush();
            // Asks for the store only if it was built, so an early end does not open the database
            // just to flush it.
            if (FilePropertiesManager* properties = file_properties_db_if_built()) properties->flush();
            QV_LOG_INFO(kTarget, "system disposed, bye bye!");
            // After the last log line, so that this line reaches the files too.
            flush_logs();
            std::fflush(stdout);
            std::fflush(stderr);
          },
      .end = [](int code) { end_process(code); },
      .wait_for_end =
          [] {
            // pause returns after a handled signal, hence the loop: the waiting thread stays here
            // until the disposing one ends the process.
            for (;;) ::pause();
          },
  });
  disposal.dispose(exit_code);
  end_process(exit_code);
}

// Decides about a signal that arrives while the shutdown is running: true means end at once, false
// means let it finish. If the housekeeper and parent are both process 500, a SIGTERM from 500
// gives false, while a SIGINT from 500 or a SIGTERM from 700 gives true.
bool on_further_shutdown_signal(const ShutdownSignal& signal) {
  const std::optional<std::uint32_t> housekeeper = housekeeper_pid();
  // The sender must also be the present parent: a process number can be reused after its owner has
  // ended, so the remembered one alone proves little.
  if (signal.number == SIGTERM && housekeeper && signal.sender == *housekeeper &&
      signal.sender == static_cast<std::uint32_t>(::getppid())) {
    QV_LOG_INFO(kTarget, "the housekeeper passed the shutdown on; it goes on in order");
    return false;
  }
  QV_LOG_WARN(kTarget, "signal {} during the shutdown: ending at once", signal.number);
  // The quick way out: mounts are detached and logs flushed, but the stores and transfers are not
  // handled here.
  fuse_detach_all_now();
  flush_logs();
  return true;
}

}  // namespace qv
