// The records of a configured backup and their JSON forms (object and array form, fields in
// declaration order), plus the small path and time helpers every backup step shares.
//
// Paths here are paths of the service's own file system kept as text. Two paths name the same
// folder when their components agree; both separators and repeated or trailing separators make
// no difference, so every lookup goes through path_components.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/enum_codec.h"
#include "config/record_codec.h"
#include "core/enums.h"
#include "core/error.h"

namespace qv::backup {

using TimePoint = std::chrono::system_clock::time_point;

struct Destination {
  std::string path;
  bool is_enabled = false;
  std::optional<TimePoint> last_finish_time;
  bool operator==(const Destination&) const = default;
};

struct FileBackupRule {
  FileRuleKind rule;
  bool is_blacklist = false;
  bool is_enabled = false;
  bool apply_to_folder = false;
  bool apply_to_file = true;
  bool operator==(const FileBackupRule&) const = default;
};

// Out-of-range values are kept as read; such a schedule never becomes due.
struct TimeSchedule {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  std::optional<std::vector<std::uint32_t>> days_of_week;  // none: every day; 0 is Sunday
  bool is_enabled = false;
  bool operator==(const TimeSchedule&) const = default;
};

struct Backup {
  std::string source;
  std::vector<Destination> destinations;
  FileReplaceRule file_replace_rule = FileReplaceRule::Skip;
  FileDeleteRule file_delete_rule = FileDeleteRule::Delete;
  std::vector<FileBackupRule> filename_rules;
  bool is_enabled = false;
  bool file_system_watch_enabled = false;
  bool force_walk_through_on_start = false;
  std::uint64_t walk_through_interval = 0;  // seconds; 0: the interval never makes one due
  std::vector<TimeSchedule> time_schedules;
  bool time_schedules_enabled = false;
  FileCompletionRule file_completion_rule = FileCompletionRule::None;
  bool sync_delete_from_dest = false;
  bool operator==(const Backup&) const = default;
};

struct DestinationRunningStatus {
  std::string path;
  std::optional<TimePoint> last_finish_time;
  bool operator==(const DestinationRunningStatus&) const = default;
};

struct BackupRunningStatus {
  std::string source;
  std::vector<DestinationRunningStatus> destinations;
  bool operator==(const BackupRunningStatus&) const = default;
};

// ---- JSON forms ----------------------------------------------------------------------------

DecodeResult<Destination> read_destination(JsonReader& r);
DecodeResult<FileBackupRule> read_file_backup_rule(JsonReader& r);
DecodeResult<TimeSchedule> read_time_schedule(JsonReader& r);
DecodeResult<Backup> read_backup(JsonReader& r);
DecodeResult<DestinationRunningStatus> read_destination_running_status(JsonReader& r);
DecodeResult<BackupRunningStatus> read_backup_running_status(JsonReader& r);

// The two files: a JSON array of records as the whole document. The bytes are taken as UTF-8
// with invalid sequences replaced; the text must start with '[' after white space.
DecodeResult<std::vector<Backup>> parse_backup_config(std::string_view bytes);
DecodeResult<std::vector<BackupRunningStatus>> parse_running_status(std::string_view bytes);

// Pretty forms (two-space indentation, keys in declaration order). A time before 1970 cannot
// be written: "SystemTime must be later than UNIX_EPOCH"; nor can a path that is not UTF-8:
// "path contains invalid UTF-8 characters".
Result<std::string> backup_config_text(const std::vector<Backup>& backups);
Result<std::string> save_running_status(const std::vector<BackupRunningStatus>& statuses);

// The running status as the configuration holds it: one element per backup, in order.
std::vector<BackupRunningStatus> running_status_of(const std::vector<Backup>& backups);
// Copies each destination's finish time from the first status of the same source and path
// (also a status holding none); unmatched ones keep theirs.
void merge_running_status(std::vector<Backup>& backups,
                          const std::vector<BackupRunningStatus>& statuses);

// "TimeSchedule { hour: 3, minute: 0, second: 0, days_of_week: Some([1, 5]), is_enabled: true }"
std::string debug_text(const TimeSchedule& s);

// ---- helpers -------------------------------------------------------------------------------

// The normal components of a path: both separators split, empty and "." parts are dropped.
std::vector<std::string_view> path_components(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
// Orders paths component by component (the order of the registry and of the config file).
bool path_less(std::string_view a, std::string_view b);
// The part of path below root ("" for root itself); none when path is not inside root.
std::optional<std::string> relative_to(std::string_view path, std::string_view root);

// Drops from backup's destinations every one whose path equals one of paths; order is kept.
void remove_destinations(Backup& backup, const std::vector<std::string>& paths);

// The Unix epoch for seconds of 0 or less; nanoseconds of a second or more carry over.
TimePoint system_time_from_unix(std::int64_t secs, std::uint32_t nanos);

}  // namespace qv::backup
