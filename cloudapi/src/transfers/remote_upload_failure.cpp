/*
 * Ties remote uploads to the task map through two hooks: one turns a failed upload's task fatal,
 * the other drops a removed task's session.
 */
#include "transfers/remote_upload_failure.h"

#include <memory>
#include <string>

#include "api/remote_rpc/remote_rpc_api.h"
#include "transfers/transfer_hooks.h"

namespace qv {

void install_remote_upload_failure(TransferManagerHandle m) {
  // Held weakly, so the process-wide hook does not keep the manager alive.
  std::weak_ptr<TransferManager> weak = m;
  set_remote_upload_failure_hook([weak](const std::string& task_key, std::string message) {
    auto manager = weak.lock();
    if (!manager) return;
    auto task = manager->tasks.read([&](const TaskMap& map) { return map.find(task_key); });
    if (task) set_upload_task_status(task, TransferStatus::fatal(std::move(message)));
  });
  // The queue drops the sessions of the remote uploads it removes.
  auto service = transfer_service_hooks();
  // Changed on a copy of the installed set, which keeps the other layers' hooks.
  service.remove_remote_upload_task = [](const std::string& key) { remove_remote_upload_task(key); };
  set_transfer_service_hooks(std::move(service));
}

}  // namespace qv
