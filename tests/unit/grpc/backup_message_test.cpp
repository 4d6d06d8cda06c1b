#include "grpc/backup_message.h"

#include <functional>

#include <gtest/gtest.h>

namespace qv::grpc {
namespace {

using backup::TimePoint;

quorvalent::Backup full_message() {
  quorvalent::Backup m;
  m.set_source_path("/L/src");
  auto* d1 = m.add_destinations();
  d1->set_destination_path("/D/a");
  d1->set_is_enabled(true);
  auto* d2 = m.add_destinations();
  d2->set_destination_path("/D/b");
  d2->mutable_last_finish_time()->set_seconds(1700000000);
  d2->mutable_last_finish_time()->set_nanos(5);
  m.add_file_backup_rules()->set_extensions("jpg,,png ");
  auto* r2 = m.add_file_backup_rules();
  r2->set_min_size(10);
  r2->set_is_black_list(true);
  r2->set_apply_to_file(false);
  m.add_file_backup_rules()->set_file_name_regex("^~");
  m.add_file_backup_rules()->set_file_name("");
  m.set_file_replace_rule(quorvalent::Backup::KeepVersion);
  m.set_file_delete_rule(quorvalent::KeepVersion);
  m.set_file_completion_rule(quorvalent::DeleteSource);
  m.set_is_enabled(true);
  m.set_walking_through_interval_secs(60);
  auto* s1 = m.add_time_schedules();
  s1->set_hour(3);
  s1->set_is_enabled(true);
  s1->mutable_days_of_week()->add_days_of_week(6);
  m.add_time_schedules()->mutable_days_of_week();  // present but empty
  m.add_time_schedules();                           // absent: every day
  m.set_is_time_schedules_enabled(true);
  m.set_sync_delete_from_dest(true);
  return m;
}

TEST(BackupMessage, FromMessage) {
  const TimePoint now(std::chrono::seconds(5000));
  const backup::Backup b = backup_from_message(full_message(), false, now);
  EXPECT_EQ(b.source, "/L/src");
  ASSERT_EQ(b.destinations.size(), 2u);
  EXPECT_FALSE(b.destinations[0].last_finish_time);
  EXPECT_EQ(b.destinations[1].last_finish_time,
            TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5)));
  ASSERT_EQ(b.filename_rules.size(), 4u);
  EXPECT_EQ(b.filename_rules[0].rule,
            (FileRuleKind{FileRuleKind::Extensions{{"jpg", "", "png "}}}));
  EXPECT_TRUE(b.filename_rules[0].apply_to_file);  // absent gives true
  EXPECT_FALSE(b.filename_rules[1].apply_to_file);
  EXPECT_TRUE(b.filename_rules[1].is_blacklist);
  EXPECT_EQ(b.filename_rules[3].rule, (FileRuleKind{FileRuleKind::FileName{{""}}}));
  EXPECT_EQ(b.file_replace_rule, FileReplaceRule::KeepVersion);
  EXPECT_EQ(b.file_delete_rule, FileDeleteRule::KeepVersion);
  EXPECT_EQ(b.file_completion_rule, FileCompletionRule::DeleteSource);
  EXPECT_EQ(b.time_schedules[0].days_of_week, std::vector<std::uint32_t>{6});
  EXPECT_EQ(b.time_schedules[1].days_of_week, std::vector<std::uint32_t>{});
  EXPECT_FALSE(b.time_schedules[2].days_of_week);

  // No scan after adding: every destination counts as finished now, for BackupAdd only.
  auto m = full_message();
  m.set_dont_start_scan_after_add(true);
  for (const auto& d : backup_from_message(m, true, now).destinations) EXPECT_EQ(d.last_finish_time, now);
  EXPECT_FALSE(backup_from_message(m, false, now).destinations[0].last_finish_time);
  m.set_dont_start_scan_after_add(false);
  EXPECT_FALSE(backup_from_message(m, true, now).destinations[0].last_finish_time);
}

TEST(BackupMessage, RuleNumbers) {
  struct Case {
    int number;
    FileReplaceRule replace;
    FileDeleteRule del;
    FileCompletionRule completion;
  };
  const std::vector<Case> cases{
      {0, FileReplaceRule::Skip, FileDeleteRule::Delete, FileCompletionRule::None},
      {1, FileReplaceRule::Overwrite, FileDeleteRule::CycleBin, FileCompletionRule::DeleteSource},
      {2, FileReplaceRule::KeepVersion, FileDeleteRule::Keep,
       FileCompletionRule::DeleteSourceAndRemoveEmptyFolder},
      {3, FileReplaceRule::Skip, FileDeleteRule::KeepVersion, FileCompletionRule::None},
      {77, FileReplaceRule::Skip, FileDeleteRule::Delete, FileCompletionRule::None},
      {-1, FileReplaceRule::Skip, FileDeleteRule::Delete, FileCompletionRule::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    quorvalent::Backup m;
    m.set_file_replace_rule(static_cast<quorvalent::Backup::FileReplaceRule>(c.number));
    m.set_file_delete_rule(static_cast<quorvalent::FileDeleteRule>(c.number));
    m.set_file_completion_rule(static_cast<quorvalent::FileCompletionRule>(c.number));
    const auto b = backup_from_message(m, false, {});
    EXPECT_EQ(b.file_replace_rule, c.replace);
    EXPECT_EQ(b.file_delete_rule, c.del);
    EXPECT_EQ(b.file_completion_rule, c.completion);
  }
}

TEST(BackupMessage, RuleMembersBothWays) {
  struct Case {
    const char* name;
    std::function<void(quorvalent::FileBackupRule&)> set;
    FileRuleKind want;
    quorvalent::FileBackupRule::RuleCase sent;
  };
  using R = quorvalent::FileBackupRule;
  const std::vector<Case> cases{
      {"no member is an empty extension list", [](R&) {}, FileRuleKind{FileRuleKind::Extensions{}}, R::kExtensions},
      {"names split at every comma", [](R& r) { r.set_file_name("a,,b"); },
       FileRuleKind{FileRuleKind::FileName{{"a", "", "b"}}}, R::kFileName},
      {"expression kept whole", [](R& r) { r.set_file_name_regex("^a,b$"); },
       FileRuleKind{FileRuleKind::FileNameRegex{"^a,b$"}}, R::kFileNameRegex},
      {"size zero is still a size", [](R& r) { r.set_min_size(0); }, FileRuleKind{FileRuleKind::MinSize{0}},
       R::kMinSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorvalent::Backup m;
    c.set(*m.add_file_backup_rules());
    const auto b = backup_from_message(m, false, {});
    ASSERT_EQ(b.filename_rules.size(), 1u);
    EXPECT_EQ(b.filename_rules[0].rule, c.want);
    const auto back = backup_to_message(b);
    EXPECT_EQ(back.file_backup_rules(0).rule_case(), c.sent);
    if (c.sent != R::kExtensions) {
      EXPECT_EQ(backup_from_message(back, false, {}).filename_rules[0].rule, c.want);
    }
  }
}

TEST(BackupMessage, RoundTripAndTimes) {
  const auto b = backup_from_message(full_message(), false, {});
  const auto m = backup_to_message(b);
  EXPECT_EQ(backup_from_message(m, false, {}), b);
  EXPECT_FALSE(m.has_dont_start_scan_after_add());
  EXPECT_FALSE(m.destinations(0).has_last_finish_time());
  EXPECT_TRUE(m.file_backup_rules(0).has_apply_to_file());
  EXPECT_EQ(m.file_backup_rules(0).extensions(), "jpg,,png ");
  EXPECT_TRUE(m.time_schedules(1).has_days_of_week());
  EXPECT_FALSE(m.time_schedules(2).has_days_of_week());

  backup::Backup early;
  early.destinations = {{"/D/x\xff", true, TimePoint(std::chrono::milliseconds(-1500))}};
  const auto em = backup_to_message(early);
  EXPECT_EQ(em.destinations(0).destination_path(), "/D/x\xEF\xBF\xBD");
  EXPECT_EQ(em.destinations(0).last_finish_time().seconds(), -2);
  EXPECT_EQ(em.destinations(0).last_finish_time().nanos(), 500000000);
}

TEST(BackupMessage, RunStates) {
  using K = backup::RunStateKind;
  struct Case {
    backup::BackupRunState state;
    RunStatusReply want;
  };
  const std::vector<Case> cases{
      {{K::Pending, ""}, {0, ""}},
      {{K::Walking, "/L/src/sub"}, {1, "/L/src/sub"}},
      {{K::Failed, "not found"}, {2, "not found"}},
      {{K::Finished, ""}, {5, "Backup finished"}},
      {{K::Waiting, backup::kWaitingForSlot}, {6, backup::kWaitingForSlot}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state.kind));
    EXPECT_EQ(run_status_reply(c.state), c.want);
  }
}

}  // namespace
}  // namespace qv::grpc
