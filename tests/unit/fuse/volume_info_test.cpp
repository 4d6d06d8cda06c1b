/*
 * Pins how a path is cut down to its first component and how byte counts turn into the block
 * counts of a statvfs.
 */
#include "fuse/volume_info.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(VolumeInfo, KeyFolderIsTheAccountFolder) {
  EXPECT_EQ(key_folder("/"), "/");
  EXPECT_EQ(key_folder(""), "/");
  EXPECT_EQ(key_folder("/Cloud"), "/Cloud");
  EXPECT_EQ(key_folder("/Cloud/a/b/"), "/Cloud");
  EXPECT_EQ(key_folder("/Cloud/a"), key_folder("/Cloud/c"));
}

TEST(VolumeInfo, SpaceBecomesBlocksWithNegativesAsZero) {
  // 8192 * 3 + 100 is 24676 bytes: 6 whole blocks of 4096, with the remaining 100 bytes dropped.
  struct statvfs sv = statvfs_from_space({8192 * 3 + 100, 0, 4096});
  EXPECT_EQ(sv.f_bsize, 4096u);
  EXPECT_EQ(sv.f_frsize, 4096u);
  EXPECT_EQ(sv.f_blocks, 6u);
  EXPECT_EQ(sv.f_bfree, 1u);
  EXPECT_EQ(sv.f_bavail, 1u);
  EXPECT_EQ(sv.f_namemax, 255u);
  sv = statvfs_from_space({-5, 0, -1});
  EXPECT_EQ(sv.f_blocks, 0u);
  EXPECT_EQ(sv.f_bfree, 0u);
}

}  // namespace
}  // namespace qv
