/*
 * Converts backups field by field between the protobuf message and the manager's record, and turns
 * a run state into a status number and text. Paths are not checked against any root here; callers
 * do that on the record before or after converting. Rule numbers are decoded case by case on the
 * way in but cast directly on the way out, so the record enums must keep the same numeric values
 * as the message enums.
 */
#include "grpc/backup_message.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"

namespace qv::grpc {

namespace {

// Pieces are neither trimmed nor dropped: "jpg, png" gives "jpg" and " png", and "jpg,,png" gives
// three pieces with an empty one in the middle. Text without a comma comes back as one piece.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

FileRuleKind rule_kind_from(const quorvalent::FileBackupRule& r) {
  // The rule is a oneof, so at most one case is set. A rule with no case set becomes an extension
  // rule with an empty list.
  switch (r.rule_case()) {
    case quorvalent::FileBackupRule::kExtensions:
      return {FileRuleKind::Extensions{split_commas(r.extensions())}};
    case quorvalent::FileBackupRule::kFileName:
      return {FileRuleKind::FileName{split_commas(r.file_name())}};
    case quorvalent::FileBackupRule::kFileNameRegex:
      return {FileRuleKind::FileNameRegex{r.file_name_regex()}};
    case quorvalent::FileBackupRule::kMinSize:
      return {FileRuleKind::MinSize{r.min_size()}};
    default:
      return {FileRuleKind::Extensions{}};
  }
}

void set_time(google::protobuf::Timestamp& out, backup::TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  // Moves a negative remainder into the range a Timestamp allows. For 1.25 seconds before the
  // epoch the division gives secs -1 and nanos -250000000, which become secs -2 and nanos
  // 750000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  out.set_seconds(secs);
  out.set_nanos(static_cast<std::int32_t>(nanos));
}

}  // namespace

backup::Backup backup_from_message(const quorvalent::Backup& m, bool for_add,
                                   std::chrono::system_clock::time_point now) {
  backup::Backup b;
  b.source = m.source_path();
  const bool mark_done = for_add && m.has_dont_start_scan_after_add() && m.dont_start_scan_after_add();
  for (const auto& d : m.destinations()) {
    backup::Destination dest{d.destination_path(), d.is_enabled(), std::nullopt};
    // The mark wins over a finish time sent by the client. With neither, the time stays unset.
    if (mark_done) {
      dest.last_finish_time = now;
    } else if (d.has_last_finish_time()) {
      dest.last_finish_time = backup::system_time_from_unix(
          d.last_finish_time().seconds(), static_cast<std::uint32_t>(d.last_finish_time().nanos()));
    }
    b.destinations.push_back(std::move(dest));
  }
  for (const auto& r : m.file_backup_rules()) {
    // The fields are filled by position and four of them are bools in a row, so a swap would still
    // compile. An absent apply_to_file counts as true, while an absent apply_to_folder reads as
    // false.
    b.filename_rules.push_back({rule_kind_from(r), r.is_black_list(), r.is_enabled(),
                                r.apply_to_folder(), r.has_apply_to_file() ? r.apply_to_file() : true});
  }
  // Proto3 enums are open, so a number with no name can arrive. The switch works on the plain int,
  // and both 0 and an unknown number such as 7 end in the default branch; the two switches below
  // work the same way.
  switch (static_cast<int>(m.file_replace_rule())) {
    case 1: b.file_replace_rule = FileReplaceRule::Overwrite; break;
    case 2: b.file_replace_rule = FileReplaceRule::KeepVersion; break;
    default: b.file_replace_rule = FileReplaceRule::Skip; break;
  }
  switch (static_cast<int>(m.file_delete_rule())) {
    case 1: b.file_delete_rule = FileDeleteRule::CycleBin; break;
    case 2: b.file_delete_rule = FileDeleteRule::Keep; break;
    case 3: b.file_delete_rule = FileDeleteRule::KeepVersion; break;
    default: b.file_delete_rule = FileDeleteRule::Delete; break;
  }
  switch (static_cast<int>(m.file_completion_rule())) {
    case 1: b.file_completion_rule = FileCompletionRule::DeleteSource; break;
    case 2: b.file_completion_rule = FileCompletionRule::DeleteSourceAndRemoveEmptyFolder; break;
    default: b.file_completion_rule = FileCompletionRule::None; break;
  }
  b.is_enabled = m.is_enabled();
  b.file_system_watch_enabled = m.file_system_watch_enabled();
  b.walk_through_interval = m.walking_through_interval_secs();
  b.force_walk_through_on_start = m.force_walking_through_on_start();
  for (const auto& s : m.time_schedules()) {
    backup::TimeSchedule t{s.hour(), s.minute(), s.second(), std::nullopt, s.is_enabled()};
    // Presence matters: without the days message the schedule's days stay unset, while a message
    // with no days gives a set but empty list. backup_to_message keeps the same distinction.
    if (s.has_days_of_week()) {
      t.days_of_week.emplace(s.days_of_week().days_of_week().begin(),
                             s.days_of_week().days_of_week().end());
    }
    b.time_schedules.push_back(std::move(t));
  }
  b.time_schedules_enabled = m.is_time_schedules_enabled();
  b.sync_delete_from_dest = m.sync_delete_from_dest();
  return b;
}

quorvalent::Backup backup_to_message(const backup::Backup& b) {
  quorvalent::Backup m;
  // Protobuf string fields must hold valid UTF-8, which a file path need not be. A path with
  // invalid bytes therefore reaches the client altered.
  m.set_source_path(to_lossy_utf8(b.source));
  for (const auto& d : b.destinations) {
    auto* out = m.add_destinations();
    out->set_destination_path(to_lossy_utf8(d.path));
    out->set_is_enabled(d.is_enabled);
    if (d.last_finish_time) set_time(*out->mutable_last_finish_time(), *d.last_finish_time);
  }
  for (const auto& r : b.filename_rules) {
    auto* out = m.add_file_backup_rules();
    // Exactly one oneof field is written for a rule. The last branch takes whatever is not named
    // above it, so a new rule kind needs its own branch before it.
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, FileRuleKind::Extensions>) {
            // Reverses split_commas: "jpg" and "png" become "jpg,png". An entry that itself
            // contains a comma would come back as two.
            out->set_extensions(fmt::format("{}", fmt::join(k.value, ",")));
          } else if constexpr (std::is_same_v<K, FileRuleKind::FileName>) {
            out->set_file_name(fmt::format("{}", fmt::join(k.value, ",")));
          } else if constexpr (std::is_same_v<K, FileRuleKind::FileNameRegex>) {
            out->set_file_name_regex(k.value);
          } else {
            out->set_min_size(k.value);
          }
        },
        r.rule.value);
    out->set_is_enabled(r.is_enabled);
    out->set_is_black_list(r.is_blacklist);
    out->set_apply_to_folder(r.apply_to_folder);
    out->set_apply_to_file(r.apply_to_file);
  }
  m.set_file_replace_rule(static_cast<quorvalent::Backup::FileReplaceRule>(b.file_replace_rule));
  m.set_file_delete_rule(static_cast<quorvalent::FileDeleteRule>(b.file_delete_rule));
  m.set_file_completion_rule(static_cast<quorvalent::FileCompletionRule>(b.file_completion_rule));
  m.set_is_enabled(b.is_enabled);
  m.set_file_system_watch_enabled(b.file_system_watch_enabled);
  m.set_walking_through_interval_secs(b.walk_through_interval);
  m.set_force_walking_through_on_start(b.force_walk_through_on_start);
  for (const auto& s : b.time_schedules) {
    auto* out = m.add_time_schedules();
    out->set_is_enabled(s.is_enabled);
    out->set_hour(s.hour);
    out->set_minute(s.minute);
    out->set_second(s.second);
    if (s.days_of_week) {
      auto* days = out->mutable_days_of_week();
      for (auto d : *s.days_of_week) days->add_days_of_week(d);
    }
  }
  m.set_is_time_schedules_enabled(b.time_schedules_enabled);
  m.set_sync_delete_from_dest(b.sync_delete_from_dest);
  return m;
}

// Pending drops the state's text and Finished replaces it with a fixed one; the other kinds pass
// it on. The switch has no default, so a compiler can warn about an unhandled kind, and the return
// after it covers values outside the enum.
RunStatusReply run_status_reply(const backup::BackupRunState& state) {
  using K = backup::RunStateKind;
  switch (state.kind) {
    case K::Pending: return {0, ""};
    case K::Walking: return {1, state.text};
    case K::Failed: return {2, state.text};
    case K::Finished: return {5, "Backup finished"};
    case K::Waiting: return {6, state.text};
  }
  return {0, ""};
}

}  // namespace qv::grpc
