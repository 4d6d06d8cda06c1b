/*
 * Passes requests of the entry model and the file-system layer to the upload queue through one
 * process-wide set of hooks. Each call copies its hook out of the guarded cell and runs it
 * afterwards, so no lock is held while a hook runs or suspends. Without a hook, most calls do
 * nothing, while queue_upload_task reports an error.
 */
#include "transfers/transfers.h"

#include "api/api.h"
#include "core/sync.h"
#include "entry/local_tmp_file.h"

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

boost::asio::awaitable<void> remove_upload_tasks_of_entry(EntryKey key) {
  auto hook = hooks_cell().read([](const TransferHooks& h) { return h.remove_upload_tasks_of_entry; });
  if (hook) {
    co_await hook(std::move(key));
  } else {
    // The fallback knows only the id, so it cannot tell apart accounts that share one.
    co_await remove_upload_tasks_for_path(key.id);
  }
}

void update_upload_info_of_entry(const EntryKey& key, const std::string& shadow_id) {
  auto hook = hooks_cell().read([](const TransferHooks& h) { return h.update_upload_info_of_entry; });
  if (hook) {
    // The hook gets no shadow id; only the fallback below passes it on.
    hook(key);
  } else {
    update_upload_info_by_key(key.id, shadow_id);
  }
}

boost::asio::awaitable<Result<void>> queue_upload_task(Requester requester, EntryHandle entry, bool no_delay) {
  // Writes went to such a provider directly (no temporary file was made for them), so the
  // content is in place already. A decrypted entry's content is its stored file's, which is
  // written in place only where that file's account allows it.
  EntryHandle held = entry;
  if (auto link = entry_source_ref(*entry); link && link->underlying) held = link->underlying;
  const auto local = entry_local_entry(*held);
  // Nothing is queued only when all three hold: no local file, no content in memory, and a
  // provider that writes directly. Both content checks look at the underlying entry for a link,
  // since that is where written data is held.
  if (!(local && local->local) && !held->inline_content && entry_api(*held)->support_direct_write())
    co_return Result<void>{};
  auto hook = hooks_cell().read([](const TransferHooks& h) { return h.add_upload_task; });
  if (!hook) {
    provider_log(LogLevel::Error, "add_upload_task error: transfer queue is not available in this build");
    co_return fail(ErrorKind::Unsupported, "transfer queue is not available in this build");
  }
  // The hook gets the entry as it was passed in, not the underlying one, and its failure goes back
  // to the caller.
  co_return co_await hook(std::move(requester), std::move(entry), no_delay);
}

boost::asio::awaitable<void> queue_path_deleted(std::string path) {
  auto hook = hooks_cell().read([](const TransferHooks& h) { return h.on_deleted; });
  if (hook) co_await hook(std::move(path));
}

void queue_path_renamed(const std::string& from, const std::string& to) {
  auto hook = hooks_cell().read([](const TransferHooks& h) { return h.on_renamed; });
  if (hook) hook(from, to);
}

}  // namespace qv
