/*
 * Checks how mount points are normalized, how mount table text is parsed and used to tell who
 * occupies a directory, and how a busy mount is retried. Most cases run on fixed text or injected
 * callbacks and need no real mount; only the partition listing reads the machine it runs on.
 */
#include "fuse/mount_point.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(MountPoint, NormalizesAbsoluteDirectoriesAndRefusesOthers) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"/mnt/cloud", "/mnt/cloud"},
      {"/mnt/cloud///", "/mnt/cloud"},
      {"/", "/"},
      {"X:", std::nullopt},
      {"x:\\", std::nullopt},
      {"Z:/", std::nullopt},
      {"mnt/cloud", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> r = normalize_mount_point(c.input);
    if (c.expected) {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    }
  }
  // The kind is the same for each refused input, so the text is what tells the user that a drive
  // letter was the problem.
  EXPECT_NE(normalize_mount_point("X:").error().text().find("drive letter"), std::string::npos);
}

// The lines differ on purpose: \040 is the table's octal escape for a space, the optional fields
// before the lone dash are "shared", "master" or absent, and /mnt/stack is mounted twice.
constexpr std::string_view kMountInfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 22 0:35 / /mnt/my\\040cloud rw,nosuid,nodev shared:20 - fuse.verolin Quorvalent-Cloud rw\n"
    "41 22 0:36 / /mnt/other rw,nosuid master:3 - fuse.sshfs user@host:/ rw\n"
    "42 22 0:37 / /mnt/stack rw - tmpfs tmpfs rw\n"
    "43 42 0:38 / /mnt/stack rw - fuse.verolin Quorvalent-S rw\n"
    "garbage line\n";

TEST(MountPoint, ParsesMountInfoWithEscapesAndOptionalFields) {
  const std::vector<MountInfoEntry> mounts = parse_mountinfo(kMountInfo);
  // Six lines give five entries, because the garbage line is dropped without failing the parse.
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[0], (MountInfoEntry{"/", "ext4", "/dev/sda1"}));
  EXPECT_EQ(mounts[1], (MountInfoEntry{"/mnt/my cloud", "fuse.verolin", "Quorvalent-Cloud"}));
  EXPECT_EQ(mounts[2], (MountInfoEntry{"/mnt/other", "fuse.sshfs", "user@host:/"}));
}

TEST(MountPoint, TopmostMountDecidesTheOccupant) {
  const std::vector<MountInfoEntry> mounts = parse_mountinfo(kMountInfo);
  EXPECT_EQ(mount_point_occupant(mounts, "/mnt/my cloud"), MountPointOccupant::Ours);
  EXPECT_EQ(mount_point_occupant(mounts, "/mnt/other"), MountPointOccupant::Foreign);
  // The tmpfs entry comes first and the fuse.verolin entry after it, so the later line is the one
  // on top and decides.
  EXPECT_EQ(mount_point_occupant(mounts, "/mnt/stack"), MountPointOccupant::Ours);
  EXPECT_EQ(mount_point_occupant(mounts, "/mnt/none"), MountPointOccupant::None);
  EXPECT_EQ(mount_fsname("Cloud"), "Quorvalent-Cloud");
}

TEST(MountPoint, ListsTheMachinesMountsWithSizes) {
  Result<std::vector<DrivePartition>> partitions = list_drive_partitions();
  ASSERT_TRUE(partitions);
  // Relies on the machine having "/" in its list with size information available.
  auto root = std::find_if(partitions->begin(), partitions->end(),
                           [](const DrivePartition& p) { return p.mount_point == "/"; });
  ASSERT_NE(root, partitions->end());
  EXPECT_TRUE(root->info_available);
  EXPECT_GT(root->total_bytes, 0u);
  EXPECT_FALSE(root->file_system_name.empty());
}

TEST(MountPoint, BusyMountIsRetriedThreeTimesWithGrowingPauses) {
  using std::chrono::milliseconds;
  struct Case {
    std::vector<int> results;  // what each attempt returns, in order
    int expected;
    std::size_t attempts;
    std::vector<milliseconds> pauses;
  };
  const std::vector<Case> cases = {
      {{0}, 0, 1, {}},
      {{EPERM}, EPERM, 1, {}},
      {{EBUSY, 0}, 0, 2, {milliseconds(200)}},
      // Once busy, the retries go on whatever the next attempts return.
      {{EBUSY, EIO, 0}, 0, 3, {milliseconds(200), milliseconds(500)}},
      {{EBUSY, EBUSY, EBUSY, EBUSY, 0}, EBUSY, 4,
       {milliseconds(200), milliseconds(500), milliseconds(1000)}},
  };
  for (const Case& c : cases) {
    std::size_t attempts = 0;
    int cleanups = 0;
    std::vector<milliseconds> pauses;
    // The pauses are recorded, not slept, so the test takes no real time. An attempt beyond the
    // listed results would throw from at(). In the last case four EBUSY results use up the three
    // pauses, and the 0 after them is never reached.
    const int rc = mount_with_retries(
        "/mnt/x", [&] { return c.results.at(attempts++); }, [&] { ++cleanups; },
        [&](milliseconds d) { pauses.push_back(d); });
    EXPECT_EQ(rc, c.expected) << c.results.size();
    EXPECT_EQ(attempts, c.attempts) << c.results.size();
    EXPECT_EQ(pauses, c.pauses) << c.results.size();
    // The cleanup runs once when there is any retry, not once per retry, and not at all when the
    // first attempt decides.
    EXPECT_EQ(cleanups, c.attempts > 1 ? 1 : 0) << c.results.size();
  }
}

}  // namespace
}  // namespace qv
