#include "fuse/file_info.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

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
  EXPECT_EQ(st.st_blocks, 16);
  EXPECT_EQ(st.st_atim.tv_sec, 10);
  EXPECT_EQ(st.st_mtim.tv_sec, 20);
  EXPECT_EQ(st.st_ctim.tv_sec, 20);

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

TEST(FileInfo, PermissionTextIsOctalOrIgnored) {
  EXPECT_EQ(stat_defaults(0, 0, "755").file_mode, 0755);
  EXPECT_EQ(stat_defaults(0, 0, "0644").dir_mode, 0644);
  EXPECT_EQ(stat_defaults(0, 0, "rwx").file_mode, 0644);
  EXPECT_EQ(stat_defaults(0, 0, "99").dir_mode, 0755);
  EXPECT_EQ(stat_defaults(0, 0, "77777").file_mode, 0644);
}

}  // namespace
}  // namespace qv
