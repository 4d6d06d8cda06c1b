// What the entry model asks of the transfer queue. The queue installs its hooks; without a
// queue no upload task exists, so there is nothing to cancel or rewrite.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace qv {

struct TransferHooks {
  // Aborts every queued upload task registered under the key (an entry id), waits for its
  // worker and deletes its row.
  std::function<boost::asio::awaitable<void>(std::string task_key)> remove_upload_tasks_for_path;
  // Rewrites the stored upload-task row of the key with the entry's new upload state.
  std::function<void(const std::string& task_key, const std::string& shadow_id)> update_upload_info_by_key;
};

void set_transfer_hooks(TransferHooks hooks);

boost::asio::awaitable<void> remove_upload_tasks_for_path(std::string task_key);
void update_upload_info_by_key(const std::string& task_key, const std::string& shadow_id);

}  // namespace qv
