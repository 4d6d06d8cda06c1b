// What the transfer code asks of this layer, installed once at start. The file-system object
// is looked up at each call: before it exists the lookups fail with a clear text.
#include <fmt/format.h>

#include "fs/fs_ops.h"
#include "fs/upload_dest.h"
#include "transfers/transfer_hooks.h"

namespace qv {

void install_fs_transfer_hooks() {
  auto hooks = transfer_fs_hooks();
  hooks.find_by_path = [](std::string path) -> ApiTask<EntryHandle> {
    VirtualFs* fs = process_vfs();
    if (!fs) co_return fail(ErrorKind::NotFound, fmt::format("find_by_path {}: the file system is not ready", path));
    co_return co_await find_by_path(*fs, path, false, false);
  };
  hooks.emit_fs_change = [](std::string path, bool requested_by_this_process) {
    if (VirtualFs* fs = process_vfs())
      publish_fs_change(*fs, {FsChangeEvent{FsChangeEvent::Kind::Created, std::move(path), {}, false}},
                        requested_by_this_process);
  };
  set_transfer_fs_hooks(std::move(hooks));
  install_upload_destination_hook();
}

}  // namespace qv
