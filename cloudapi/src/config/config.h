// config.toml: the web servers' settings and the mount points, the process-wide holder of
// the loaded record and the mount-point manager built on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/sync.h"

namespace qv {

// The name of a mount point whose `name` key is absent: "Quorvalent".
std::string default_mount_name();

// The [webconfig] table; every key has a default.
struct WebConfig {
  std::string www_root = "./wwwroot";
  std::uint16_t http_port = 19798;
  std::uint16_t https_port = 19799;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  bool enable_https = true;
  std::string webdav_root = "/";
  bool webdav_readonly = false;
  bool webdav_enable_guest = false;
  // Streaming without a token for clients on this machine (key "stream_without_token", read
  // from the table form only and written only when on).
  bool stream_without_token = false;
  bool operator==(const WebConfig&) const = default;
};

// One [[mount_points]] table.
struct MountOptions {
  std::string name = default_mount_name();
  std::string source_path;
  std::string mount_point;
  bool read_only = false;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string permission;
  bool local_mount = false;
  bool auto_mount = false;
  bool operator==(const MountOptions&) const = default;
};

// The whole file. mount_points unset (no key) and set but empty (`mount_points = []`) are
// different states.
struct ServiceConfig {
  WebConfig webconfig;
  std::optional<std::vector<MountOptions>> mount_points;
  bool operator==(const ServiceConfig&) const = default;
};

// Web defaults, mount_points unset.
ServiceConfig default_service_config();

// Reads the text of config.toml. Errors are TomlDeserialze.
Result<ServiceConfig> read_config_toml(std::string_view text);

// Writes the record as TOML text that read_config_toml reads back unchanged. Errors are
// TomlSerialze.
Result<std::string> serialize_service_config(const ServiceConfig& config);

// A config.toml file and the record loaded from it, behind a reader-writer lock.
class ConfigFile {
 public:
  explicit ConfigFile(std::filesystem::path path);
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Start-up load: the file's record; the default record, written to a new file, when the
  // file is missing; the default record for this run when the file cannot be read or
  // parsed (a warning is logged, the file is left as it is and later saves refuse).
  Result<void> load();
  // Writes the loaded record to the file (atomically), holding the read lock throughout.
  Result<void> save() const;
  // Replaces webconfig; saves when save is true.
  Result<void> save_web_config(WebConfig web_config, bool save);
  // Replaces mount_points (unset for none) without saving.
  Result<void> set_mount_points(std::optional<std::vector<MountOptions>> mount_points);

  // Copies taken under the read lock; "config not loaded" before the first load.
  Result<std::vector<MountOptions>> mount_points() const;
  Result<WebConfig> web_config() const;
  std::optional<ServiceConfig> record() const;
  // The diagnostic text of the error that made the start-up load fall back to defaults.
  std::optional<std::string> load_failure() const;

 private:
  struct Slot {
    std::optional<ServiceConfig> config;
    std::optional<std::string> load_failure;
  };
  void store(ServiceConfig config, std::optional<std::string> load_failure);

  std::filesystem::path path_;
  Guarded<Slot> slot_;
};

// The process-wide config.toml holder; its path is data_dir()/"config.toml" at first use.
ConfigFile& CONFIG_FILE();

// The same operations on CONFIG_FILE.
Result<void> load_config();
Result<void> save_config();
Result<void> save_web_config(WebConfig web_config, bool save);
Result<std::vector<MountOptions>> get_mount_points_config();
// The web servers' view of [webconfig].
Result<WebConfig> get_web_config();

// The host of a mounted volume; defined by the mount layer.
class MountHost;

// One current mount point.
struct MountPointEntry {
  MountOptions options;
  // Text of the last mount error, empty when there was none.
  std::string last_error;
  // Set while mounted.
  std::shared_ptr<MountHost> host;
};

// Mount points keyed by their mount_point text; iteration order is unspecified.
using MountPointMap = std::unordered_map<std::string, MountPointEntry>;

class MountManager {
 public:
  explicit MountManager(ConfigFile& config_file) : config_file_(config_file) {}
  MountManager(const MountManager&) = delete;
  MountManager& operator=(const MountManager&) = delete;

  ConfigFile& config_file() const { return config_file_; }
  Guarded<MountPointMap>& mount_points() { return mount_points_; }
  const Guarded<MountPointMap>& mount_points() const { return mount_points_; }

 private:
  ConfigFile& config_file_;
  Guarded<MountPointMap> mount_points_;
};

// The process-wide mount manager, on CONFIG_FILE.
MountManager& MOUNT_MANAGER();

// Rebuilds mount_points of the manager's config file from its map (an empty map unsets the
// key), then saves the file.
Result<void> save_mount_points_config(MountManager& manager);

}  // namespace qv
