// What the entry model and the file-system layer ask of the transfer queue. The queue installs
// its hooks; without a queue no upload task exists, so there is nothing to cancel or rewrite,
// and a closed file cannot be queued (logged and failed as not available).
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "entry/entry.h"
#include "fs/fs.h"

namespace qv {

struct TransferHooks {
  // Aborts every queued upload task registered under the key (an entry id), waits for its
  // worker and deletes its row.
  std::function<boost::asio::awaitable<void>(std::string task_key)> remove_upload_tasks_for_path;
  // Rewrites the stored upload-task row of the key with the entry's new upload state.
  std::function<void(const std::string& task_key, const std::string& shadow_id)> update_upload_info_by_key;
  // The same two by the entry's account and id: ids such as "0" repeat between accounts.
  std::function<boost::asio::awaitable<void>(EntryKey key)> remove_upload_tasks_of_entry;
  std::function<void(const EntryKey& key)> update_upload_info_of_entry;
  // Queues the upload of a written entry when its handle is closed (no_delay: start at once);
  // fails when no task could be stored.
  std::function<boost::asio::awaitable<Result<void>>(Requester requester, EntryHandle entry, bool no_delay)>
      add_upload_task;
  // Cancels the upload tasks of a deleted path and of everything below it.
  std::function<boost::asio::awaitable<void>(std::string path)> on_deleted;
  // Points the tasks at or under a renamed path at the new path.
  std::function<void(const std::string& from, const std::string& to)> on_renamed;
};

void set_transfer_hooks(TransferHooks hooks);

boost::asio::awaitable<void> remove_upload_tasks_for_path(std::string task_key);
void update_upload_info_by_key(const std::string& task_key, const std::string& shadow_id);
// Through the key-based hooks; without them, the id-based ones with the key's id.
boost::asio::awaitable<void> remove_upload_tasks_of_entry(EntryKey key);
void update_upload_info_of_entry(const EntryKey& key, const std::string& shadow_id);
// Hands a closed, written entry to the queue and gives the queue's failure; without a queue,
// logs ERROR "transfer queue is not available in this build" and fails with it. An entry that
// its provider wrote in place (a local folder) has nothing to upload: nothing is queued.
boost::asio::awaitable<Result<void>> queue_upload_task(Requester requester, EntryHandle entry, bool no_delay);
// Tells the queue that a path was deleted (nothing without a queue: no task exists).
boost::asio::awaitable<void> queue_path_deleted(std::string path);
void queue_path_renamed(const std::string& from, const std::string& to);

}  // namespace qv
