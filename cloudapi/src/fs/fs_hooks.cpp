// What the transfer code asks of this layer, installed once at start. The file-system object
// is looked up at each call: before it exists the lookups fail with a clear text.
#include <boost/asio/system_executor.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "fs/fs_ops.h"
#include "fs/upload_dest.h"
#include "registry/registry.h"
#include "transfers/transfer_hooks.h"

namespace qv {

void install_fs_transfer_hooks() {
  auto hooks = transfer_fs_hooks();
  hooks.find_by_path = [](std::string path) -> ApiTask<EntryHandle> {
    VirtualFs* fs = process_vfs();
    if (!fs) co_return fail(ErrorKind::NotFound, fmt::format("find_by_path {}: the file system is not ready", path));
    co_return co_await find_by_path(*fs, path, false, false);
  };
  // Called from the dispatcher's pass, outside a coroutine: the delivery runs on the runtime
  // of the calling thread.
  hooks.emit_fs_change = [](std::string path, bool requested_by_this_process) {
    VirtualFs* fs = process_vfs();
    if (!fs) return;
    Runtime* runtime = Runtime::current();
    const boost::asio::any_io_executor executor =
        runtime ? boost::asio::any_io_executor(runtime->get_executor())
                : boost::asio::any_io_executor(boost::asio::system_executor());
    publish_fs_change(*fs, FsChangeEvent{FsChangeEvent::Kind::Created, std::move(path), {}, false},
                      requested_by_this_process, executor);
  };
  // The layer's end of an upload: the entry leaves local_entries, and listings follow the
  // provider from then on.
  hooks.reparent_upload_entry = [](EntryHandle entry, bool completed) -> boost::asio::awaitable<void> {
    static VirtualFs detached;
    VirtualFs* fs = process_vfs();
    co_await complete_upload_entry(fs ? *fs : detached, std::move(entry), completed);
  };
  set_transfer_fs_hooks(std::move(hooks));
  install_upload_destination_hook();
  // A stored upload whose destination cannot be found ends only once its account is gone for
  // good; until then it retries.
  auto service = transfer_service_hooks();
  service.account_folder_gone = [](const std::string& path) { return CLOUD_APIS().account_folder_gone(path); };
  set_transfer_service_hooks(std::move(service));
}

}  // namespace qv
