// Putting uploads into the transfer manager, taking them out again (superseded, cancelled,
// deleted) and following renames and moves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "transfers/upload_task.h"

namespace qv {

// Fails when the task's row cannot be written (nothing is queued then). An entry with no content
// held here (a provider that writes in place) is logged and queues nothing.
boost::asio::awaitable<Result<void>> add_upload_task(Requester requester, TransferManagerHandle m,
                                                     EntryHandle entry, bool no_delay);
// Removes every task whose entry is the one of the key (account and id), aborts its worker and
// deletes its row (that task's own: a task queued meanwhile under its key keeps its row); the
// temporary file stays for the next task.
boost::asio::awaitable<void> remove_upload_tasks_of_entry(TransferManagerHandle m, EntryKey key);
// Stores the row, then inserts the task at the end (a task with the same key is replaced and
// its worker aborted). A row that cannot be written is logged and fails the queueing: the task
// is not inserted.
boost::asio::awaitable<Result<void>> insert_upload_task(TransferManagerHandle m, UploadTaskHandle task);
boost::asio::awaitable<Result<std::string>> add_copy_upload_task(
    TransferManagerHandle m, TransferOperator origin, std::string source_path, std::string dest_folder,
    std::optional<std::string> file_name, std::uint64_t size, std::uint64_t delay_secs, bool start_paused,
    bool skip_if_queued);
// One upload of a copy task; add_copy_upload_tasks queues many of them at once.
struct CopyUploadSpec {
  TransferOperator origin;
  std::string source_path;
  std::string dest_folder;
  std::optional<std::string> file_name;
  std::uint64_t size = 0;
  std::uint64_t delay_secs = 0;
  bool start_paused = false;
  bool skip_if_queued = false;
};
// The keys in the order of specs. The rows are written in one transaction before any of the
// tasks enters the map: when the call returns a key, its row is durable; when the rows cannot
// be written, every spec fails and nothing is queued.
boost::asio::awaitable<std::vector<Result<std::string>>> add_copy_upload_tasks(TransferManagerHandle m,
                                                                               std::vector<CopyUploadSpec> specs);
boost::asio::awaitable<void> abort_task_worker(UploadTaskHandle task);

// ---- cancelling ------------------------------------------------------------------------------

boost::asio::awaitable<void> cancel_upload_task(UploadTaskHandle task);
boost::asio::awaitable<void> finish_cancelled_upload(UploadTaskHandle task);
// Cancels, one after the other, every task whose key lies at or under the path.
boost::asio::awaitable<void> on_deleted(TransferManagerHandle m, std::string path);
void cancel_all_upload_tasks(TransferManagerHandle m);
// Starts one background job that cancels the tasks one after the other; does not wait for it.
void cancel_upload_tasks(std::vector<UploadTaskHandle> tasks);
void cancel_upload_tasks_by_keys(TransferManagerHandle m, std::vector<std::string> keys);
void cancel_upload_tasks_of_copy_task(TransferManagerHandle m, std::string copy_task_id);
std::vector<std::pair<std::string, UploadTaskHandle>> snapshot_upload_tasks(const TransferManager& m);

// ---- renames ---------------------------------------------------------------------------------

// Re-keys every task at or under from to the same place under to (rows included).
void on_renamed(TransferManager& m, const std::string& from, const std::string& to);
// Re-keys the entries registered under from in the file system's path table.
void rebase_path_keyed_map(LocalEntries& table, const std::string& from, const std::string& to);

// Installs the queue of the manager as the entry model's and file-system layer's transfer
// queue (transfers.h).
void install_transfer_queue(TransferManagerHandle m);

}  // namespace qv
