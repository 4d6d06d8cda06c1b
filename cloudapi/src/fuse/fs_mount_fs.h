// The mount's file-system view over the process-wide file-system layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "fs/fs.h"
#include "fuse/change_queue.h"
#include "fuse/mount_fs.h"
#include "store/dir_cache.h"

namespace qv {

class FilePropertiesManager;

std::shared_ptr<MountFs> make_fs_layer_mount_fs(VirtualFs& fs);
// The same over the given property store, with the clock of the times it stores (whole
// seconds since 1970).
std::shared_ptr<MountFs> make_fs_layer_mount_fs(VirtualFs& fs, FilePropertiesManager& properties,
                                                std::function<std::int64_t()> now_secs);

// The volume queues' form of a change the layer announces.
FileChange mount_change_of(const FsChangeEvent& event);

}  // namespace qv
