// backup_config.json and backup_status.json in the data folder.
//
// Both are replaced whole through a temporary file, so a crash leaves the old or the new one.
// A file that exists but cannot be read or parsed is moved aside (logged at ERROR) before the
// manager starts with what it could load: the next save would otherwise overwrite every backup
// the damaged file still holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup_records.h"
#include "core/error.h"

namespace qv::backup {

inline constexpr const char* kConfigFileName = "backup_config.json";
inline constexpr const char* kStatusFileName = "backup_status.json";

// What loading found: the records (empty when the file was missing or damaged) and, for a
// damaged file, where it was moved and why.
template <class T>
struct Loaded {
  std::vector<T> records;
  bool existed = false;
  std::optional<std::filesystem::path> set_aside;
  std::optional<std::string> error;
};

class BackupFiles {
 public:
  explicit BackupFiles(std::filesystem::path data_dir);

  const std::filesystem::path& config_path() const { return config_path_; }
  const std::filesystem::path& status_path() const { return status_path_; }

  Result<void> save_config(const std::vector<Backup>& backups) const;
  Result<void> save_status(const std::vector<BackupRunningStatus>& statuses) const;

  Loaded<Backup> load_config() const;
  Loaded<BackupRunningStatus> load_status() const;

  // The start-up load: the configuration with the finish times of the status file merged in.
  // A missing or damaged status file is rebuilt from the configuration.
  Result<std::vector<Backup>> load_all() const;

 private:
  std::filesystem::path config_path_;
  std::filesystem::path status_path_;
};

// The first free name "<file>.unreadable", "<file>.unreadable.1", ... next to the file.
std::filesystem::path set_aside_name(const std::filesystem::path& file);

}  // namespace qv::backup
