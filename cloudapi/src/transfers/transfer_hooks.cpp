/*
 * Keeps two process-wide sets of functions that other layers install, each in a guarded cell.
 * Setters replace a whole set and getters return a copy. The two calls at the end use an installed
 * function, or else fail or fall back to the entry model.
 */
#include "transfers/transfer_hooks.h"

#include "core/sync.h"
#include "entry/upload_complete.h"

namespace qv {

namespace {
Guarded<TransferFsHooks>& fs_cell() {
  static Guarded<TransferFsHooks> cell;
  return cell;
}
Guarded<TransferServiceHooks>& service_cell() {
  static Guarded<TransferServiceHooks> cell;
  return cell;
}
}  // namespace

void set_transfer_fs_hooks(TransferFsHooks hooks) { fs_cell().set(std::move(hooks)); }
TransferFsHooks transfer_fs_hooks() { return fs_cell().get(); }
void set_transfer_service_hooks(TransferServiceHooks hooks) { service_cell().set(std::move(hooks)); }
TransferServiceHooks transfer_service_hooks() { return service_cell().get(); }

ApiTask<EntryHandle> transfer_find_by_path(std::string path) {
  // Copied out so that the cell is not held across the await.
  auto find = fs_cell().read([](const TransferFsHooks& h) { return h.find_by_path; });
  if (!find) co_return fail(ErrorKind::NotFound, "find_by_path is not available in this build");
  co_return co_await find(std::move(path));
}

boost::asio::awaitable<void> transfer_reparent_upload_entry(EntryHandle entry, bool completed) {
  auto reparent = fs_cell().read([](const TransferFsHooks& h) { return h.reparent_upload_entry; });
  if (reparent) {
    co_await reparent(std::move(entry), completed);
    co_return;
  }
  VirtualFs* vfs = process_vfs();
  // Stands in when the process has no file system; static, so the reference outlives the suspended
  // call.
  static VirtualFs detached;
  if (!completed && vfs) vfs->local_entries->remove(entry_full_path(*entry));
  co_await on_upload_complete(vfs ? *vfs : detached, std::move(entry), completed);
}

}  // namespace qv
