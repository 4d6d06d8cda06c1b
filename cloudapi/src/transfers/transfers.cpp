#include "transfers/transfers.h"

#include "core/sync.h"

namespace qv {

namespace {
Guarded<TransferHooks>& hooks_cell() {
  static Guarded<TransferHooks> cell;
  return cell;
}
}  // namespace

void set_transfer_hooks(TransferHooks hooks) { hooks_cell().set(std::move(hooks)); }

boost::asio::awaitable<void> remove_upload_tasks_for_path(std::string task_key) {
  auto hook = hooks_cell().read([](const TransferHooks& h) { return h.remove_upload_tasks_for_path; });
  if (hook) co_await hook(std::move(task_key));
}

void update_upload_info_by_key(const std::string& task_key, const std::string& shadow_id) {
  auto hook = hooks_cell().read([](const TransferHooks& h) { return h.update_upload_info_by_key; });
  if (hook) hook(task_key, shadow_id);
}

}  // namespace qv
