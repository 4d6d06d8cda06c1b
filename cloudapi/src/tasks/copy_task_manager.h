// Copy tasks in memory and in their folder: the task record every running part shares, the
// manager that orders them, saves them and loads them at start-up, and the removals.
//
// Files are replaced atomically (a crash leaves the old or the new file); at start-up a task
// file that does not read is set aside as "<id>.json.bad" and the other tasks still load, and
// only files the index names for no loaded task are deleted: a file the index does not name
// is never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "tasks/copy_task_records.h"

namespace qv {

using TaskClock = std::function<TaskTime()>;

class CopyTask {
 public:
  explicit CopyTask(CopyTaskState state);

  // The fields fixed at creation.
  const SourceItem& src_item() const { return fixed_.src_item; }
  const std::string& dst_path() const { return fixed_.dst_path; }
  CopyTaskMode task_mode() const { return fixed_.task_mode; }
  const std::string& key() const { return key_; }

  // A consistent copy of every field.
  CopyTaskState state() const;
  CopyTaskStatus status() const;
  bool paused() const;
  CopyTaskCounters counters() const;
  // No cancelled upload and no recorded error.
  bool is_clean() const;

  // Completed also stamps end_time; every status stamps updated_at.
  void set_status(CopyTaskStatus status, TaskTime now);
  void set_paused(bool pause);
  void add_error(std::string message, TaskTime now);
  // Runs f on the mutable fields under the task's lock (no waiting inside f).
  template <class F>
  decltype(auto) update(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }
  // Back to the start: Pending, counters and errors cleared, the stack holding the source item.
  void reset_for_restart(TaskTime now);

  // The running worker; storing one drops the handle of the previous.
  void set_worker(TaskHandle<void> worker);
  // Aborts the worker (it stops at its next wait) and waits up to the time for its end.
  boost::asio::awaitable<void> stop_worker(std::chrono::milliseconds wait);
  void abort_worker();
  // Watch mode: storing a watcher drops, and so stops, the previous one.
  void set_watcher(std::shared_ptr<void> watcher);
  void stop_watcher();
  bool watching() const;

 private:
  const CopyTaskState fixed_;
  const std::string key_;
  mutable std::mutex mutex_;
  CopyTaskState state_;
  mutable std::mutex run_mutex_;
  std::shared_ptr<TaskHandle<void>> worker_;
  std::shared_ptr<void> watcher_;
};
using CopyTaskHandle = std::shared_ptr<CopyTask>;

// A new task record: Pending, recursively, the stack holding the source item.
CopyTaskState new_copy_task_state(CopyTaskMode mode, SourceItem item, std::string dst_path, bool ignore_exists,
                                  std::optional<ConflictPolicy> policy, std::optional<std::string> root_name_override,
                                  std::uint64_t delay_secs, TaskTime now);

bool copy_task_unfinished(CopyTaskStatus status);

class CopyTaskManager {
 public:
  // publish gets the number of unfinished tasks whenever it changes by a creation or removal;
  // by default it goes to the task-event channel.
  explicit CopyTaskManager(std::filesystem::path dir, TaskClock clock = {},
                           std::function<void(std::uint64_t)> publish = {});

  const std::filesystem::path dir;

  TaskTime now() const { return clock_(); }
  void publish_count() const;

  CopyTaskHandle get(const std::string& key) const;
  // The tasks in order.
  std::vector<CopyTaskHandle> list() const;
  std::vector<std::string> keys() const;
  // Replaces a task of the same key in its place, else appends.
  void insert(CopyTaskHandle task);
  CopyTaskHandle take(const std::string& key);
  // Takes the task out and appends it again.
  void move_to_end(const std::string& key);
  std::uint64_t count_unfinished() const;

  // The stored file id of the key, made and stored when there is none.
  std::string file_id(const std::string& key);
  void set_file_id(const std::string& key, std::string id);
  std::optional<std::string> take_file_id(const std::string& key);
  std::filesystem::path task_file(const std::string& id) const { return dir / (id + ".json"); }
  std::filesystem::path index_file() const { return dir / "task_manager_config.json"; }

  // [key, id] for each task in order that has a file id.
  TaskIndex index() const;
  void replace_file_ids(std::vector<std::pair<std::string, std::string>> ids);
  // Drops the file ids whose key has no task and gives them.
  std::vector<std::string> take_orphan_file_ids();

  // Held over each save and each removal of task files and the index, from the look at the
  // task to the last write: a save that began before a removal cannot bring its file back.
  std::mutex& files_mutex() const { return files_mutex_; }

 private:
  mutable std::mutex files_mutex_;
  TaskClock clock_;
  std::function<void(std::uint64_t)> publish_;
  mutable std::mutex mutex_;
  std::vector<CopyTaskHandle> tasks_;
  std::vector<std::pair<std::string, std::string>> file_ids_;
};

// The process's manager, on the data directory's "copy_tasks" folder; made on first use.
CopyTaskManager& COPY_TASK_MANAGER();

// Writes the task's file, creating the folder, then the index. A key without task writes
// nothing.
Result<void> save_copy_task_state(CopyTaskManager& m, const std::string& key);
// Only the task's file (the folder must exist).
Result<void> save_copy_task_file(CopyTaskManager& m, const std::string& key);
Result<void> save_task_manager_config(CopyTaskManager& m);

// Start-up load. Fails only when the folder or the index cannot be read or the index cannot
// be rewritten; a task file that does not read is logged and set aside.
Result<void> load_copy_tasks(CopyTaskManager& m);

// Takes the task out, deletes its file and rewrites the index; false when the key is absent.
// The caller stops the task's work first.
bool remove_copy_task_record(CopyTaskManager& m, const std::string& key);
// The Completed tasks and their files; nothing is written when there is none.
void remove_completed_copy_tasks(CopyTaskManager& m);

}  // namespace qv
