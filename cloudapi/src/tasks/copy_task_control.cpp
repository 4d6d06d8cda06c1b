/*
 * Acts on existing copy tasks and keeps their queued uploads in step with them. An upload belongs
 * to a copy task when its stored origin is a user operator carrying the task's key, and pausing
 * finds its uploads that way. Pausing, cancelling and removing change the task or its record first
 * and then reach into the upload queue. In the other direction, finished uploads come back as
 * outcomes that are added to the task's counters. The supervisor pass picks the next folder to
 * scan and reports cancelled keys, leaving their removal to its caller.
 */
#include "tasks/copy_task_control.h"

#include <limits>

#include "store/transfer_tasks_db.h"
#include "transfers/upload_queue.h"

namespace qv {

std::vector<UploadTaskHandle> copy_task_uploads(const TransferManager& uploads, const std::string& key) {
  std::vector<UploadTaskHandle> out;
  for (auto& [k, t] : snapshot_upload_tasks(uploads)) {
    // An upload without an origin, or one queued by a backup, never matches, even if its text
    // equals the key.
    const bool ours = t->stored.read([&](const UploadTask::Stored& s) {
      return s.record.origin && operator_kind(*s.record.origin) == OperatorKind::User &&
             operator_first(*s.record.origin) == key;
    });
    if (ours) out.push_back(t);
  }
  return out;
}

void set_copy_task_paused(CopyTask& task, bool pause, TransferManager* uploads) {
  if (task.paused() == pause) return;
  // The flag goes first: uploads the worker queues from now on start paused.
  task.set_paused(pause);
  if (uploads == nullptr) return;
  for (const UploadTaskHandle& u : copy_task_uploads(*uploads, task.key())) {
    if (pause) {
      pause_upload_task(u);
    } else {
      resume_upload_task(u);
    }
  }
}

std::uint64_t set_copy_tasks_paused(CopyTaskManager& m, const std::vector<std::string>& keys, bool pause,
                                    TransferManager* uploads) {
  std::uint64_t changed = 0;
  for (const std::string& key : keys) {
    CopyTaskHandle t = m.get(key);
    // A key listed twice is counted once: the second time the flag already has the wanted value.
    if (!t || t->paused() == pause) continue;
    set_copy_task_paused(*t, pause, uploads);
    ++changed;
  }
  return changed;
}

std::uint64_t set_all_copy_tasks_paused(CopyTaskManager& m, bool pause, TransferManager* uploads) {
  std::uint64_t changed = 0;
  for (const CopyTaskHandle& t : m.list()) {
    if (t->paused() == pause) continue;
    set_copy_task_paused(*t, pause, uploads);
    ++changed;
  }
  return changed;
}

void cancel_copy_task_uploads(CopyTask& task, const TransferManagerHandle& uploads) {
  // The watcher and the worker are told to stop before the queued uploads are cancelled, as both
  // belong to the task's running side. Neither is waited for.
  task.stop_watcher();
  task.abort_worker();
  if (uploads) cancel_upload_tasks_of_copy_task(uploads, task.key());
}

bool remove_copy_task(CopyTaskManager& m, const std::string& key, const TransferManagerHandle& uploads) {
  CopyTaskHandle t = m.get(key);
  // The handle is fetched first because removing the record takes the task out of the manager, and
  // its worker and uploads must still be reached afterwards. Of two concurrent removals, the one
  // that took the record goes on to cancel.
  if (!t || !remove_copy_task_record(m, key)) return false;
  cancel_copy_task_uploads(*t, uploads);
  return true;
}

std::uint64_t remove_copy_tasks_by_keys(CopyTaskManager& m, const std::vector<std::string>& keys,
                                        const TransferManagerHandle& uploads) {
  std::uint64_t removed = 0;
  for (const std::string& key : keys) removed += remove_copy_task(m, key, uploads) ? 1 : 0;
  if (removed > 0) m.publish_count();
  return removed;
}

std::uint64_t remove_all_copy_tasks(CopyTaskManager& m, const TransferManagerHandle& uploads) {
  const std::vector<std::string> keys = m.keys();
  for (const std::string& key : keys) remove_copy_task(m, key, uploads);
  m.publish_count();
  return keys.size();
}

Result<void> cancel_copy_task(CopyTaskManager& m, std::string_view source_path, std::string_view dest_path,
                              const TransferManagerHandle& uploads) {
  CopyTaskHandle t = m.get(copy_task_label(source_path, dest_path));
  if (!t) return fail(ErrorKind::NotFound, "Task not found");
  // The task stays in the manager with this status until a supervisor pass returns its key.
  t->set_status(CopyTaskStatus::Cancelled, m.now());
  cancel_copy_task_uploads(*t, uploads);
  return {};
}

Result<void> pause_copy_task(CopyTaskManager& m, std::string_view source_path, std::string_view dest_path,
                             bool pause, TransferManager* uploads) {
  CopyTaskHandle t = m.get(copy_task_label(source_path, dest_path));
  if (!t) return fail(ErrorKind::NotFound, "Task not found");
  set_copy_task_paused(*t, pause, uploads);
  return {};
}

std::vector<std::string> copy_task_supervisor_pass(CopyTaskManager& m) {
  CopyTaskHandle candidate;
  bool scanning = false;
  std::vector<std::string> completed, cancelled;
  for (const CopyTaskHandle& t : m.list()) {
    const CopyTaskStatus s = t->status();
    // The first match in list order is kept, but the decision waits until the loop ends, since a
    // scanning task may stand further down the list. A paused scan does not hold back the next
    // folder.
    if (s == CopyTaskStatus::Pending && t->src_item().is_dir && !candidate) candidate = t;
    if (s == CopyTaskStatus::Scanning && !t->paused()) scanning = true;
    if (s == CopyTaskStatus::Completed) completed.push_back(t->key());
    if (s == CopyTaskStatus::Cancelled) cancelled.push_back(t->key());
  }
  if (!scanning && candidate) candidate->set_status(CopyTaskStatus::Scanning, m.now());
  // Moving in list order keeps the completed tasks in their relative order: C1, A, C2 becomes A,
  // C2, C1 and then A, C1, C2.
  for (const std::string& key : completed) m.move_to_end(key);
  return cancelled;
}

std::vector<CopyTaskHandle> count_finished_copy_uploads(CopyTaskManager& m,
                                                        const std::vector<CopyUploadOutcome>& outcomes) {
  std::vector<CopyTaskHandle> complete;
  for (const CopyUploadOutcome& o : outcomes) {
    CopyTaskHandle t = m.get(o.copy_task_id);
    if (!t) continue;
    const bool done = t->update([&](CopyTaskState& s) {
      CopyTaskCounters& c = s.counters;
      if (o.outcome == 2) {
        ++c.cancelled_files;
      } else {
        // Limiting the addend to the room left keeps the sum from wrapping round. The total then
        // caps it: 90 bytes done plus a 20-byte file against a total of 100 gives 100. A total of
        // 0 sets no cap.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - c.uploaded_bytes;
        c.uploaded_bytes += std::min(o.total_size, room);
        if (c.total_bytes != 0) c.uploaded_bytes = std::min(c.uploaded_bytes, c.total_bytes);
        ++(o.outcome == 1 ? c.skipped_files : c.uploaded_files);
      }
      // One cancelled file or recorded error keeps the task from being reported complete, even
      // when nothing remains. The status is not changed here; the caller gets the handle.
      return s.status == CopyTaskStatus::Scanned && o.remaining == 0 && c.cancelled_files == 0 && s.errors.empty();
    });
    if (done) complete.push_back(std::move(t));
  }
  return complete;
}

}  // namespace qv
