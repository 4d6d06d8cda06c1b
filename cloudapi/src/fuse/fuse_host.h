// Mounted volumes: one FUSE session per mount point with its loop threads, the process-wide
// registry of running volumes, mounting (checks, stale-mount cleanup) and unmounting in a
// bounded time, whoever still uses the mount.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "fuse/change_queue.h"
#include "fuse/mount_fs.h"

namespace qv {

class FuseVolume;

// Builds the file-system view a new volume works on; installed by the file-system layer.
using MountFsFactory = std::function<std::shared_ptr<MountFs>()>;
void set_mount_fs_factory(MountFsFactory factory);

// Running volumes by normalised mount point. Every user holds the lock for one map operation.
class FuseHostRegistry {
 public:
  // The volume that was registered under the key, replaced by this one.
  std::shared_ptr<FuseVolume> insert(const std::string& mount_point, std::shared_ptr<FuseVolume> v);
  std::shared_ptr<FuseVolume> remove(const std::string& mount_point);
  // Removes the key only while it still holds this volume.
  bool remove_if(const std::string& mount_point, const FuseVolume* volume);
  std::shared_ptr<FuseVolume> find(const std::string& mount_point) const;
  std::vector<std::string> mount_points() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FuseVolume>> hosts_;
};
FuseHostRegistry& FUSE_HOST_REGISTRY();

// Mounts one configured mount point through the installed file-system view.
Result<std::shared_ptr<MountHost>> mount_fuse_volume(const MountOptions& options);
// The same with a given view (tests mount their own).
Result<std::shared_ptr<MountHost>> mount_fuse_volume(const MountOptions& options,
                                                     std::shared_ptr<MountFs> fs);
// Takes the volume of the mount point down (a warning when none is registered).
void fuse_unmount(const std::string& mount_point);
// Takes every registered volume down.
void fuse_unmount_all();
// For a process about to end at once: takes every mount it still serves out of the mount
// table, without waiting for anything it owes (the end of the process ends the connections).
void fuse_detach_all_now();
// Queues a change for every volume whose source folder holds it.
void queue_mount_change(const FileChange& change);

}  // namespace qv
