// What is done to copy tasks that exist: the supervisor's pass, pausing and resuming with the
// task's uploads, and counting the uploads the transfer queue hands back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tasks/copy_task_manager.h"
#include "transfers/transfer_hooks.h"
#include "transfers/upload_task.h"

namespace qv {

// The uploads queued for the copy task of the key, in registry order, whatever their status.
std::vector<UploadTaskHandle> copy_task_uploads(const TransferManager& uploads, const std::string& key);

// Sets the flag and pauses (status remembered) or resumes every upload of the task; nothing is
// done when the flag already has that value. uploads may be null when no queue exists yet.
void set_copy_task_paused(CopyTask& task, bool pause, TransferManager* uploads);
// The number of tasks whose flag changed; keys without task are skipped.
std::uint64_t set_copy_tasks_paused(CopyTaskManager& m, const std::vector<std::string>& keys, bool pause,
                                    TransferManager* uploads);
std::uint64_t set_all_copy_tasks_paused(CopyTaskManager& m, bool pause, TransferManager* uploads);

// Stops the task's watch mode and worker (at its next wait) and the work of its uploads
// (workers stopped, temporary files deleted) in a job of the transfer queue's own; returns
// without waiting for either.
void cancel_copy_task_uploads(CopyTask& task, const TransferManagerHandle& uploads);
// Takes the task out, stops its uploads, deletes its file; false when the key is absent.
bool remove_copy_task(CopyTaskManager& m, const std::string& key, const TransferManagerHandle& uploads);
// Both announce the new count: by keys only when some task went, all of them always.
std::uint64_t remove_copy_tasks_by_keys(CopyTaskManager& m, const std::vector<std::string>& keys,
                                        const TransferManagerHandle& uploads);
std::uint64_t remove_all_copy_tasks(CopyTaskManager& m, const TransferManagerHandle& uploads);
// NotFound "Task not found" when the two paths name no task; the supervisor removes it later.
Result<void> cancel_copy_task(CopyTaskManager& m, std::string_view source_path, std::string_view dest_path,
                              const TransferManagerHandle& uploads);
Result<void> pause_copy_task(CopyTaskManager& m, std::string_view source_path, std::string_view dest_path,
                             bool pause, TransferManager* uploads);

// One pass of the supervisor: the first Pending folder task starts scanning when no unpaused
// task scans, Completed tasks move to the end. Gives the keys of the Cancelled tasks, which
// the caller removes.
std::vector<std::string> copy_task_supervisor_pass(CopyTaskManager& m);

// Counts each handed-back upload into its task and gives the tasks that are now complete:
// Scanned, clean, and the upload was the task's last outstanding one.
std::vector<CopyTaskHandle> count_finished_copy_uploads(CopyTaskManager& m,
                                                        const std::vector<CopyUploadOutcome>& outcomes);

}  // namespace qv
