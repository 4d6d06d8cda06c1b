/*
 * Checks how the configuration and the running status of backups survive on disk: missing,
 * damaged, replaced and disagreeing files. Cases plant text in a temporary folder, call the loads
 * and saves, then look at both the returned records and what the folder holds. The status file
 * yields to the configuration in one way only: load_all takes finish times from a status that
 * reads, and rebuilds it from the configuration when it is absent or damaged. Text that does not
 * parse is kept under another name, so a later save cannot destroy it.
 */
#include "backup/backup_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs_util.h"
#include "support/test_support.h"

namespace qv::backup {
namespace {

// Without done the destination has no finish time, so a case can tell a time that came from the
// configuration from one that came from the status file.
Backup backup_of(std::string source, std::optional<TimePoint> done = std::nullopt) {
  Backup b;
  b.source = std::move(source);
  b.destinations = {{"/D/a", true, done}};
  return b;
}

void put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// An unreadable file gives a text that no case writes, so it cannot be mistaken for an empty file.
std::string contents(const std::filesystem::path& p) { return read_file(p).value_or("<missing>"); }

class BackupFilesTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Must stay below dir: members are initialised in declaration order, and this one needs the
  // folder's path.
  BackupFiles files{dir.path()};
};

TEST_F(BackupFilesTest, DamagedFilesAreKeptAsideAndNotOverwritten) {
  const std::string damaged = R"([{"source":"/L/a","destinations":[)";
  put(files.config_path(), damaged);
  // The plain ".unreadable" name is already taken, so the load has to move on to ".unreadable.1"
  // instead of replacing the older copy.
  put(files.config_path().string() + ".unreadable", "older");

  auto loaded = files.load_config();
  // A damaged file still counts as existing, which tells it apart from a missing one, where both
  // existed and error are false.
  EXPECT_TRUE(loaded.existed);
  EXPECT_TRUE(loaded.records.empty());
  ASSERT_TRUE(loaded.error);
  ASSERT_TRUE(loaded.set_aside);
  EXPECT_EQ(*loaded.set_aside, files.config_path().string() + ".unreadable.1");

  // A later add saves the new list; the damaged one survives beside it.
  ASSERT_TRUE(files.save_config({backup_of("/L/new")}));
  EXPECT_EQ(contents(*loaded.set_aside), damaged);
  EXPECT_EQ(contents(files.config_path().string() + ".unreadable"), "older");
  auto again = files.load_config();
  ASSERT_EQ(again.records.size(), 1u);
  EXPECT_EQ(again.records[0].source, "/L/new");
}

TEST_F(BackupFilesTest, LoadAllCases) {
  const TimePoint t1(std::chrono::seconds(100));
  const TimePoint t2(std::chrono::seconds(200));
  struct Case {
    const char* name;
    bool write_config;
    std::optional<std::string> status;  // none: no status file
    std::optional<TimePoint> want;      // the loaded destination's finish time
    bool status_rebuilt;
  };
  const std::vector<Case> cases{
      {"no status file: rebuilt from the configuration", true, std::nullopt, t1, true},
      {"status file wins",
       true,
       R"([{"source":"/L/a/","destinations":[{"path":"/D/a","last_finish_time":{"secs_since_epoch":200,"nanos_since_epoch":0}}]}])",
       t2, false},
      {"status holding none wins too", true,
       R"([{"source":"/L/a","destinations":[{"path":"/D/a","last_finish_time":null}]}])", std::nullopt,
       false},
      {"damaged status: kept aside and rebuilt", true, "[{", t1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    BackupFiles f(d.path());
    ASSERT_TRUE(f.save_config({backup_of("/L/a", t1)}));
    // A row without a status text leaves no status file at all, which is not the same as one that
    // holds no finish time.
    if (c.status) put(f.status_path(), *c.status);
    auto all = f.load_all();
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 1u);
    // The configuration says 100 seconds. A status saying 200 gives 200, and a status saying null
    // gives no time, so the status replaces the configured time and does not merely fill a gap.
    EXPECT_EQ((*all)[0].destinations[0].last_finish_time, c.want);
    auto status = parse_running_status(contents(f.status_path()));
    ASSERT_TRUE(status);
    if (c.status_rebuilt) {
      EXPECT_EQ(*status, running_status_of({backup_of("/L/a", t1)}));
    }
    // The copy set aside must exist for the damaged row and for no other; testing c.status first
    // keeps the row without a status from being dereferenced.
    EXPECT_EQ(std::filesystem::exists(f.status_path().string() + ".unreadable"),
              c.status && *c.status == "[{");
  }
}

TEST_F(BackupFilesTest, DamagedConfigLeavesTheStatusFileAlone) {
  const std::string status = R"([{"source":"/L/a","destinations":[]}])";
  put(files.config_path(), "[{]");
  put(files.status_path(), status);
  auto all = files.load_all();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  // A damaged configuration loads as an empty list. Rebuilding the status from that list would
  // write "[]" over it, as happens when both files are missing.
  EXPECT_EQ(contents(files.status_path()), status);
  EXPECT_EQ(contents(files.config_path().string() + ".unreadable"), "[{]");
}

TEST_F(BackupFilesTest, SaveReplacesWholeFileAndLeavesNoTemporaries) {
  ASSERT_TRUE(files.save_config({backup_of("/L/a"), backup_of("/L/b")}));
  ASSERT_TRUE(files.save_config({backup_of("/L/c")}));
  auto loaded = files.load_config();
  ASSERT_EQ(loaded.records.size(), 1u);
  EXPECT_EQ(loaded.records[0].source, "/L/c");
  std::size_t n = 0;
  // After two saves the configuration is the only entry allowed, so a leftover temporary file
  // would raise the count to 2.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 1u);

  // A write that cannot happen leaves the old file whole.
  Backup bad = backup_of("/L/d", TimePoint(std::chrono::seconds(-3)));
  // A finish time 3 seconds before the epoch cannot be written, so the save fails and the record
  // saved earlier must still load.
  EXPECT_FALSE(files.save_config({bad}));
  EXPECT_EQ(files.load_config().records.size(), 1u);
}

TEST_F(BackupFilesTest, MissingFilesAreNotErrors) {
  auto loaded = files.load_config();
  EXPECT_FALSE(loaded.existed);
  EXPECT_FALSE(loaded.error);
  auto all = files.load_all();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  // Even with nothing to load, load_all leaves a status file that parses, holding the empty list.
  EXPECT_EQ(contents(files.status_path()), "[]");
}

}  // namespace
}  // namespace qv::backup
