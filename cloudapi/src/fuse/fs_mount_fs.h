// The mount's file-system view over the process-wide file-system layer.
#pragma once

#include <memory>

#include "fs/fs.h"
#include "fuse/change_queue.h"
#include "fuse/mount_fs.h"
#include "store/dir_cache.h"

namespace qv {

std::shared_ptr<MountFs> make_fs_layer_mount_fs(VirtualFs& fs);

// The volume queues' form of a change the layer announces.
FileChange mount_change_of(const FsChangeEvent& event);

}  // namespace qv
