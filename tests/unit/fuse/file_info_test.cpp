/*
 * Checks how file metadata becomes the stat data a mount reports. Times arrive as counts of 100 ns
 * intervals and are converted to timespecs, and a stat is built from three layers: stored
 * properties, the entry's own values, and volume defaults made from an owner, a group and a
 * permission text. The tests cover the conversion first, then which layer wins for each field.
 */
#include "fuse/file_info.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The sum is formed signed and only then cast, so seconds before 1970 work: -1 gives
// 116444735990000000 intervals.
FileTime unix_secs(std::int64_t secs, std::uint64_t extra_intervals = 0) {
  return FileTime{static_cast<std::uint64_t>(secs * 10'000'000 + 116444736000000000LL) + extra_intervals};
}

TEST(FileInfo, FileTimesBecomeTimespecsClampedToTheClockRange) {
  struct Case {
    FileTime input;
    time_t sec;
    long nsec;
  };
  const std::vector<Case> cases = {
      {unix_secs(0), 0, 0},
      {unix_secs(1'700'000'000, 1234567), 1'700'000'000, 123456700},
      {unix_secs(-1, 5), -1, 500},
      // Year 1601 (folders without times) and the largest FILETIME: inside the clock's range.
      {FileTime{0}, -9223372035, 0},
      {FileTime{~std::uint64_t{0}}, 9223372035, 0},
  };
  // Seconds round down and nanoseconds stay non-negative: five intervals after second -1 give -1
  // and 500. The limit of 9223372035 seconds stays just inside what a signed 64-bit nanosecond
  // count can hold.
  for (const Case& c : cases) {
    const struct timespec ts = timespec_from_file_time(c.input);
    EXPECT_EQ(ts.tv_sec, c.sec) << c.input.intervals;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.input.intervals;
    // What the earlier attempt overflowed on: the value must fit the system clock.
    (void)std::chrono::system_clock::time_point(std::chrono::seconds(ts.tv_sec));
  }
}

TEST(FileInfo, StatTakesStoredPropertiesOverEntryAndDefaults) {
  const StatDefaults defaults = stat_defaults(1000, 100, "");
  StatSource file{false, 4097, unix_secs(10), unix_secs(20), std::nullopt};
  struct stat st = make_stat(7, file, defaults);
  EXPECT_EQ(st.st_ino, 7u);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(st.st_size, 4097);
  // Blocks are 512 bytes, so 16 of them are 8192 bytes: 4097 bytes count as two 4096-byte units,
  // not as 9 blocks.
  EXPECT_EQ(st.st_blocks, 16);
  EXPECT_EQ(st.st_atim.tv_sec, 10);
  EXPECT_EQ(st.st_mtim.tv_sec, 20);
  EXPECT_EQ(st.st_ctim.tv_sec, 20);

  // Only some properties are stored, so the choice is made field by field: group and access time
  // still come from the defaults and the entry.
  FilePermissions stored;
  stored.mode = 0600;
  stored.uid = 5;
  stored.mtime = 99;
  file.stored = stored;
  st = make_stat(7, file, defaults);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
  EXPECT_EQ(st.st_uid, 5u);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(st.st_mtim.tv_sec, 99);
  EXPECT_EQ(st.st_atim.tv_sec, 10);

  const StatSource folder{true, 0, FileTime{0}, FileTime{0}, std::nullopt};
  st = make_stat(1, folder, stat_defaults(0, 0, "750"));
  EXPECT_EQ(st.st_mode, S_IFDIR | 0750u);
  EXPECT_EQ(st.st_blocks, 0);
}

// For a file, a stored modification time wins even over later content, while the change time is
// the later of the stored one and the content time. For a folder, a later content time replaces
// both: content 400 over stored 300 shows 400 twice.
TEST(FileInfo, StoredTimesAndTheContentTimeGiveTheTimesALocalDiskWouldShow) {
  struct Case {
    const char* what;
    bool is_dir;
    FileTime content;
    std::optional<std::int64_t> mtime;
    std::optional<std::int64_t> ctime;
    time_t shown_mtime;
    time_t shown_ctime;
  };
  const std::vector<Case> cases = {
      {"nothing stored", false, unix_secs(20), {}, {}, 20, 20},
      {"a modification time stored without a change time", false, unix_secs(20), 99, {}, 99, 20},
      {"utimens after the last write", false, unix_secs(20), 99, 500, 99, 500},
      {"a write after the last attribute change", false, unix_secs(600), {}, 500, 600, 600},
      // An upload may give the file its provider's later time: the time set through the
      // mount stays.
      {"a file's provider time after utimens", false, unix_secs(600), 99, 500, 99, 600},
      {"a folder changed through the mount", true, unix_secs(20), 300, 300, 300, 300},
      {"a folder changed behind the mount's back", true, unix_secs(400), 300, 300, 400, 400},
      {"a folder changed in the same second", true, unix_secs(300, 5'000'000), 300, 300, 300, 300},
  };
  for (const Case& c : cases) {
    FilePermissions stored;
    stored.mtime = c.mtime;
    stored.ctime = c.ctime;
    // Properties with nothing set are passed as no properties at all, which is what the first case
    // needs.
    const StatSource source{c.is_dir, 1, unix_secs(10), c.content,
                            stored.empty() ? std::nullopt : std::optional(stored)};
    const struct stat st = make_stat(3, source, StatDefaults{});
    EXPECT_EQ(st.st_mtim.tv_sec, c.shown_mtime) << c.what;
    EXPECT_EQ(st.st_ctim.tv_sec, c.shown_ctime) << c.what;
    EXPECT_EQ(st.st_atim.tv_sec, 10) << c.what;
  }
}

TEST(FileInfo, AFileDeletedWhileOpenHasNoLinks) {
  StatSource file{false, 5, unix_secs(10), unix_secs(20), std::nullopt};
  EXPECT_EQ(make_stat(4, file, StatDefaults{}).st_nlink, 1u);
  // A link count of 0 is how POSIX reports an unlinked file that is still open.
  file.deleted = true;
  EXPECT_EQ(make_stat(4, file, StatDefaults{}).st_nlink, 0u);
}

// One text sets both modes. Text with non-octal digits, or a value too large such as 77777, falls
// back to 0644 for files and 0755 for folders.
TEST(FileInfo, PermissionTextIsOctalOrIgnored) {
  EXPECT_EQ(stat_defaults(0, 0, "755").file_mode, 0755);
  EXPECT_EQ(stat_defaults(0, 0, "0644").dir_mode, 0644);
  EXPECT_EQ(stat_defaults(0, 0, "rwx").file_mode, 0644);
  EXPECT_EQ(stat_defaults(0, 0, "99").dir_mode, 0755);
  EXPECT_EQ(stat_defaults(0, 0, "77777").file_mode, 0644);
}

}  // namespace
}  // namespace qv
