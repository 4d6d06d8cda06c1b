/*
 * Turns backup records into JSON text and back, and holds the path and time helpers used around
 * that. Reading runs from parse_file through list readers to one field table per record, while
 * writing is done by hand through a JsonWriter, so a field added to a table needs a matching line
 * in its write code under the same key. Writing does not stop at a value it cannot express:
 * TimeWriter notes the problem, the document is completed, and finish turns the note into the
 * error. Paths are matched by their components, not by their text.
 */
#include "backup/backup_records.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"

namespace qv::backup {

namespace {

// Paths are kept as text; read as paths, so a wrong type names a path string.
DecodeResult<std::string> read_path_text(JsonReader& r) {
  auto p = read_path(r);
  if (!p) return std::unexpected(std::move(p.error()));
  return p->string();
}

// The table is a function-local static: built at the first call, once even when threads race, and
// then shared by reference. The other record functions here work the same way.
const RecordDef<Destination>& destination_record() {
  static const RecordDef<Destination> def{
      "Destination",
      {
          required("path", &Destination::path, read_path_text),
          required("is_enabled", &Destination::is_enabled, read_bool),
          optional("last_finish_time", &Destination::last_finish_time, read_system_time),
      }};
  return def;
}

// A rule stored without the two apply keys reads as one for files and not for folders, the same
// values the struct's member initialisers give.
const RecordDef<FileBackupRule>& rule_record() {
  static const RecordDef<FileBackupRule> def{
      "FileBackupRule",
      {
          required("rule", &FileBackupRule::rule, read_file_rule_kind),
          required("is_blacklist", &FileBackupRule::is_blacklist, read_bool),
          required("is_enabled", &FileBackupRule::is_enabled, read_bool),
          defaulted("apply_to_folder", &FileBackupRule::apply_to_folder, read_bool, false),
          defaulted("apply_to_file", &FileBackupRule::apply_to_file, read_bool, true),
      }};
  return def;
}

const RecordDef<TimeSchedule>& schedule_record() {
  static const RecordDef<TimeSchedule> def{
      "TimeSchedule",
      {
          required("hour", &TimeSchedule::hour, read_u32),
          required("minute", &TimeSchedule::minute, read_u32),
          required("second", &TimeSchedule::second, read_u32),
          optional("days_of_week", &TimeSchedule::days_of_week, read_u32_list),
          required("is_enabled", &TimeSchedule::is_enabled, read_bool),
      }};
  return def;
}

// Binds the element reader to read_list, so that the field table can name a plain function taking
// just the reader. The rule, schedule and status lists do likewise.
DecodeResult<std::vector<Destination>> read_destinations(JsonReader& r) {
  return read_list<Destination>(r, read_destination);
}
DecodeResult<std::vector<FileBackupRule>> read_rules(JsonReader& r) {
  return read_list<FileBackupRule>(r, read_file_backup_rule);
}
DecodeResult<std::vector<TimeSchedule>> read_schedules(JsonReader& r) {
  return read_list<TimeSchedule>(r, read_time_schedule);
}

// The last four fields are defaulted, so a configuration without those keys still loads, with no
// schedules and with deletion syncing off. The write side puts out every key, so the defaults
// matter just for text that lacks them.
const RecordDef<Backup>& backup_record() {
  static const RecordDef<Backup> def{
      "Backup",
      {
          required("source", &Backup::source, read_path_text),
          required("destinations", &Backup::destinations, read_destinations),
          required("file_replace_rule", &Backup::file_replace_rule, read_file_replace_rule),
          required("file_delete_rule", &Backup::file_delete_rule, read_file_delete_rule),
          required("filename_rules", &Backup::filename_rules, read_rules),
          required("is_enabled", &Backup::is_enabled, read_bool),
          required("file_system_watch_enabled", &Backup::file_system_watch_enabled, read_bool),
          required("force_walk_through_on_start", &Backup::force_walk_through_on_start,
                   read_bool),
          required("walk_through_interval", &Backup::walk_through_interval, read_u64),
          defaulted("time_schedules", &Backup::time_schedules, read_schedules),
          defaulted("time_schedules_enabled", &Backup::time_schedules_enabled, read_bool),
          defaulted("file_completion_rule", &Backup::file_completion_rule,
                    read_file_completion_rule, FileCompletionRule::None),
          defaulted("sync_delete_from_dest", &Backup::sync_delete_from_dest, read_bool),
      }};
  return def;
}

DecodeResult<std::vector<DestinationRunningStatus>> read_destination_statuses(JsonReader& r) {
  return read_list<DestinationRunningStatus>(r, read_destination_running_status);
}

// The time is optional here because a destination that has not finished a walk is still listed,
// with null as its time.
const RecordDef<DestinationRunningStatus>& destination_status_record() {
  static const RecordDef<DestinationRunningStatus> def{
      "DestinationRunningStatus",
      {
          required("path", &DestinationRunningStatus::path, read_path_text),
          optional("last_finish_time", &DestinationRunningStatus::last_finish_time,
                   read_system_time),
      }};
  return def;
}

const RecordDef<BackupRunningStatus>& backup_status_record() {
  static const RecordDef<BackupRunningStatus> def{
      "BackupRunningStatus",
      {
          required("source", &BackupRunningStatus::source, read_path_text),
          required("destinations", &BackupRunningStatus::destinations,
                   read_destination_statuses),
      }};
  return def;
}

template <class T, class F>
DecodeResult<std::vector<T>> parse_file(std::string_view bytes, F&& elem) {
  // The repaired copy has to outlive the parse, as the reader works on this text. The records own
  // their strings, so nothing in the result points back into it.
  const std::string text = to_lossy_utf8(bytes);
  return read_json_text<std::vector<T>>(
      text, [&](JsonReader& r) { return read_list<T>(r, elem); });
}

// Write failures found while the records are written; the first one is reported.
struct TimeWriter {
  JsonWriter& w;
  // At most one of the two flags is ever set, because each is raised only while the other is
  // clear. With a time before 1970 in the first backup and a bad path in the second, failed is
  // set, bad_path stays false, and finish reports the time.
  bool failed = false;
  bool bad_path = false;
  // A path that is not UTF-8 would come back repaired, naming another folder.
  void path(std::string_view key, const std::string& p) {
    if (!failed && !is_valid_utf8(p)) bad_path = true;
    // Written even when the path is bad, so that the key and value structure stays complete;
    // finish discards the text in that case.
    w.member(key, p);
  }
  // Writes exactly one value on each way through, so the caller must have written the key just
  // before.
  void time(const std::optional<TimePoint>& t) {
    if (!t) {
      w.null();
      return;
    }
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
    // Tested before the casts below, which would turn a negative count into a huge unsigned
    // number. The null keeps the key paired with a value.
    if (ns < 0) {
      if (!bad_path) failed = true;
      w.null();
      return;
    }
    w.begin_object();
    // For example, 1,500,000,000 ns is written as 1 second and 500,000,000 nanoseconds. The epoch
    // itself is written as 0 and 0, which stays distinct from null, the form of no time at all.
    w.member("secs_since_epoch", static_cast<std::uint64_t>(ns / 1'000'000'000));
    w.member("nanos_since_epoch", static_cast<std::uint32_t>(ns % 1'000'000'000));
    w.end_object();
  }
};

void write_rule(JsonWriter& w, const FileBackupRule& rule) {
  w.begin_object();
  w.key("rule");
  write_value(w, rule.rule);
  w.member("is_blacklist", rule.is_blacklist);
  w.member("is_enabled", rule.is_enabled);
  w.member("apply_to_folder", rule.apply_to_folder);
  w.member("apply_to_file", rule.apply_to_file);
  w.end_object();
}

void write_schedule(JsonWriter& w, const TimeSchedule& s) {
  w.begin_object();
  w.member("hour", s.hour);
  w.member("minute", s.minute);
  w.member("second", s.second);
  w.member("days_of_week", s.days_of_week);
  w.member("is_enabled", s.is_enabled);
  w.end_object();
}

// w and tw.w are the same writer, so a key written through w takes the value that tw.time writes
// next.
void write_backup(TimeWriter& tw, const Backup& b) {
  JsonWriter& w = tw.w;
  w.begin_object();
  tw.path("source", b.source);
  w.key("destinations");
  w.begin_array();
  for (const Destination& d : b.destinations) {
    w.begin_object();
    tw.path("path", d.path);
    w.member("is_enabled", d.is_enabled);
    w.key("last_finish_time");
    // The finish time goes into the configuration as well as the status file; merge_running_status
    // leaves this one in place when the status file has no match.
    tw.time(d.last_finish_time);
    w.end_object();
  }
  w.end_array();
  w.key("file_replace_rule");
  write_value(w, b.file_replace_rule);
  w.key("file_delete_rule");
  write_value(w, b.file_delete_rule);
  w.key("filename_rules");
  w.begin_array();
  for (const FileBackupRule& rule : b.filename_rules) write_rule(w, rule);
  w.end_array();
  w.member("is_enabled", b.is_enabled);
  w.member("file_system_watch_enabled", b.file_system_watch_enabled);
  w.member("force_walk_through_on_start", b.force_walk_through_on_start);
  w.member("walk_through_interval", b.walk_through_interval);
  w.key("time_schedules");
  w.begin_array();
  for (const TimeSchedule& s : b.time_schedules) write_schedule(w, s);
  w.end_array();
  w.member("time_schedules_enabled", b.time_schedules_enabled);
  w.key("file_completion_rule");
  write_value(w, b.file_completion_rule);
  w.member("sync_delete_from_dest", b.sync_delete_from_dest);
  w.end_object();
}

// The order of the two checks does not matter, since both flags cannot be set together. The text
// is taken only on success, so a caller never gets a document with a replaced time or a bad path.
Result<std::string> finish(JsonWriter& w, const TimeWriter& tw) {
  if (tw.bad_path) return fail(ErrorKind::InvalidData, "path contains invalid UTF-8 characters");
  if (tw.failed) return fail(ErrorKind::InvalidData, "SystemTime must be later than UNIX_EPOCH");
  return w.take();
}

}  // namespace

DecodeResult<Destination> read_destination(JsonReader& r) {
  return read_record(r, destination_record());
}
DecodeResult<FileBackupRule> read_file_backup_rule(JsonReader& r) {
  return read_record(r, rule_record());
}
DecodeResult<TimeSchedule> read_time_schedule(JsonReader& r) {
  return read_record(r, schedule_record());
}
DecodeResult<Backup> read_backup(JsonReader& r) { return read_record(r, backup_record()); }
DecodeResult<DestinationRunningStatus> read_destination_running_status(JsonReader& r) {
  return read_record(r, destination_status_record());
}
DecodeResult<BackupRunningStatus> read_backup_running_status(JsonReader& r) {
  return read_record(r, backup_status_record());
}

// Records with the same source all come back, in file order; a repeated one is refused later, by
// BackupRegistry::insert.
DecodeResult<std::vector<Backup>> parse_backup_config(std::string_view bytes) {
  return parse_file<Backup>(bytes, read_backup);
}

DecodeResult<std::vector<BackupRunningStatus>> parse_running_status(std::string_view bytes) {
  return parse_file<BackupRunningStatus>(bytes, read_backup_running_status);
}

// One TimeWriter serves the whole list, so a single bad path or time in any backup fails the
// complete text.
Result<std::string> backup_config_text(const std::vector<Backup>& backups) {
  JsonWriter w(true);
  TimeWriter tw{w};
  w.begin_array();
  for (const Backup& b : backups) write_backup(tw, b);
  w.end_array();
  return finish(w, tw);
}

// Builds the text and touches no file; storing it is left to the caller.
Result<std::string> save_running_status(const std::vector<BackupRunningStatus>& statuses) {
  JsonWriter w(true);
  TimeWriter tw{w};
  w.begin_array();
  for (const BackupRunningStatus& s : statuses) {
    w.begin_object();
    tw.path("source", s.source);
    w.key("destinations");
    w.begin_array();
    for (const DestinationRunningStatus& d : s.destinations) {
      w.begin_object();
      tw.path("path", d.path);
      w.key("last_finish_time");
      tw.time(d.last_finish_time);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  return finish(w, tw);
}

// Disabled destinations and those without a finish time are included too, so the result mirrors
// the configuration one to one.
std::vector<BackupRunningStatus> running_status_of(const std::vector<Backup>& backups) {
  std::vector<BackupRunningStatus> out;
  out.reserve(backups.size());
  for (const Backup& b : backups) {
    BackupRunningStatus s{b.source, {}};
    for (const Destination& d : b.destinations) {
      s.destinations.push_back({d.path, d.last_finish_time});
    }
    out.push_back(std::move(s));
  }
  return out;
}

void merge_running_status(std::vector<Backup>& backups,
                          const std::vector<BackupRunningStatus>& statuses) {
  for (Backup& b : backups) {
    // Compared with same_path, so "/data/a/" in the status file still matches "/data/a" in the
    // configuration.
    auto status = std::ranges::find_if(
        statuses, [&](const BackupRunningStatus& s) { return same_path(s.source, b.source); });
    if (status == statuses.end()) continue;
    for (Destination& d : b.destinations) {
      // Searched only within the matched source's status, because the same destination path may
      // appear under several sources with different times.
      auto ds = std::ranges::find_if(status->destinations, [&](const DestinationRunningStatus& x) {
        return same_path(x.path, d.path);
      });
      if (ds != status->destinations.end()) d.last_finish_time = ds->last_finish_time;
    }
  }
}

std::string debug_text(const TimeSchedule& s) {
  // No list prints as None and an empty list as Some([]), which keeps the two cases apart. The
  // doubled braces below are fmt's escape for literal ones.
  std::string days = "None";
  if (s.days_of_week) {
    days = fmt::format("Some([{}])", fmt::join(*s.days_of_week, ", "));
  }
  return fmt::format(
      "TimeSchedule {{ hour: {}, minute: {}, second: {}, days_of_week: {}, is_enabled: {} }}",
      s.hour, s.minute, s.second, days, s.is_enabled);
}

// The parts are views into path, so the caller's text must outlive them. "/data//./a\b/" gives
// data, a, b. A leading separator leaves no trace, ".." is kept as an ordinary part, and both ""
// and "/" give an empty list.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = path.find_first_of("/\\", i);
    const std::size_t stop = end == std::string_view::npos ? path.size() : end;
    const std::string_view part = path.substr(i, stop - i);
    if (!part.empty() && part != ".") out.push_back(part);
    // Steps over the separator. After the last part this is one past the size, which ends the
    // loop.
    i = stop + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

// Compares part by part, so a folder sorts directly before what lies under it: "a/b" comes before
// "a-b", though plain text order would put "a-b" first. Two paths that are neither less nor
// greater are the same by same_path.
bool path_less(std::string_view a, std::string_view b) {
  return path_components(a) < path_components(b);
}

std::optional<std::string> relative_to(std::string_view path, std::string_view root) {
  const auto p = path_components(path);
  const auto r = path_components(root);
  // The size test must come first, since std::equal reads as many parts of p as r has. Whole parts
  // are compared, so "/data/ab" is not inside "/data/a".
  if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  std::string out;
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    // The parts are joined with '/' whatever the input used: "/data/a/x\y" below "/data/a" gives
    // "x/y".
    if (!out.empty()) out += '/';
    out += p[i];
  }
  return out;
}

// Every destination that matches goes, duplicates included; a path that matches none is ignored.
void remove_destinations(Backup& backup, const std::vector<std::string>& paths) {
  std::erase_if(backup.destinations, [&](const Destination& d) {
    return std::ranges::any_of(paths, [&](const std::string& p) { return same_path(p, d.path); });
  });
}

TimePoint system_time_from_unix(std::int64_t secs, std::uint32_t nanos) {
  // The nanoseconds are dropped here too, so 0 seconds and 5 nanoseconds give the epoch exactly.
  if (secs <= 0) return TimePoint{};
  // For example, 1 second and 1,500,000,000 nanoseconds make 2.5 seconds. The cast below cuts off
  // what is finer than the clock's tick.
  const auto total = std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(total));
}

}  // namespace qv::backup
