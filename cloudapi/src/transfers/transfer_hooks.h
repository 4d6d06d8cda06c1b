// What the transfer code needs of the layers above it (the file-system layer, copy tasks,
// backups, remote uploads). Each layer installs its functions; a missing one fails with
// "... is not available in this build" where a result is needed, and is skipped where the
// step only reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api.h"
#include "entry/entry.h"
#include "fs/fs.h"
#include "store/transfer_tasks_db.h"

namespace qv {

class UploadTask;

struct CopyUploadOutcome {
  std::string copy_task_id;
  std::string key;
  std::uint64_t total_size = 0;
  std::uint8_t outcome = 0;  // 0 Finish, 1 Skipped, 2 Cancel
  std::uint64_t remaining = 0;
  bool operator==(const CopyUploadOutcome&) const = default;
};

struct TransferFsHooks {
  // The entry at an absolute path of the virtual file system.
  std::function<ApiTask<EntryHandle>(std::string path)> find_by_path;
  // The file-system layer's completion step of an upload entry (completed or cancelled).
  std::function<boost::asio::awaitable<void>(EntryHandle entry, bool completed)> reparent_upload_entry;
  // Resolves or creates the destination of a copy and builds its upload entry.
  std::function<ApiTask<EntryHandle>(Requester requester, UploadTaskRecord record,
                                     std::shared_ptr<UploadTask> task)>
      prepare_upload_destination;
  // A change notice (added or changed) for an uploaded path.
  std::function<void(std::string path, bool requested_by_this_process)> emit_fs_change;
  // Makes a restored upload entry visible in its folder's listing under the path.
  std::function<void(std::string folder, std::string path, EntryHandle entry)> show_restored_entry;
  // True when a file in the temporary-file folder is still used by the layer (an open handle,
  // a copy spool); the junk clean keeps such files.
  std::function<bool(const std::string& path)> temp_file_in_use;
};
void set_transfer_fs_hooks(TransferFsHooks hooks);
TransferFsHooks transfer_fs_hooks();

struct TransferServiceHooks {
  std::function<void(std::string upload_id, std::int32_t status, std::string message)> dispatch_remote_upload_event;
  std::function<void(std::vector<CopyUploadOutcome> outcomes)> record_copy_upload_outcomes;
  std::function<void(std::string key, std::string first, std::string second, std::uint64_t size,
                     std::uint8_t outcome)>
      remove_empty_parent_dirs;
  // Removes an incoming remote upload from the remote-upload table.
  std::function<void(const std::string& key)> remove_remote_upload_task;
  // True when the path lies in no account folder and never will: the account registry has read
  // every saved account and none of them, loaded or not, has the path's folder. False whenever
  // that cannot be known (accounts not read yet, a file or record that cannot be read); none
  // installed counts as false.
  std::function<bool(const std::string& path)> account_folder_gone;
};
void set_transfer_service_hooks(TransferServiceHooks hooks);
TransferServiceHooks transfer_service_hooks();

// The installed lookup, else NotFound "find_by_path is not available in this build".
ApiTask<EntryHandle> transfer_find_by_path(std::string path);
// The installed completion step, else the entry model's upload completion on the process's
// file-system object (the path's registration is dropped first).
boost::asio::awaitable<void> transfer_reparent_upload_entry(EntryHandle entry, bool completed);

}  // namespace qv
