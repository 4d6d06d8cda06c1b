/*
 * Runs paths through the backup filename rules and checks how the name and history folder of a
 * saved version are built. Each verdict case puts its rules into a Backup with source /L/src and
 * compares the one verdict that comes back. The naming test fixes a single local instant, then
 * varies the item name and the set of names already taken. The paths are plain strings; nothing is
 * created on disk.
 */
#include "backup/filename_rules.h"

#include <gtest/gtest.h>

#include <set>

namespace qv::backup {
namespace {

FileBackupRule rule(FileRuleKind kind, bool blacklist, bool folder, bool file) {
  // The third value is is_enabled, so a rule starts switched on; folder and file pick the items it
  // applies to.
  return {std::move(kind), blacklist, true, folder, file};
}

TEST(FilenameRules, Verdicts) {
  using K = FileRuleKind;
  // Neither the dot nor the case of a listed extension matters: .JPG must pass a.jpg, and git in
  // folder_ext must match repo.git.
  const auto jpg_only = rule(K{K::Extensions{{".JPG"}}}, false, false, true);
  const auto no_tmp_below = rule(K{K::FileName{{"tmp"}}}, true, true, true);
  // The limit itself counts as reached: this white list leaves out 99 bytes and lets 100 through.
  const auto small_out = rule(K{K::MinSize{100}}, false, false, true);
  const auto tilde_out = rule(K{K::FileNameRegex{"^~"}}, true, false, true);
  // A pattern that does not compile must match nothing, so this black list keeps even the file
  // named exactly (unclosed.
  const auto bad_regex = rule(K{K::FileNameRegex{"(unclosed"}}, true, true, true);
  const auto backref = rule(K{K::FileNameRegex{"(a)\\1"}}, true, true, true);
  // A backtracking matcher can need exponential time to split 5000 a's between the nested pluses;
  // the case must still end with Include.
  const auto runaway = rule(K{K::FileNameRegex{"(a+)+$b"}}, true, true, true);
  const auto folder_ext = rule(K{K::Extensions{{"git"}}}, true, true, true);
  // Switched on, this white list would leave out the 1-byte file of its case, so Include shows
  // that the flag counts.
  auto disabled = rule(K{K::MinSize{1u << 30}}, false, true, true);
  disabled.is_enabled = false;

  struct Case {
    const char* name;
    std::vector<FileBackupRule> rules;
    std::string path;
    bool is_dir;
    std::uint64_t size;
    RuleVerdict want;
  };
  const std::string long_a(5000, 'a');
  const std::vector<Case> cases{
      {"temporary file, no rules", {}, "/L/src/x.VRLNTMP", false, 1, RuleVerdict::Temporary},
      {"temporary dot-name", {}, "/L/src/.vrlntmp", false, 1, RuleVerdict::Temporary},
      {"temporary folder too", {}, "/L/src/d.vrlntmp", true, 0, RuleVerdict::Temporary},
      {"an upload's progress record", {}, "/L/src/x.bin.vrlntmp.progress", false, 1, RuleVerdict::Temporary},
      {"another progress file", {}, "/L/src/x.progress", false, 1, RuleVerdict::Include},
      {"no name", {}, "/", true, 0, RuleVerdict::Temporary},
      {"white list passes", {jpg_only}, "/L/src/a.jpg", false, 1, RuleVerdict::Include},
      {"white list leaves out", {jpg_only}, "/L/src/a.png", false, 1, RuleVerdict::Excluded},
      {"white list, no extension", {jpg_only}, "/L/src/README", false, 1, RuleVerdict::Excluded},
      {"files-only rule ignores folders", {jpg_only}, "/L/src/photos", true, 0, RuleVerdict::Include},
      {"name below a blacklisted folder", {no_tmp_below}, "/L/src/tmp/deep/a.txt", false, 1,
       RuleVerdict::Excluded},
      {"the folder itself", {no_tmp_below}, "/L/src/tmp", true, 0, RuleVerdict::Excluded},
      {"source inside such a folder", {no_tmp_below}, "/L/src/a.txt", false, 1, RuleVerdict::Include},
      {"min size white list", {small_out}, "/L/src/a", false, 99, RuleVerdict::Excluded},
      {"min size reached", {small_out}, "/L/src/a", false, 100, RuleVerdict::Include},
      {"min size never a folder", {rule(K{K::MinSize{100}}, false, true, true)}, "/L/src/d", true, 0,
       RuleVerdict::Include},
      {"min size black list", {rule(K{K::MinSize{100}}, true, false, true)}, "/L/src/a", false, 100,
       RuleVerdict::Excluded},
      {"regex on the name", {tilde_out}, "/L/src/~lock", false, 1, RuleVerdict::Excluded},
      {"regex anywhere in the name", {tilde_out}, "/L/src/a~", false, 1, RuleVerdict::Include},
      {"invalid regex leaves nothing out", {bad_regex}, "/L/src/(unclosed", false, 1,
       RuleVerdict::Include},
      {"back-references are refused", {backref}, "/L/src/aa", false, 1, RuleVerdict::Include},
      {"runaway expression on a long name", {runaway}, std::string("/L/src/") + long_a,
       false, 1, RuleVerdict::Include},
      {"folder extension rule", {folder_ext}, "/L/src/repo.git/objects/x", false, 1,
       RuleVerdict::Excluded},
      {"disabled rule", {disabled}, "/L/src/a", false, 1, RuleVerdict::Include},
      {"first excluding rule decides", {tilde_out, jpg_only}, "/L/src/~a.jpg", false, 1,
       RuleVerdict::Excluded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backup b;
    b.source = "/L/src";
    b.filename_rules = c.rules;
    EXPECT_EQ(filename_rules_verdict(b, c.path, c.is_dir, c.size), c.want);
  }
}

TEST(FilenameRules, VersionNames) {
  // 2026-03-04 05:06:07.089 in local time, whatever the zone.
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 126 and 2 mean March 2026.
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  // mktime yields whole seconds, so the milliseconds are added apart; 89 must come out padded as
  // 089.
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(89);
  struct Case {
    const char* name;
    const char* want;
  };
  // Only the part from the last dot on is kept: a.tar.gz gives .gz and a. gives a bare dot. The
  // leading dot of .profile starts no extension.
  const std::vector<Case> cases{
      {"notes", "20260304050607089"},      {".profile", "20260304050607089"},
      {"a.tar.gz", "20260304050607089.gz"}, {"a.", "20260304050607089."},
      {"x.JPG", "20260304050607089.JPG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(version_name(c.name, at, {}), c.want);
  }

  // Two versions in one millisecond: the second takes the next free millisecond.
  std::set<std::string> taken;
  for (int i = 0; i < 3; ++i) {
    // Round one stores 089, round two finds it taken and gets 090, round three steps past both to
    // 091.
    taken.insert(*version_name("r.txt", at, [&](const std::string& n) { return taken.contains(n); }));
  }
  // When every candidate is taken the search gives up with no name instead of running on for ever.
  EXPECT_FALSE(version_name("r.txt", at, [](const std::string&) { return true; }));
  EXPECT_EQ(taken, (std::set<std::string>{"20260304050607089.txt", "20260304050607090.txt",
                                          "20260304050607091.txt"}));
  EXPECT_EQ(history_folder("/D/a/sub", "r.txt"), "/D/a/sub/.vrln_history/r.txt");
  EXPECT_EQ(history_folder("/", "r"), "/.vrln_history/r");
}

}  // namespace
}  // namespace qv::backup
