/*
 * Moves the service settings between a JSON file in the data directory, a typed record and one
 * lock-guarded value shared by the process. Reading goes through static field tables that pair
 * each key with its member and reader; writing goes through a hand-written serializer that has to
 * name the same keys. load_system_settings() parses the file, corrects the result, stores it and
 * writes it back when a correction was made. set_sync_with_cloud() and replace_system_settings()
 * change memory alone, so save_systemsettings() has to follow before a change reaches the file.
 */
#include "config/settings.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "platform/host.h"
#include "core/text.h"

namespace qv {

// ---- proxy record --------------------------------------------------------------------------

const RecordDef<CloudAPIProxyInfo>& cloud_api_proxy_info_def() {
  using P = CloudAPIProxyInfo;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid and callers may hold on to it.
  static const RecordDef<P> def{"CloudAPIProxyInfo",
                                  {
                                      required("proxy_type", &P::proxy_type, read_proxy_type),
                                      required("proxy_host", &P::proxy_host, read_text),
                                      required("proxy_port", &P::proxy_port, read_u16),
                                      optional("proxy_username", &P::proxy_username, read_text),
                                      optional("proxy_password", &P::proxy_password, read_text),
                                  }};
  return def;
}

DecodeResult<CloudAPIProxyInfo> read_proxy_info(JsonReader& r) {
  return read_record(r, cloud_api_proxy_info_def());
}

// Adds the null case to read_proxy_info(); a value that is not null has to pass that same reader,
// required keys included.
DecodeResult<std::optional<CloudAPIProxyInfo>> read_optional_proxy_info(JsonReader& r) {
  return read_optional<CloudAPIProxyInfo>(r, read_proxy_info);
}

// Puts the password out as it is, because the settings file has to give it back on the next read.
// For text meant for people, use diagnostic().
void write_value(JsonWriter& w, const CloudAPIProxyInfo& v) {
  w.begin_object();
  w.member("proxy_type", v.proxy_type);
  w.member("proxy_host", v.proxy_host);
  w.member("proxy_port", v.proxy_port);
  w.member("proxy_username", v.proxy_username);
  w.member("proxy_password", v.proxy_password);
  w.end_object();
}

// The doubled braces are fmt's escape for literal ones. The password is shown as *** even when
// none is set, so the text does not tell whether there is one; the user name appears as
// Some("...") or None.
std::string CloudAPIProxyInfo::diagnostic() const {
  return fmt::format(
      "CloudAPIProxyInfo {{ proxy_type: {}, proxy_host: {}, proxy_port: {}, proxy_username: {}, "
      "proxy_password: *** }}",
      enum_name(proxy_type), debug_quote(proxy_host), proxy_port,
      proxy_username ? "Some(" + debug_quote(*proxy_username) + ")" : std::string("None"));
}

// ---- the settings record -------------------------------------------------------------------

SystemSettings built_in_system_settings() {
  // The member initialisers of SystemSettings supply the rest; the host name is only known at run
  // time, so it is filled in here.
  SystemSettings s;
  s.device_name = host_name();
  return s;
}

const RecordDef<SystemSettings>& system_settings_def() {
  using S = SystemSettings;
  // The key-absent values here are separate from the member initialisers in SystemSettings and
  // need not agree with them: upload_delay_secs is 5 when the key is missing but 10 in a fresh
  // record, so a newly created file holds 10 while a file lacking the key loads 5. A new setting
  // needs its member, an entry here and a line in serialize_system_settings(); without that line
  // its value would be lost on the next save.
  static const RecordDef<S> def{
      "SystemSettings",
      {
          required("dir_cache_ttl_secs", &S::dir_cache_ttl_secs, read_u64),
          required("max_preprocess_tasks", &S::max_preprocess_tasks, read_usize),
          required("max_process_tasks", &S::max_process_tasks, read_usize),
          defaulted("read_downloader_timeout_secs", &S::read_downloader_timeout_secs, read_u64,
                    30),
          optional("save_hash_file", &S::save_hash_file, read_bool),
          optional_default("temp_file_location", &S::temp_file_location, read_path),
          defaulted("sync_with_cloud", &S::sync_with_cloud, read_bool, false),
          defaulted("overwrite_old_cloud_data", &S::overwrite_old_cloud_data, read_bool, false),
          defaulted("upload_delay_secs", &S::upload_delay_secs, read_u64, 5),
          defaulted("process_black_list", &S::process_black_list, read_text_list),
          defaulted("max_download_speed_kbyps", &S::max_download_speed_kbyps, read_f64, 0.0),
          defaulted("max_upload_speed_kbyps", &S::max_upload_speed_kbyps, read_f64, 0.0),
          defaulted("default_115_client_platform_string",
                    &S::default_115_client_platform_string, read_text,
                    [] { return std::string("linux"); }),
          defaulted("upload_ignored_extensions", &S::upload_ignored_extensions, read_text_list),
          defaulted("update_channel", &S::update_channel, read_update_channel,
                    UpdateChannel::Release),
          defaulted("file_log_level", &S::file_log_level, read_log_level, LogLevel::Error),
          defaulted("backup_log_level", &S::backup_log_level, read_log_level, LogLevel::Info),
          defaulted("terminal_log_level", &S::terminal_log_level, read_log_level,
                    LogLevel::Error),
          defaulted("realtime_log_level", &S::realtime_log_level, read_log_level,
                    LogLevel::Info),
          optional("run_after_start", &S::run_after_start, read_text),
          defaulted("device_name", &S::device_name, read_text, [] { return host_name(); }),
          defaulted("dir_cache_persistence", &S::dir_cache_persistence, read_bool, false),
          optional_default("dir_cache_persistence_location", &S::dir_cache_persistence_location,
                           read_path),
          defaulted("operator_priority_order", &S::operator_priority_order, read_text_list,
                    [] {
                      // Covers a file without this key. A list that is present but lacks
                      // "RemoteUpload" is completed later, in load_system_settings().
                      return std::vector<std::string>{"Mount", "Backup", "CopyTask",
                                                      "RemoteUpload"};
                    }),
          optional_default("update_proxy", &S::update_proxy, read_proxy_info),
          optional_default("verolin_proxy", &S::verolin_proxy, read_proxy_info),
          defaulted("housekeeper_start_delay_secs", &S::housekeeper_start_delay_secs, read_u64,
                    0),
          optional_default("file_buffer_disk_cache_location",
                           &S::file_buffer_disk_cache_location, read_path),
          defaulted("file_buffer_disk_cache_max_bytes", &S::file_buffer_disk_cache_max_bytes,
                    read_u64, 536870912),
          defaulted("file_buffer_disk_cache_eviction_strategy",
                    &S::file_buffer_disk_cache_eviction_strategy, read_eviction_strategy,
                    DiskCacheEvictionStrategy::Lru),
          optional_default("max_file_log_size_bytes", &S::max_file_log_size_bytes, read_u64),
          optional_default("max_backup_log_size_bytes", &S::max_backup_log_size_bytes,
                           read_u64),
          defaulted("max_file_log_files", &S::max_file_log_files, read_usize, 10),
          defaulted("max_backup_log_files", &S::max_backup_log_files, read_usize, 10),
          optional_default("backup_queue_high_water", &S::backup_queue_high_water, read_u64),
          optional_default("backup_queue_low_water", &S::backup_queue_low_water, read_u64),
          defaulted("max_concurrent_backup_walkers", &S::max_concurrent_backup_walkers,
                    read_u64, 1),
          defaulted("use_temp_file_for_cross_cloud_copy",
                    &S::use_temp_file_for_cross_cloud_copy, read_bool, false),
      }};
  return def;
}

DecodeResult<SystemSettings> read_system_settings(JsonReader& r) {
  return read_record(r, system_settings_def());
}

// Touches nothing but its result, so load_system_settings() and read_housekeeper_start_delay() can
// share it, and a text that fails to parse leaves the process-wide record as it was.
Result<SystemSettings> parse_system_settings(std::string_view text) {
  auto s = read_json_text<SystemSettings>(text, read_system_settings);
  if (!s) return fail(to_app_error(s.error(), ErrorKind::InvalidJsonString));
  return std::move(*s);
}

namespace {

// A path is written as its text; it must be valid UTF-8.
Result<void> write_path_member(JsonWriter& w, std::string_view key,
                               const std::optional<std::filesystem::path>& p) {
  // An unset path writes no key at all and counts as success, so the next read finds the key
  // absent rather than null.
  if (!p) return {};
  const std::string& text = p->native();
  // native() gives the raw bytes of the path, which on Linux can be any sequence without a zero
  // byte, while JSON text has to be Unicode.
  if (!is_valid_utf8(text)) {
    return fail(ErrorKind::JsonError, "path contains invalid UTF-8 characters");
  }
  w.member(key, text);
  return {};
}

}  // namespace

// Writes the keys in the order of system_settings_def(). A path that cannot be written ends the
// work midway; the partial text is then dropped and the caller gets just the error, so nothing
// half-finished can reach the file.
Result<std::string> serialize_system_settings(const SystemSettings& s) {
  // A non-finite speed would be written as null, which the reader rejects: the saved file
  // would stop the next start.
  for (auto [key, value] : {std::pair{"max_download_speed_kbyps", s.max_download_speed_kbyps},
                            std::pair{"max_upload_speed_kbyps", s.max_upload_speed_kbyps}}) {
    // NaN and both infinities are refused; zero and negative speeds pass this test.
    if (!std::isfinite(value)) {
      return fail(ErrorKind::JsonError, fmt::format("{} is not a finite number", key));
    }
  }
  JsonWriter w(true);
  w.begin_object();
  w.member("dir_cache_ttl_secs", s.dir_cache_ttl_secs);
  w.member("max_preprocess_tasks", s.max_preprocess_tasks);
  w.member("max_process_tasks", s.max_process_tasks);
  w.member("read_downloader_timeout_secs", s.read_downloader_timeout_secs);
  // The test asks whether a value is held, not what it is: a held false is still written as false,
  // and only an unset one leaves the key out. The other optional settings below follow the same
  // rule, so a max_file_log_size_bytes of 0 is written as 0.
  if (s.save_hash_file) w.member("save_hash_file", *s.save_hash_file);
  if (auto r = write_path_member(w, "temp_file_location", s.temp_file_location); !r) {
    return fail(r.error());
  }
  w.member("sync_with_cloud", s.sync_with_cloud);
  w.member("overwrite_old_cloud_data", s.overwrite_old_cloud_data);
  w.member("upload_delay_secs", s.upload_delay_secs);
  w.member("process_black_list", s.process_black_list);
  w.member("max_download_speed_kbyps", s.max_download_speed_kbyps);
  w.member("max_upload_speed_kbyps", s.max_upload_speed_kbyps);
  w.member("default_115_client_platform_string", s.default_115_client_platform_string);
  w.member("upload_ignored_extensions", s.upload_ignored_extensions);
  w.member("update_channel", s.update_channel);
  w.member("file_log_level", s.file_log_level);
  w.member("backup_log_level", s.backup_log_level);
  w.member("terminal_log_level", s.terminal_log_level);
  w.member("realtime_log_level", s.realtime_log_level);
  if (s.run_after_start) w.member("run_after_start", *s.run_after_start);
  w.member("device_name", s.device_name);
  w.member("dir_cache_persistence", s.dir_cache_persistence);
  if (auto r = write_path_member(w, "dir_cache_persistence_location",
                                 s.dir_cache_persistence_location);
      !r) {
    return fail(r.error());
  }
  w.member("operator_priority_order", s.operator_priority_order);
  if (s.update_proxy) w.member("update_proxy", *s.update_proxy);
  if (s.verolin_proxy) w.member("verolin_proxy", *s.verolin_proxy);
  w.member("housekeeper_start_delay_secs", s.housekeeper_start_delay_secs);
  if (auto r = write_path_member(w, "file_buffer_disk_cache_location",
                                 s.file_buffer_disk_cache_location);
      !r) {
    return fail(r.error());
  }
  w.member("file_buffer_disk_cache_max_bytes", s.file_buffer_disk_cache_max_bytes);
  w.member("file_buffer_disk_cache_eviction_strategy",
           s.file_buffer_disk_cache_eviction_strategy);
  if (s.max_file_log_size_bytes) w.member("max_file_log_size_bytes", *s.max_file_log_size_bytes);
  if (s.max_backup_log_size_bytes) {
    w.member("max_backup_log_size_bytes", *s.max_backup_log_size_bytes);
  }
  w.member("max_file_log_files", s.max_file_log_files);
  w.member("max_backup_log_files", s.max_backup_log_files);
  if (s.backup_queue_high_water) w.member("backup_queue_high_water", *s.backup_queue_high_water);
  if (s.backup_queue_low_water) w.member("backup_queue_low_water", *s.backup_queue_low_water);
  w.member("max_concurrent_backup_walkers", s.max_concurrent_backup_walkers);
  w.member("use_temp_file_for_cross_cloud_copy", s.use_temp_file_for_cross_cloud_copy);
  w.end_object();
  return w.take();
}

// ---- the process-wide record ---------------------------------------------------------------

Guarded<SystemSettings>& SYSTEM_SETTINGS() {
  // A function-local static is built on the first call, once even when threads race for it, so
  // code that runs during static initialisation in another source file can already use it.
  static Guarded<SystemSettings> value(built_in_system_settings());
  return value;
}

namespace {
std::filesystem::path settings_file_path() { return data_dir() / SYSTEM_SETTINGS_FILE_NAME; }
}  // namespace

Result<void> save_systemsettings() {
  // The path first, so that no other lock is taken while the settings' read lock is held.
  const std::filesystem::path path = settings_file_path();
  // Serializing and writing both run inside the read callback, so the file shows one state of the
  // record and no writer can change it halfway. The price is that a slow disk holds up writers of
  // the settings for as long as the write takes.
  return SYSTEM_SETTINGS().read([&path](const SystemSettings& s) -> Result<void> {
    auto text = serialize_system_settings(s);
    if (!text) return fail(text.error());
    // The file may hold proxy passwords: it is for its owner only, whatever mode it had.
    return write_file_atomic(path, *text, 0600, true);
  });
}

Result<void> load_system_settings() {
  const std::filesystem::path path = settings_file_path();
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  // With an error code, exists() returns false on failure as well. Without this test an
  // unreachable data directory would be taken for a missing file, and the code below would try to
  // create one.
  if (ec) return fail(AppError::io(ec, path.string()));
  if (!exists) {
    // Saves whatever the process-wide record holds at this point, which is the built-in set if
    // nothing has changed it yet. The new file is then read back like any other, so both cases
    // share the steps below.
    if (auto r = save_systemsettings(); !r) return r;
  }
  auto text = read_file(path);
  if (!text) return fail(text.error());
  auto parsed = parse_system_settings(*text);
  if (!parsed) return fail(parsed.error());
  // This correction and the next work on the parsed copy, before it is shared, so other threads
  // never see a half-corrected record.
  bool changed = clear_default_locations(*parsed);
  auto& order = parsed->operator_priority_order;
  // A list of "Mount" and "Backup" becomes "Mount", "Backup", "RemoteUpload", so the added entry
  // comes last. On the next load it is found, nothing is added, and this step no longer causes a
  // save.
  if (std::find(order.begin(), order.end(), "RemoteUpload") == order.end()) {
    order.emplace_back("RemoteUpload");
    changed = true;
  }
  // Storing has to come before the save, because save_systemsettings() takes its content from
  // SYSTEM_SETTINGS() and would otherwise write the former values over the file.
  SYSTEM_SETTINGS().set(std::move(*parsed));
  if (changed) return save_systemsettings();
  return {};
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Returns the non-empty pieces between slashes and reports a leading slash separately. The
  // pieces are views into the path's own text, so that path has to outlive them.
  auto split = [](std::string_view s, bool& absolute) {
    absolute = !s.empty() && s.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < s.size()) {
      // For "/a//b/" the slash is found at 0, 2, 3 and 5: the empty pieces at 0 and 3 are skipped,
      // "a" and "b" are kept, and i ends at 6, the size.
      std::size_t j = s.find('/', i);
      if (j == std::string_view::npos) j = s.size();
      if (j > i) parts.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  bool abs_a = false, abs_b = false;
  auto pa = split(a.native(), abs_a);
  auto pb = split(b.native(), abs_b);
  // The root "/" and an empty path both split into no pieces, so only the flag tells them apart.
  // Nothing is resolved on disk: "." and ".." count as ordinary text and symbolic links are not
  // followed, so "/a/./b" differs from "/a/b".
  return abs_a == abs_b && pa == pb;
}

bool clear_default_locations(SystemSettings& s) {
  bool changed = false;
  // Leaves an unset location alone and sets changed only on a real reset, since
  // load_system_settings() rewrites the file when this function returns true.
  auto clear = [&changed](std::optional<std::filesystem::path>& loc,
                          const std::filesystem::path& dflt) {
    if (loc && same_path_components(*loc, dflt)) {
      loc.reset();
      changed = true;
    }
  };
  clear(s.temp_file_location, default_temp_file_location());
  clear(s.dir_cache_persistence_location, default_dir_cache_persistence_location());
  clear(s.file_buffer_disk_cache_location, default_disk_cache_location());
  return changed;
}

// Replaces the whole record. A caller that takes system_settings_clone(), edits it and passes it
// here overwrites whatever other threads changed in between.
void replace_system_settings(const SystemSettings& settings) {
  SYSTEM_SETTINGS().set(SystemSettings(settings));
}

SystemSettings system_settings_clone() { return SYSTEM_SETTINGS().get(); }

// The callback returns the list by value, so the caller gets a copy that stays valid after the
// lock is released and does not follow later changes.
std::vector<std::string> process_black_list() {
  return SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.process_black_list; });
}

LogLevel realtime_log_level() {
  return SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.realtime_log_level; });
}

// Changes the one field in place under the write lock, so unlike a clone and replace it cannot
// undo a change made elsewhere at the same time.
void set_sync_with_cloud(bool value) {
  SYSTEM_SETTINGS().write([value](SystemSettings& s) { s.sync_with_cloud = value; });
}

bool settings_sync_with_cloud() {
  return SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.sync_with_cloud; });
}

LogLevel settings_backup_log_level() {
  return SYSTEM_SETTINGS().read([](const SystemSettings& s) { return s.backup_log_level; });
}

std::filesystem::path default_temp_file_location() { return data_dir() / "temp"; }
std::filesystem::path default_dir_cache_persistence_location() { return data_dir(); }
std::filesystem::path default_disk_cache_location() { return data_dir() / "file_buffer_cache"; }

// An unset location stands for the default, and clear_default_locations() turns an explicitly
// given default into an unset one. Code that needs the actual folder should therefore call this
// instead of reading the member.
std::filesystem::path disk_cache_location_or_default(const SystemSettings& settings) {
  if (settings.file_buffer_disk_cache_location) return *settings.file_buffer_disk_cache_location;
  return default_disk_cache_location();
}

// Reads the file itself and not SYSTEM_SETTINGS(), so it gives the stored delay even before
// load_system_settings() has run. A missing or unreadable file gives the same 0 as a configured
// delay of 0.
std::uint64_t read_housekeeper_start_delay() {
  auto text = read_file(settings_file_path());
  if (!text) return 0;
  auto parsed = parse_system_settings(*text);
  if (!parsed) return 0;
  return parsed->housekeeper_start_delay_secs;
}

}  // namespace qv
