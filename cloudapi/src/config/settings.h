// The service-wide settings: the SystemSettings record, its file systemsettings.json in the data
// directory and the process-wide value SYSTEM_SETTINGS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/enum_codec.h"
#include "core/error.h"
#include "core/log_level.h"
#include "config/record_codec.h"
#include "core/sync.h"

namespace qv {

inline constexpr const char* SYSTEM_SETTINGS_FILE_NAME = "systemsettings.json";

// A proxy: the value of the proxy settings and of a cloud account's proxy keys.
struct CloudAPIProxyInfo {
  ProxyType proxy_type = ProxyType::System;
  std::string proxy_host;
  std::uint16_t proxy_port = 0;
  std::optional<std::string> proxy_username;
  std::optional<std::string> proxy_password;

  // CloudAPIProxyInfo { proxy_type: Http, ..., proxy_password: *** } (the password masked).
  std::string diagnostic() const;
  bool operator==(const CloudAPIProxyInfo&) const = default;
};

const RecordDef<CloudAPIProxyInfo>& cloud_api_proxy_info_def();
DecodeResult<CloudAPIProxyInfo> read_proxy_info(JsonReader& r);
// Null gives none.
DecodeResult<std::optional<CloudAPIProxyInfo>> read_optional_proxy_info(JsonReader& r);
// An object with all five keys; an unset user name or password as null.
void write_value(JsonWriter& w, const CloudAPIProxyInfo& v);

// SystemSettings{} holds the built-in values except device_name, which
// built_in_system_settings() takes from the host name.
struct SystemSettings {
  std::uint64_t dir_cache_ttl_secs = 40;
  std::uint64_t max_preprocess_tasks = 2;
  std::uint64_t max_process_tasks = 2;
  std::uint64_t read_downloader_timeout_secs = 30;
  std::optional<bool> save_hash_file;
  std::optional<std::filesystem::path> temp_file_location;
  bool sync_with_cloud = false;
  bool overwrite_old_cloud_data = false;
  std::uint64_t upload_delay_secs = 10;
  std::vector<std::string> process_black_list;
  double max_download_speed_kbyps = 0.0;
  double max_upload_speed_kbyps = 0.0;
  std::string default_115_client_platform_string = "linux";
  std::vector<std::string> upload_ignored_extensions;
  UpdateChannel update_channel = UpdateChannel::Release;
  LogLevel file_log_level = LogLevel::Error;
  LogLevel backup_log_level = LogLevel::Info;
  LogLevel terminal_log_level = LogLevel::Error;
  LogLevel realtime_log_level = LogLevel::Info;
  std::optional<std::string> run_after_start;
  std::string device_name;
  bool dir_cache_persistence = false;
  std::optional<std::filesystem::path> dir_cache_persistence_location;
  std::vector<std::string> operator_priority_order = {"Mount", "Backup", "CopyTask",
                                                      "RemoteUpload"};
  std::optional<CloudAPIProxyInfo> update_proxy;
  std::optional<CloudAPIProxyInfo> verolin_proxy;
  std::uint64_t housekeeper_start_delay_secs = 0;
  std::optional<std::filesystem::path> file_buffer_disk_cache_location;
  std::uint64_t file_buffer_disk_cache_max_bytes = 536870912;
  DiskCacheEvictionStrategy file_buffer_disk_cache_eviction_strategy =
      DiskCacheEvictionStrategy::Lru;
  std::optional<std::uint64_t> max_file_log_size_bytes;
  std::optional<std::uint64_t> max_backup_log_size_bytes;
  std::uint64_t max_file_log_files = 10;
  std::uint64_t max_backup_log_files = 10;
  std::optional<std::uint64_t> backup_queue_high_water;
  std::optional<std::uint64_t> backup_queue_low_water;
  std::uint64_t max_concurrent_backup_walkers = 1;
  bool use_temp_file_for_cross_cloud_copy = false;

  bool operator==(const SystemSettings&) const = default;
};

// The value of the process-wide record before any file is read.
SystemSettings built_in_system_settings();

const RecordDef<SystemSettings>& system_settings_def();
// Reads one SystemSettings (object or array form); absent keys take their key-absent values.
DecodeResult<SystemSettings> read_system_settings(JsonReader& r);
// Reads a whole text; errors are InvalidJsonString with the reader's text and position.
Result<SystemSettings> parse_system_settings(std::string_view text);
// The pretty file form; JsonError when a path is not valid UTF-8.
Result<std::string> serialize_system_settings(const SystemSettings& settings);

// The process-wide settings, built on first use with the built-in values.
Guarded<SystemSettings>& SYSTEM_SETTINGS();

// Writes the current record to systemsettings.json in the data directory (temporary file and
// rename; a new file is readable by its owner only). The read lock is held across the write.
Result<void> save_systemsettings();
// Start-up: creates the file with the built-in values when missing, reads it, clears default
// locations, appends "RemoteUpload" to operator_priority_order when absent, stores the record
// and saves again when either step changed it. On failure the held record and the file stay.
Result<void> load_system_settings();
// Unsets each location that equals its default location; true when one was changed.
bool clear_default_locations(SystemSettings& settings);
void replace_system_settings(const SystemSettings& settings);
SystemSettings system_settings_clone();

std::vector<std::string> process_black_list();
LogLevel realtime_log_level();
void set_sync_with_cloud(bool value);
bool settings_sync_with_cloud();
LogLevel settings_backup_log_level();

// Default locations: the folder "temp" in the data directory, the data directory itself and the
// folder "file_buffer_cache" in the data directory.
std::filesystem::path default_temp_file_location();
std::filesystem::path default_dir_cache_persistence_location();
std::filesystem::path default_disk_cache_location();
std::filesystem::path disk_cache_location_or_default(const SystemSettings& settings);

// Compares two paths component by component: repeated and trailing separators make no
// difference, the component texts are compared exactly.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// housekeeper_start_delay_secs from the data directory's file, 0 on any failure; never writes.
std::uint64_t read_housekeeper_start_delay();

}  // namespace qv
