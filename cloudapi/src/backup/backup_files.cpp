/*
 * Reads and writes the backup configuration and the running status. Both loads share load_file,
 * which tells a missing file, a good one and a damaged one apart; load_all joins the two results
 * at start-up, and the saves build the complete text before they touch the file.
 */
#include "backup/backup_files.h"

#include <cerrno>
#include <system_error>

#include "core/fs_util.h"
#include "core/logging.h"

namespace qv::backup {

namespace {

constexpr const char* kLog = "cloudapi::backup_manager";

template <class T, class Parse>
Loaded<T> load_file(const std::filesystem::path& path, Parse parse) {
  Loaded<T> out;
  auto bytes = read_file(path);
  // A missing file is a normal first start: existed stays false, no error is set and nothing is
  // moved.
  if (!bytes && bytes.error().os_code() == ENOENT) return out;
  out.existed = true;
  std::string why;
  if (!bytes) {
    why = bytes.error().diagnostic();
  } else if (auto records = parse(*bytes)) {
    out.records = std::move(*records);
    return out;
  } else {
    why = records.error().text();
  }
  out.error = why;
  const auto aside = set_aside_name(path);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  // When the rename fails, error is still set but set_aside stays empty, so a caller can tell that
  // the damaged file is where it was.
  if (ec) {
    QV_LOG_ERROR(kLog, "load {} failed: {}; moving it to {} failed: {}", path.string(), why,
                 aside.string(), ec.message());
  } else {
    out.set_aside = aside;
    QV_LOG_ERROR(kLog, "load {} failed: {}; kept as {}", path.string(), why, aside.string());
  }
  return out;
}

}  // namespace

std::filesystem::path set_aside_name(const std::filesystem::path& file) {
  std::filesystem::path candidate = file.string() + ".unreadable";
  // With "x.json.unreadable" taken, the next tries are "x.json.unreadable.1" and
  // "x.json.unreadable.2", so an earlier damaged copy is not replaced.
  for (int i = 1; std::filesystem::exists(candidate); ++i) {
    candidate = file.string() + ".unreadable." + std::to_string(i);
  }
  return candidate;
}

BackupFiles::BackupFiles(std::filesystem::path data_dir)
    : config_path_(data_dir / kConfigFileName), status_path_(data_dir / kStatusFileName) {}

Result<void> BackupFiles::save_config(const std::vector<Backup>& backups) const {
  auto text = backup_config_text(backups);
  if (!text) return fail(std::move(text.error()));
  return write_file_atomic(config_path_, *text);
}

Result<void> BackupFiles::save_status(const std::vector<BackupRunningStatus>& statuses) const {
  auto text = save_running_status(statuses);
  if (!text) return fail(std::move(text.error()));
  return write_file_atomic(status_path_, *text);
}

Loaded<Backup> BackupFiles::load_config() const {
  return load_file<Backup>(config_path_, parse_backup_config);
}

Loaded<BackupRunningStatus> BackupFiles::load_status() const {
  return load_file<BackupRunningStatus>(status_path_, parse_running_status);
}

Result<std::vector<Backup>> BackupFiles::load_all() const {
  Loaded<Backup> config = load_config();
  // The finish times belong to the backups of the damaged file; they stay for its repair.
  if (config.error) return std::vector<Backup>{};
  Loaded<BackupRunningStatus> status = load_status();
  if (status.existed && !status.error) {
    merge_running_status(config.records, status.records);
    return std::move(config.records);
  }
  // Reached when the status file is missing or damaged; load_status has by then tried to move a
  // damaged one aside. A failed save fails the whole load.
  if (auto saved = save_status(running_status_of(config.records)); !saved) {
    return fail(std::move(saved.error()));
  }
  return std::move(config.records);
}

}  // namespace qv::backup
