/*
 * Exercises the registry's bookkeeping without a disk or an upload queue. Each test inserts
 * backups made by one helper into a registry of its own, changes them through the registry's calls
 * and then reads an entry back by its source path. Path spelling, listing order, the message
 * limit, pending uploads and the rule counters are checked this way.
 */
#include "backup/backup_registry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qv::backup {
namespace {

Backup named(std::string source) {
  Backup b;
  b.source = std::move(source);
  return b;
}

TEST(BackupRegistry, KeysArePathsAndListingsFollowThem) {
  BackupRegistry reg;
  ASSERT_TRUE(reg.insert(named("/L/a-b"), {}));
  ASSERT_TRUE(reg.insert(named("/L/a/b"), {}));
  ASSERT_TRUE(reg.insert(named("/L/a"), {RunStateKind::Failed, "gone"}));
  // Backslashes and a trailing separator name the same key as /L/a, so this is a duplicate; the
  // error text keeps the caller's spelling.
  auto dup = reg.insert(named("\\L\\a\\"), {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::AddrInUse);
  EXPECT_EQ(dup.error().text(), "\\L\\a\\ backup already exists");

  std::vector<std::string> order;
  for (const auto& [b, s] : reg.snapshot()) order.push_back(b.source);
  // Plain string order would put /L/a-b before /L/a/b, since '-' sorts below '/'; here a folder's
  // children come directly after it.
  EXPECT_EQ(order, (std::vector<std::string>{"/L/a", "/L/a/b", "/L/a-b"}));
  EXPECT_EQ(reg.get("/L//a/")->state, (BackupRunState{RunStateKind::Failed, "gone"}));

  auto missing = reg.remove("/L/zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "/L/zz backup not found");
  ASSERT_TRUE(reg.remove("/L/a/"));
  EXPECT_FALSE(reg.get("/L/a"));
}

TEST(BackupRegistry, StatusOperations) {
  std::int64_t tick = 0;
  BackupRegistry reg([&] { return TimePoint(std::chrono::seconds(++tick)); });
  ASSERT_TRUE(reg.insert(named("/L/a"), {}));
  // With 101 messages the oldest, m1, falls out. The last time is 101, so each message reads the
  // clock once and the insert does not.
  for (int i = 1; i <= 101; ++i) reg.add_message("/L/a", fmt::format("m{}", i));
  reg.add_message("/L/none", "dropped");
  auto e = *reg.get("/L/a");
  ASSERT_EQ(e.messages.size(), kMaxMessages);
  EXPECT_EQ(e.messages.front().text, "m2");
  EXPECT_EQ(e.messages.back().text, "m101");
  EXPECT_EQ(e.messages.back().time, TimePoint(std::chrono::seconds(101)));

  reg.set_waiting("/L/a", kWaitingForSlot);
  reg.destination_status_set("/L/a", "/L/a/f", {"/D/x/f", "/D/y/f"});
  reg.destination_status_set("/L/a", "/L/a/f", {"/D/z/f"});
  // The second call for f adds to its list, while an empty list leaves no key for g.
  reg.destination_status_set("/L/a", "/L/a/g", {});
  e = *reg.get("/L/a");
  EXPECT_EQ(e.state, (BackupRunState{RunStateKind::Waiting, kWaitingForSlot}));
  EXPECT_EQ(e.pending_uploads.at("/L/a/f"), (std::vector<std::string>{"/D/x/f", "/D/y/f", "/D/z/f"}));
  EXPECT_FALSE(e.pending_uploads.contains("/L/a/g"));
}

TEST(BackupRegistry, RulesCountWhatTheyLeaveOut) {
  BackupRegistry reg;
  Backup b = named("/L/a");
  b.filename_rules = {{FileRuleKind{FileRuleKind::FileName{{"cache"}}}, true, true, true, true}};
  ASSERT_TRUE(reg.insert(b, {}));
  EXPECT_TRUE(reg.filename_rules_match(b, "/L/a/cache", true, 0));
  EXPECT_TRUE(reg.filename_rules_match(b, "/L/a/cache/x", false, 3));
  EXPECT_TRUE(reg.filename_rules_match(b, "/L/a/y.vrlntmp", false, 3));  // not counted
  EXPECT_FALSE(reg.filename_rules_match(b, "/L/a/keep", false, 3));
  const auto e = *reg.get("/L/a");
  // One folder and one file matched the rule.
  EXPECT_EQ(e.counters[kFoldersLeftOut], 1u);
  EXPECT_EQ(e.counters[kFilesLeftOut], 1u);
}

}  // namespace
}  // namespace qv::backup
