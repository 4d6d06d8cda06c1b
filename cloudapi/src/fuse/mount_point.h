// Mount points on Linux: the normalised form of a configured mount point, what
// /proc/self/mountinfo says already sits on it, the cleanup of a stale mount this service left
// behind, and the machine's mounts as partitions.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv {

// The subtype of our mounts: they show as "fuse.verolin" in mountinfo and df.
inline constexpr std::string_view kMountSubtype = "verolin";
inline constexpr std::string_view kMountFsType = "fuse.verolin";

// "Quorvalent-<name>": the source (fsname) of a volume, shown as the device in mountinfo.
std::string mount_fsname(std::string_view name);

// An absolute directory without trailing "/" (except "/" itself); the registry key. A drive
// letter or a relative path is refused with InvalidInput.
Result<std::string> normalize_mount_point(std::string_view mount_point);

// One line of /proc/self/mountinfo (octal escapes resolved).
struct MountInfoEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
  bool operator==(const MountInfoEntry&) const = default;
};
std::vector<MountInfoEntry> parse_mountinfo(std::string_view text);
// The current table of this process's mount namespace (empty when unreadable).
std::vector<MountInfoEntry> read_mountinfo();

enum class MountPointOccupant : std::uint8_t {
  None,
  // A mount of ours (our fs type) on the directory.
  Ours,
  // Some other file system mounted on the directory.
  Foreign,
};
// What the topmost mount on the directory is.
MountPointOccupant mount_point_occupant(const std::vector<MountInfoEntry>& mounts,
                                        std::string_view mount_point);

// True when the file system on the directory answers statfs with ENOTCONN: a FUSE mount whose
// server is gone. statfs always reaches the server (a stat may be answered from cached
// attributes), and a live server of ours never gives that answer.
bool mount_point_disconnected(const std::filesystem::path& mount_point);

// Detaches a stale mount of ours from the directory (lazy unmount, then fusermount3 -uz when
// that is refused) and gives the kernel 300 ms.
Result<void> cleanup_stale_mount(const std::string& mount_point);

// Makes the directory ready for a mount of this process: a mount whose server is gone is
// detached; a live mount of another instance, or any other file system, is left alone and the
// mount refused with a text that names the directory.
Result<void> claim_mount_point(const std::string& mount_point);

// Pauses before the further attempts of a mount the kernel refused as busy.
inline constexpr std::array<std::chrono::milliseconds, 3> kMountRetryDelays = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

// Runs `attempt` (0 or an errno). When it fails with EBUSY: `before_retries` once, then up to
// three further attempts after the pauses above, each made whatever the previous one returned.
// The result of the last attempt.
int mount_with_retries(std::string_view mount_point, const std::function<int()>& attempt,
                       const std::function<void()>& before_retries,
                       const std::function<void(std::chrono::milliseconds)>& pause);

// Sets the kernel's read-ahead of the file system mounted on the directory, so sequential
// reads arrive as requests of that size rather than of the 128 KiB default.
Result<void> set_mount_read_ahead(const std::string& mount_point, std::size_t bytes);

// One mounted file system of the machine.
struct DrivePartition {
  // The mount's source ("Quorvalent-<name>" for ours).
  std::string volume_name;
  std::string file_system_name;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::string mount_point;
  // statvfs answered.
  bool info_available = false;
};
// Every mount of the mount table in its order, with statvfs sizes.
Result<std::vector<DrivePartition>> list_drive_partitions();

}  // namespace qv
