// Set checks every folder before it takes the settings lock, so a refused request changes
// neither the running record nor the file; what waits (the disk-cache change, the save, the
// account login, database work) runs after the lock is released.
#include "grpc/settings_handlers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "account/account_client.h"
#include "backup/walker_limits.h"
#include "cache/cache_startup.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/tunables.h"
#include "fs/fs.h"
#include "grpc/caller.h"
#include "net/http_client.h"
#include "platform/host.h"
#include "quorvalent.pb.h"
#include "store/core_registries.h"
#include "store/dir_cache.h"
#include "store/sqlite.h"
#include "transfers/upload_startup.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
namespace stdfs = std::filesystem;
using boost::asio::awaitable;

// With a cap of 8, a value of 20 becomes 8 and 5 stays 5; without a cap the value passes
// unchanged.
std::uint64_t capped(std::uint64_t value, const std::optional<std::uint64_t>& cap) {
  return cap ? std::min(value, *cap) : value;
}

// A protobuf enum field can carry numbers outside its named values, so the number is limited
// before the cast: 9 becomes 4 and -1 becomes 0.
LogLevel level_of(int number) { return static_cast<LogLevel>(std::clamp(number, 0, 4)); }

CloudAPIProxyInfo stored_proxy(const pb::ProxyInfo& proxy) {
  CloudAPIProxyInfo out = proxy_info_from_proto(proxy);
  // Sets the type once more from the raw number, limited to 0 through 3, so that an unknown number
  // from the client is never stored.
  out.proxy_type = static_cast<ProxyType>(std::clamp(proxy.proxy_type(), 0, 3));
  return out;
}

std::vector<std::string> values_of(const pb::StringList& list) { return {list.values().begin(), list.values().end()}; }

void fill_list(pb::StringList& out, const std::vector<std::string>& values) {
  for (const std::string& v : values) out.add_values(v);
}

std::string trimmed(std::string_view s) {
  // std::isspace is undefined for negative values, hence unsigned char. Inner spaces stay: " a b "
  // becomes "a b".
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Builds the text the client sees, for example: temp_file_location "cache" is not an absolute
// path.
Status refused_folder(const NamedFolder& folder, std::string_view why) {
  return Status(StatusCode::InvalidArgument, fmt::format("{} \"{}\" {}", folder.field, folder.path.string(), why));
}

// An unset or empty HOME falls back to the password entry of the effective user. With neither
// there is no result, and check_settings_folder then leaves out its comparison with the home
// folder.
std::optional<stdfs::path> home_folder() {
  if (auto home = env_text("HOME"); home && !home->empty()) return stdfs::path(*home);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return stdfs::path(pw->pw_dir);
  return std::nullopt;
}

// Both paths as the file system resolves them (symbolic links and ".." included), so that a
// link to "/" or "home/../home" counts as what it names.
bool same_folder(const stdfs::path& a, const stdfs::path& b) {
  // weakly_canonical also accepts a path whose last parts do not exist yet, which matters because
  // a new folder is compared before it is made. If resolving fails, that side is compared after a
  // purely textual clean-up, where "/home/../home" becomes "/home".
  std::error_code ea, eb;
  const stdfs::path ca = stdfs::weakly_canonical(a, ea), cb = stdfs::weakly_canonical(b, eb);
  return same_path_components(ea ? a.lexically_normal() : ca, eb ? b.lexically_normal() : cb);
}

// Clears the persistent listings when persistence was switched off; no connection is no error.
Result<void> clear_persisted_listings(DirCache& cache) {
  auto conn = cache.pool()->get();
  if (!conn) return {};
  // The clearing runs in one transaction and is committed only when it succeeded, so a failure
  // part of the way is returned without a commit.
  auto tx = sqlite::Transaction::begin(conn->get(), sqlite::TransactionMode::Deferred);
  if (!tx) return fail(tx.error());
  if (auto cleared = clear_dir_cache_tables(conn->get()); !cleared) return cleared;
  return tx->commit();
}

// Its outcome reaches nobody but the log.
awaitable<void> persist_in_background(std::shared_ptr<DirCache> cache) {
  // The coroutine is detached from the request that started it, so it and the lambda each hold the
  // cache by shared_ptr.
  auto persist = [cache] { return cache->persist_whole_dir_cache(); };
  if (Result<void> done = co_await spawn_blocking(std::move(persist)); !done)
    QV_LOG_WARN("cloudapi::grpc", "writing the directory cache to its database failed: {}", done.error().message());
}

}  // namespace

// Puts the folders in use next to their defaults. The reply shows the former; the merge needs both
// to tell a real choice from a request that merely repeats the default.
SettingsFolders settings_folders(const SystemSettings& settings) {
  return SettingsFolders{
      .temp_in_use = temp_file_dir(settings),
      .temp_default = default_temp_file_dir(),
      .dir_cache_in_use = dir_cache_db_dir(settings),
      .data_dir = data_dir(),
      .disk_cache_in_use = disk_cache_location_or_default(settings),
      .disk_cache_default = default_disk_cache_location(),
  };
}

// The task counts are capped on the way out as well, so a stored 20 under a cap of 8 is shown as
// 8, the number that applies. Folders come from the resolved set and not from the record, where a
// default is stored as no value.
pb::SystemSettings system_settings_reply(const SystemSettings& s, const TaskCaps& caps, const SettingsFolders& folders) {
  pb::SystemSettings out;
  out.set_dir_cache_time_to_live_secs(s.dir_cache_ttl_secs);
  out.set_max_pre_process_tasks(capped(s.max_preprocess_tasks, caps.preprocess));
  out.set_max_process_tasks(capped(s.max_process_tasks, caps.transfer));
  out.set_temp_file_location(folders.temp_in_use.string());
  out.set_sync_with_cloud(s.sync_with_cloud);
  out.set_read_downloader_timeout_secs(s.read_downloader_timeout_secs);
  out.set_upload_delay_secs(s.upload_delay_secs);
  fill_list(*out.mutable_process_black_list(), s.process_black_list);
  fill_list(*out.mutable_upload_ignored_extensions(), s.upload_ignored_extensions);
  out.set_update_channel(static_cast<pb::UpdateChannel>(s.update_channel));
  out.set_max_download_speed_k_bytes_per_second(s.max_download_speed_kbyps);
  out.set_max_upload_speed_k_bytes_per_second(s.max_upload_speed_kbyps);
  out.set_device_name(s.device_name);
  out.set_dir_cache_persistence(s.dir_cache_persistence);
  out.set_dir_cache_db_location(folders.dir_cache_in_use.string());
  out.set_file_log_level(static_cast<pb::LogLevel>(s.file_log_level));
  out.set_terminal_log_level(static_cast<pb::LogLevel>(s.terminal_log_level));
  out.set_backup_log_level(static_cast<pb::LogLevel>(s.backup_log_level));
  out.set_realtime_log_level(static_cast<pb::LogLevel>(s.realtime_log_level));
  fill_list(*out.mutable_operator_priority_order(), s.operator_priority_order);
  if (s.update_proxy) fill_proxy_info(*out.mutable_update_proxy(), *s.update_proxy);
  out.set_start_delay_secs(s.housekeeper_start_delay_secs);
  out.set_file_buffer_disk_cache_location(folders.disk_cache_in_use.string());
  out.set_file_buffer_disk_cache_max_bytes(s.file_buffer_disk_cache_max_bytes);
  if (s.verolin_proxy) fill_proxy_info(*out.mutable_verolin_proxy(), *s.verolin_proxy);
  // Optional settings without a value stay absent in the message, so a client can tell "not set"
  // from zero.
  if (s.max_file_log_size_bytes) out.set_max_file_log_size_bytes(*s.max_file_log_size_bytes);
  if (s.max_backup_log_size_bytes) out.set_max_backup_log_size_bytes(*s.max_backup_log_size_bytes);
  out.set_max_file_log_files(static_cast<std::uint32_t>(s.max_file_log_files));
  out.set_max_backup_log_files(static_cast<std::uint32_t>(s.max_backup_log_files));
  if (s.backup_queue_high_water) out.set_backup_queue_high_water(*s.backup_queue_high_water);
  if (s.backup_queue_low_water) out.set_backup_queue_low_water(*s.backup_queue_low_water);
  out.set_max_concurrent_backup_walkers(static_cast<std::uint32_t>(s.max_concurrent_backup_walkers));
  out.set_use_temp_file_for_cross_cloud_copy(s.use_temp_file_for_cross_cloud_copy);
  return out;
}

// Changes only what the request names; a field that is absent keeps its value, apart from the log
// and backup queue groups below. It runs inside the settings write, so it does no slow work itself
// and returns in SettingsChange what the handler has to do afterwards.
SettingsChange merge_system_settings(SystemSettings& s, const pb::SystemSettings& m, const TaskCaps& caps,
                                     const SettingsFolders& folders, const std::string& host_name) {
  SettingsChange change;
  if (m.has_dir_cache_time_to_live_secs()) s.dir_cache_ttl_secs = m.dir_cache_time_to_live_secs();
  if (m.has_max_pre_process_tasks()) s.max_preprocess_tasks = capped(m.max_pre_process_tasks(), caps.preprocess);
  if (m.has_max_process_tasks()) s.max_process_tasks = capped(m.max_process_tasks(), caps.transfer);
  if (m.has_temp_file_location()) {
    const stdfs::path named(m.temp_file_location());
    // Naming the default clears the stored choice, so the setting goes on following the default
    // instead of fixing today's path.
    if (same_path_components(named, folders.temp_default))
      s.temp_file_location.reset();
    else
      s.temp_file_location = named;
  }
  if (m.has_sync_with_cloud()) s.sync_with_cloud = m.sync_with_cloud();
  if (m.has_read_downloader_timeout_secs()) s.read_downloader_timeout_secs = m.read_downloader_timeout_secs();
  if (m.has_upload_delay_secs()) s.upload_delay_secs = m.upload_delay_secs();
  if (m.has_process_black_list()) s.process_black_list = values_of(m.process_black_list());
  if (m.has_upload_ignored_extensions()) {
    // The list is replaced as a whole, so an empty list in the request removes all entries.
    // Extensions are kept in lower case: ".TMP" is stored as ".tmp".
    s.upload_ignored_extensions.clear();
    for (const std::string& ext : m.upload_ignored_extensions().values()) s.upload_ignored_extensions.push_back(ascii_lowercase(ext));
  }
  // Any number other than Beta, unknown ones included, selects Release.
  if (m.has_update_channel())
    s.update_channel = m.update_channel() == pb::Beta ? UpdateChannel::Beta : UpdateChannel::Release;
  if (m.has_max_download_speed_k_bytes_per_second()) s.max_download_speed_kbyps = m.max_download_speed_k_bytes_per_second();
  if (m.has_max_upload_speed_k_bytes_per_second()) s.max_upload_speed_kbyps = m.max_upload_speed_k_bytes_per_second();
  if (m.has_device_name()) {
    // An empty name means the host's own name. The flag is set even when the name stays the same,
    // and the handler then logs in again.
    s.device_name = m.device_name().empty() ? host_name : m.device_name();
    change.device_name_given = true;
  }
  if (m.has_dir_cache_persistence()) {
    // Compared before the new value is stored, as afterwards there would be no difference to see.
    // persistence_now stays empty without a change; with one it holds the new state, so switching
    // off gives an optional that contains false.
    if (m.dir_cache_persistence() != s.dir_cache_persistence) change.persistence_now = m.dir_cache_persistence();
    s.dir_cache_persistence = m.dir_cache_persistence();
  }
  if (m.has_dir_cache_db_location()) {
    const stdfs::path named(m.dir_cache_db_location());
    // Naming the folder already in use changes nothing and raises no flag. For another folder, the
    // data folder counts as the default and is stored as no value.
    if (!same_path_components(named, folders.dir_cache_in_use)) {
      change.dir_cache_folder_changed = true;
      if (same_path_components(named, folders.data_dir))
        s.dir_cache_persistence_location.reset();
      else
        s.dir_cache_persistence_location = named;
    }
  }
  if (m.has_file_log_level()) s.file_log_level = level_of(m.file_log_level());
  if (m.has_terminal_log_level()) s.terminal_log_level = level_of(m.terminal_log_level());
  if (m.has_backup_log_level()) s.backup_log_level = level_of(m.backup_log_level());
  if (m.has_realtime_log_level()) s.realtime_log_level = level_of(m.realtime_log_level());
  if (m.has_operator_priority_order()) {
    s.operator_priority_order.clear();
    for (const std::string& name : m.operator_priority_order().values()) s.operator_priority_order.push_back(trimmed(name));
  }
  if (m.has_update_proxy()) s.update_proxy = stored_proxy(m.update_proxy());
  if (m.has_start_delay_secs()) s.housekeeper_start_delay_secs = m.start_delay_secs();
  // An empty location is treated as if it were absent and keeps the present folder.
  if (m.has_file_buffer_disk_cache_location() && !m.file_buffer_disk_cache_location().empty()) {
    const stdfs::path named(m.file_buffer_disk_cache_location());
    if (same_path_components(named, folders.disk_cache_default))
      s.file_buffer_disk_cache_location.reset();
    else
      s.file_buffer_disk_cache_location = named;
  }
  if (m.has_file_buffer_disk_cache_max_bytes()) s.file_buffer_disk_cache_max_bytes = m.file_buffer_disk_cache_max_bytes();
  if (m.has_verolin_proxy()) s.verolin_proxy = stored_proxy(m.verolin_proxy());
  // These four are handled as a group: once one of them is present, a size that is missing is
  // cleared, while a missing file count keeps its value. A request with only max_file_log_files =
  // 5 thus removes both size limits and leaves the backup count alone.
  if (m.has_max_file_log_size_bytes() || m.has_max_backup_log_size_bytes() || m.has_max_file_log_files() ||
      m.has_max_backup_log_files()) {
    s.max_file_log_size_bytes = m.has_max_file_log_size_bytes() ? std::optional(m.max_file_log_size_bytes()) : std::nullopt;
    s.max_backup_log_size_bytes =
        m.has_max_backup_log_size_bytes() ? std::optional(m.max_backup_log_size_bytes()) : std::nullopt;
    if (m.has_max_file_log_files()) s.max_file_log_files = m.max_file_log_files();
    if (m.has_max_backup_log_files()) s.max_backup_log_files = m.max_backup_log_files();
  }
  // The two queue marks count only together with the number of walkers. Zero or absent means no
  // mark, and there is at least one walker: walkers 0, high 500 and no low mark give 1, 500 and
  // none.
  if (m.has_max_concurrent_backup_walkers()) {
    auto nonzero = [](bool present, std::uint64_t v) { return present && v != 0 ? std::optional(v) : std::nullopt; };
    s.backup_queue_high_water = nonzero(m.has_backup_queue_high_water(), m.backup_queue_high_water());
    s.backup_queue_low_water = nonzero(m.has_backup_queue_low_water(), m.backup_queue_low_water());
    s.max_concurrent_backup_walkers = std::max<std::uint64_t>(m.max_concurrent_backup_walkers(), 1);
  }
  if (m.has_use_temp_file_for_cross_cloud_copy()) s.use_temp_file_for_cross_cloud_copy = m.use_temp_file_for_cross_cloud_copy();
  return change;
}

// Lists the folders that merge_system_settings would newly write into the record. Its conditions
// mirror the ones there and have to change with them, since a folder left out here would be stored
// without being checked or made.
std::vector<NamedFolder> folders_to_store(const pb::SystemSettings& m, const SettingsFolders& folders) {
  std::vector<NamedFolder> out;
  // An empty temp_file_location does get listed and is then refused as not absolute, whereas an
  // empty disk-cache location is skipped.
  if (m.has_temp_file_location() && !same_path_components(m.temp_file_location(), folders.temp_default))
    out.push_back({"temp_file_location", m.temp_file_location()});
  if (m.has_dir_cache_db_location() && !same_path_components(m.dir_cache_db_location(), folders.dir_cache_in_use) &&
      !same_path_components(m.dir_cache_db_location(), folders.data_dir))
    out.push_back({"dir_cache_db_location", m.dir_cache_db_location()});
  if (m.has_file_buffer_disk_cache_location() && !m.file_buffer_disk_cache_location().empty() &&
      !same_path_components(m.file_buffer_disk_cache_location(), folders.disk_cache_default))
    out.push_back({"file_buffer_disk_cache_location", m.file_buffer_disk_cache_location()});
  return out;
}

// Decides whether the service may use a folder as its own, from the cheap tests to the walk
// through its contents. It changes nothing on disk.
Reply<void> check_settings_folder(const NamedFolder& folder, const stdfs::path& data_dir,
                                  const std::optional<stdfs::path>& home) {
  const stdfs::path& path = folder.path;
  // A relative path would depend on the working directory of the process.
  if (!path.is_absolute()) return reply_error(refused_folder(folder, "is not an absolute path"));
  if (same_folder(path, "/")) return reply_error(refused_folder(folder, "is the root folder"));
  if (home && same_folder(path, *home)) return reply_error(refused_folder(folder, "is the home folder"));
  if (same_folder(path, data_dir)) return reply_error(refused_folder(folder, "is the data folder"));
  struct stat st{};
  // stat follows symbolic links, so a link is judged by the folder it leads to. A folder that does
  // not exist is accepted, as make_settings_folder creates it.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return reply_error(refused_folder(folder, fmt::format("cannot be read: {}", std::strerror(errno))));
  }
  if (!S_ISDIR(st.st_mode)) return reply_error(refused_folder(folder, "is not a folder"));
  const uid_t me = ::geteuid();
  if (st.st_uid != me) return reply_error(refused_folder(folder, "belongs to another user"));
  std::error_code ec;
  // Without the option to follow links, the walk does not enter linked folders, and lstat below
  // looks at the owner of the link itself. Nothing outside the named folder is judged.
  stdfs::recursive_directory_iterator it(path, stdfs::directory_options::none, ec), end;
  // A failing increment sets ec and ends the loop, so a subfolder that cannot be opened leads to
  // the refusal below and not to an acceptance after half a walk.
  for (; !ec && it != end; it.increment(ec)) {
    struct stat below{};
    if (::lstat(it->path().c_str(), &below) == 0 && below.st_uid != me)
      return reply_error(refused_folder(folder, "holds files of other users"));
  }
  if (ec) return reply_error(refused_folder(folder, fmt::format("cannot be read: {}", ec.message())));
  return {};
}

// Creates what is missing of the path. A folder that already exists is left as it is, its mode
// included.
Reply<void> make_settings_folder(const NamedFolder& folder) {
  std::error_code ec;
  if (stdfs::is_directory(folder.path, ec)) return {};
  // Made one level at a time so that every new level gets 0700 whatever the umask.
  stdfs::path built;
  // For "/a/b" the parts are "/", "a" and "b", so built becomes "/", "/a" and "/a/b" in turn, and
  // levels that exist are passed over.
  for (const stdfs::path& part : folder.path) {
    built /= part;
    if (stdfs::is_directory(built, ec)) continue;
    // EEXIST is no failure: another process may have made the same level since the test above.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return reply_error(refused_folder(folder, fmt::format("cannot be created: {}", std::strerror(errno))));
    (void)::chmod(built.c_str(), 0700);
  }
  return {};
}

void add_settings_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::Empty, pb::SystemSettings>(
      service, env, "GetSystemSettings",
      [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::SystemSettings>> {
        // Works on a copy, so the settings are not locked while folders are looked up and the
        // reply is filled.
        const SystemSettings copy = system_settings_clone();
        co_return system_settings_reply(copy, {max_preprocess_tasks_setting(), max_transfer_tasks_setting()},
                                        settings_folders(copy));
      });

  register_unary<pb::SystemSettings, pb::Empty>(
      service, env, "SetSystemSettings",
      [](HandlerContext&, const pb::SystemSettings& req) -> awaitable<Reply<pb::Empty>> {
        const TaskCaps caps{max_preprocess_tasks_setting(), max_transfer_tasks_setting()};
        // This copy serves only to find out which folders need checking. The merge below works out
        // the folders again from the record it has locked.
        const SettingsFolders before = settings_folders(system_settings_clone());
        const std::vector<NamedFolder> named = folders_to_store(req, before);
        if (!named.empty()) {
          // Named before the co_await: GCC 12 destroys a lambda temporary's captures twice there.
          auto check = [named, data = before.data_dir]() -> Reply<void> {
            // Runs on the blocking thread together with the folder checks, since reading the
            // password entry may touch files or the network.
            const std::optional<stdfs::path> home = home_folder();
            // All folders are checked before the first is made, so refusing one of them does not
            // leave newly made folders behind for the others.
            for (const NamedFolder& folder : named)
              if (auto ok = check_settings_folder(folder, data, home); !ok) return ok;
            for (const NamedFolder& folder : named)
              if (auto ok = make_settings_folder(folder); !ok) return ok;
            return {};
          };
          // The walk through a large folder can take long and would hold up other work on the
          // runtime.
          Reply<void> checked = co_await spawn_blocking(std::move(check));
          if (!checked) co_return reply_error(std::move(checked.error()));
        }

        const SettingsChange change = SYSTEM_SETTINGS().write([&](SystemSettings& s) {
          return merge_system_settings(s, req, caps, settings_folders(s), host_name());
        });
        const SystemSettings applied = system_settings_clone();
        GlobalRateLimiter& limiter = GLOBAL_RATE_LIMITER();
        // The setting counts kilobytes and the limiter bytes: 500 becomes 512000 for each time
        // span.
        limiter.download_throttler.set_max_bytes_per_time_span(applied.max_download_speed_kbyps * 1024.0);
        limiter.upload_throttler.set_max_bytes_per_time_span(applied.max_upload_speed_kbyps * 1024.0);
        const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
        apply_disk_cache_settings(applied, ex);
        // Detached, so the reply does not wait for it.
        spawn(ex, backup::backup_walker_autotune()).detach();

        // The outcome of the save is not the caller's: the running service has the new values.
        if (auto saved = co_await spawn_blocking([] { return save_systemsettings(); }); !saved)
          QV_LOG_WARN("cloudapi::grpc", "saving the system settings failed: {}", saved.error().message());

        if (change.device_name_given) {
          // By now the new name is in the running record and the save has been tried, so an error
          // here tells the caller about the login alone and takes nothing back. It also ends the
          // handler before the cache work below.
          if (auto login = co_await login_with_password(VEROLIN_CLIENT()); !login) co_return reply_error(login.error());
        }

        // Tests whether persistence changed at all; the value inside says which way. Switching off
        // is awaited and its failure reported, while writing out the whole cache after switching
        // on goes on in the background.
        if (change.persistence_now) {
          VirtualFs* fs = process_vfs();
          // Without a file system there is no cache, and both branches below are skipped.
          std::shared_ptr<DirCache> cache = fs ? fs->dir_cache : nullptr;
          if (cache && !*change.persistence_now) {
            auto clear = [cache] { return clear_persisted_listings(*cache); };
            Result<void> cleared = co_await spawn_blocking(std::move(clear));
            if (!cleared) co_return reply_error(cleared.error());
          } else if (cache) {
            spawn(ex, persist_in_background(cache)).detach();
          }
        }

        // A cache that exists keeps the database it opened; one made now opens the new folder.
        if (change.dir_cache_folder_changed && !process_vfs()) (void)co_await spawn_blocking([] { (void)DIR_CACHE(); });
        co_return pb::Empty{};
      });
}

}  // namespace qv::grpc
