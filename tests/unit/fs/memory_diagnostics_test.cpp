// The values of QUORVALENT_MEM_DIAG as a table, and the report line's exact form.
#include "fs/memory_diagnostics.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// An unset variable still gives a plan, every 600 seconds without detail, while zero switches
// reporting off. Other numbers set a detailed interval of at least 5 seconds: 3 becomes 5, and 7
// stays 7. Text that is no unsigned 64-bit number falls back to 60, as do the empty string and
// 2^64, which is one too large.
TEST(MemoryDiagnostics, PlanFromTheVariable) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<MemoryDiagnosticsPlan> plan;  // none: switched off
  };
  const std::vector<Case> cases = {
      {std::nullopt, MemoryDiagnosticsPlan{600, false}},
      {"0", std::nullopt},
      {" +0 ", std::nullopt},
      {"3", MemoryDiagnosticsPlan{5, true}},
      {"1", MemoryDiagnosticsPlan{5, true}},
      {" 30 ", MemoryDiagnosticsPlan{30, true}},
      {"+7", MemoryDiagnosticsPlan{7, true}},
      {"abc", MemoryDiagnosticsPlan{60, true}},
      {"-1", MemoryDiagnosticsPlan{60, true}},
      {"", MemoryDiagnosticsPlan{60, true}},
      {"+", MemoryDiagnosticsPlan{60, true}},
      {"-", MemoryDiagnosticsPlan{60, true}},
      {"18446744073709551616", MemoryDiagnosticsPlan{60, true}},
      {"12x", MemoryDiagnosticsPlan{60, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "unset");
    const std::optional<MemoryDiagnosticsPlan> plan = memory_diagnostics_plan(c.value);
    ASSERT_EQ(plan.has_value(), c.plan.has_value());
    // Both sides are none here, as the assertion above has shown, so there are no fields to
    // compare.
    if (!plan) continue;
    EXPECT_EQ(plan->interval_secs, c.plan->interval_secs);
    EXPECT_EQ(plan->detailed, c.plan->detailed);
  }
}

TEST(MemoryDiagnostics, ReportLineListsEveryMount) {
  MemoryFigures f;
  f.rss_mb = 12;
  f.peak_rss_mb = 20;
  f.commit_mb = 3;
  f.commit_peak_mb = 4;
  f.dirs = 5;
  f.entries = 60;
  f.dirs_with_refs = 1;
  // The second mount holds quotes and a backslash, which the line must escape inside its quoted
  // names.
  f.mounts = {"/mnt/a", "/mnt/b \"q\"\\"};
  f.index_entries = 7;
  f.segments = 9;
  f.open_fhs = 2;
  f.readers = 1;
  // A negative figure is printed as it stands, not hidden or raised to zero.
  f.sqlite_mb = -1;
  EXPECT_EQ(memory_report_line(f),
            "rss=12MB peak_rss=20MB mi_commit=3MB mi_peak=4MB | dir_cache dirs=5 entries=60 dirs_with_active_refs=1 | "
            "inode_tables(mount,count,MB)=[(\"/mnt/a\", 0, 0), (\"/mnt/b \\\"q\\\"\\\\\", 0, 0)] | disk_cache_index "
            "entries=7 segments=9 ~0MB | open_fhs=2 readers=1 reader_bufs=0MB sqlite=-1MB");
  // With no mounts the list stays in the line as an empty pair of brackets.
  f.mounts.clear();
  EXPECT_NE(memory_report_line(f).find("inode_tables(mount,count,MB)=[] |"), std::string::npos);
}

}  // namespace
}  // namespace qv
