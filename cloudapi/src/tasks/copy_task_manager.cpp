// The manager's lock is never held while a file is read or written: file work takes a copy of
// what it needs first, so a slow disk does not stall the request handlers that list tasks.
#include "tasks/copy_task_manager.h"

#include <algorithm>
#include <system_error>

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/logging.h"
#include "core/task_events.h"

namespace qv {

namespace {

constexpr std::string_view kLogTarget = "cloudapi::system_tasks";

// An id names a file directly inside the folder; anything else is never opened or deleted.
bool plain_file_id(const std::string& id) {
  // The id gets joined to the folder path, so "a/b" or ".." would lead out of it, and a NUL byte
  // would cut the name short at the system call.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

Result<bool> file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing file is a plain false without an error code; a failure means that the answer is
  // unknown, for instance for lack of access.
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) return fail(AppError::io(ec, path.string()));
  return exists;
}

Result<void> remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Removing a file that is already gone sets no error and so counts as success.
  std::filesystem::remove(path, ec);
  if (ec) return fail(AppError::io(ec, path.string()));
  return {};
}

// Writes the task's file under the key's id (made when missing); the caller holds the files mutex.
Result<void> write_task_file(CopyTaskManager& m, const std::string& key) {
  CopyTaskHandle task = m.get(key);
  // A task removed in the meantime is a success with nothing written, so a late save does not
  // bring its file back.
  if (!task) return {};
  const std::string id = m.file_id(key);
  // state() returns a copy made under the task's mutex, so the text is built and written without
  // holding that lock.
  auto text = write_copy_task_state(task->state());
  if (!text) return fail(std::move(text.error()));
  return write_file_atomic(m.task_file(id), *text);
}

// Renames a task file that does not read so that it is neither loaded again nor deleted.
void set_aside(const std::filesystem::path& path, const std::string& key, const std::string& why) {
  std::filesystem::path aside = path;
  // The suffix is appended to the whole name rather than replacing an extension, so the aside name
  // still shows the id.
  aside += ".bad";
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    QV_LOG_ERROR(kLogTarget, "Failed to load copy task {} from {}: {}; setting it aside failed: {}", key,
                 debug_quote(path.string()), why, ec.message());
  } else {
    QV_LOG_ERROR(kLogTarget, "Failed to load copy task {} from {}: {}; set aside as {}", key,
                 debug_quote(path.string()), why, debug_quote(aside.string()));
  }
}

}  // namespace

// ---- the task record -----------------------------------------------------------------------

CopyTask::CopyTask(CopyTaskState state)
    : fixed_(state), key_(copy_task_label(state.src_item.source_path, state.dst_path)), state_(std::move(state)) {}

CopyTaskState CopyTask::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

CopyTaskStatus CopyTask::status() const {
  std::lock_guard lock(mutex_);
  return state_.status;
}

bool CopyTask::paused() const {
  std::lock_guard lock(mutex_);
  return state_.pause;
}

CopyTaskCounters CopyTask::counters() const {
  std::lock_guard lock(mutex_);
  return state_.counters;
}

bool CopyTask::is_clean() const {
  std::lock_guard lock(mutex_);
  return state_.counters.cancelled_files == 0 && state_.errors.empty();
}

void CopyTask::set_status(CopyTaskStatus status, TaskTime now) {
  std::lock_guard lock(mutex_);
  // The end time belongs to completion; a cancelled task gets a new status and update time but no
  // end time.
  if (status == CopyTaskStatus::Completed) state_.end_time = now;
  state_.status = status;
  state_.updated_at = now;
}

void CopyTask::set_paused(bool pause) {
  std::lock_guard lock(mutex_);
  state_.pause = pause;
}

void CopyTask::add_error(std::string message, TaskTime now) {
  std::lock_guard lock(mutex_);
  // One entry is enough to make is_clean() false, and it stays so until a restart clears the list.
  state_.errors.push_back({now, std::move(message)});
}

void CopyTask::reset_for_restart(TaskTime now) {
  std::lock_guard lock(mutex_);
  state_.status = CopyTaskStatus::Pending;
  state_.updated_at = now;
  state_.counters = {};
  state_.errors.clear();
  // The scan starts over from the root item, as in a new task. The pause flag is left alone, so a
  // paused task restarts paused.
  state_.stack = {state_.src_item};
}

void CopyTask::set_worker(TaskHandle<void> worker) {
  auto next = std::make_shared<TaskHandle<void>>(std::move(worker));
  std::lock_guard lock(run_mutex_);
  worker_ = std::move(next);
}

void CopyTask::abort_worker() {
  // The worker and the watcher have a mutex of their own, apart from the one guarding the state.
  std::lock_guard lock(run_mutex_);
  if (worker_) worker_->abort();
}

boost::asio::awaitable<void> CopyTask::stop_worker(std::chrono::milliseconds wait) {
  std::shared_ptr<TaskHandle<void>> worker;
  {
    // The handle is copied and the lock released before the wait, because a suspended coroutine
    // must not keep a mutex locked. The shared pointer keeps this worker's handle alive even if
    // set_worker replaces it meanwhile.
    std::lock_guard lock(run_mutex_);
    worker = worker_;
  }
  if (!worker) co_return;
  // Waiting ends after the given time at the latest by intent, and its result is dropped, so
  // callers cannot conclude from the return that the worker has ended.
  worker->abort();
  (void)co_await worker->wait_finished(wait);
}

void CopyTask::set_watcher(std::shared_ptr<void> watcher) {
  // Declared before the lock so that it is destroyed after it: the old watcher's destructor then
  // runs with the mutex free and may itself call into the task.
  std::shared_ptr<void> old;
  std::lock_guard lock(run_mutex_);
  old = std::exchange(watcher_, std::move(watcher));
}

void CopyTask::stop_watcher() { set_watcher(nullptr); }

bool CopyTask::watching() const {
  std::lock_guard lock(run_mutex_);
  return watcher_ != nullptr;
}

CopyTaskState new_copy_task_state(CopyTaskMode mode, SourceItem item, std::string dst_path, bool ignore_exists,
                                  std::optional<ConflictPolicy> policy, std::optional<std::string> root_name_override,
                                  std::uint64_t delay_secs, TaskTime now) {
  CopyTaskState s;
  s.task_mode = mode;
  // The stack takes its copy of the item before the next line moves the item away; swapping the
  // two would leave an emptied root on the stack.
  s.stack = {item};
  s.src_item = std::move(item);
  s.dst_path = std::move(dst_path);
  s.ignore_exists = ignore_exists;
  s.conflict_policy = policy;
  s.recursively = true;
  s.root_name_override = std::move(root_name_override);
  s.delay_secs = delay_secs;
  s.status = CopyTaskStatus::Pending;
  s.created_at = now;
  s.start_time = now;
  return s;
}

bool copy_task_unfinished(CopyTaskStatus status) {
  // Failed or paused work still counts as unfinished; Completed and Cancelled are the two states
  // that do not.
  return status != CopyTaskStatus::Completed && status != CopyTaskStatus::Cancelled;
}

// ---- the manager ---------------------------------------------------------------------------

CopyTaskManager::CopyTaskManager(std::filesystem::path dir_in, TaskClock clock,
                                 std::function<void(std::uint64_t)> publish)
    : dir(std::move(dir_in)), clock_(std::move(clock)), publish_(std::move(publish)) {
  // An empty clock or publisher is replaced here, so the other methods call both without checking.
  // Construction reads no files; load_copy_tasks does that.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (!publish_) publish_ = [](std::uint64_t n) { TASK_EVENT_BROADCAST().send(CopyTaskCount{n}); };
}

// The count is finished and the manager's lock released before the publisher runs, so the
// publisher may call the manager.
void CopyTaskManager::publish_count() const { publish_(count_unfinished()); }

CopyTaskHandle CopyTaskManager::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : tasks_) {
    if (t->key() == key) return t;
  }
  return nullptr;
}

std::vector<CopyTaskHandle> CopyTaskManager::list() const {
  std::lock_guard lock(mutex_);
  // Callers get a copy of the handles and walk it without the lock. A task in it may have left the
  // manager by then, but its handle stays valid.
  return tasks_;
}

std::vector<std::string> CopyTaskManager::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& t : tasks_) out.push_back(t->key());
  return out;
}

void CopyTaskManager::insert(CopyTaskHandle task) {
  std::lock_guard lock(mutex_);
  for (auto& t : tasks_) {
    if (t->key() == task->key()) {
      // The new task takes the old one's place in the order. Code that still holds the old handle
      // keeps working on a task the manager no longer knows.
      t = std::move(task);
      return;
    }
  }
  tasks_.push_back(std::move(task));
}

CopyTaskHandle CopyTaskManager::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find_if(tasks_, [&](const CopyTaskHandle& t) { return t->key() == key; });
  if (it == tasks_.end()) return nullptr;
  // The handle is moved out before the erase, which would otherwise drop the manager's reference
  // first.
  CopyTaskHandle out = std::move(*it);
  tasks_.erase(it);
  return out;
}

void CopyTaskManager::move_to_end(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find_if(tasks_, [&](const CopyTaskHandle& t) { return t->key() == key; });
  if (it == tasks_.end()) return;
  // Rotates the tail left by one, so moving B in A, B, C, D gives A, C, D, B. The order lasts
  // beyond this run, as the index is written in task order and read back in it.
  std::rotate(it, it + 1, tasks_.end());
}

std::uint64_t CopyTaskManager::count_unfinished() const {
  std::lock_guard lock(mutex_);
  // Each status() call takes that task's mutex while the manager's is held. The lock order is
  // therefore manager before task, and code holding a task's mutex must not call into the manager.
  return static_cast<std::uint64_t>(
      std::ranges::count_if(tasks_, [](const CopyTaskHandle& t) { return copy_task_unfinished(t->status()); }));
}

std::string CopyTaskManager::file_id(const std::string& key) {
  std::lock_guard lock(mutex_);
  for (const auto& [k, id] : file_ids_) {
    if (k == key) return id;
  }
  // The first request for a key makes its id and remembers it, so later saves go to the same file.
  // The id reaches the disk with the next index write.
  file_ids_.emplace_back(key, make_task_file_id(key));
  return file_ids_.back().second;
}

void CopyTaskManager::set_file_id(const std::string& key, std::string id) {
  std::lock_guard lock(mutex_);
  for (auto& [k, v] : file_ids_) {
    if (k == key) {
      v = std::move(id);
      return;
    }
  }
  file_ids_.emplace_back(key, std::move(id));
}

std::optional<std::string> CopyTaskManager::take_file_id(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find_if(file_ids_, [&](const auto& p) { return p.first == key; });
  if (it == file_ids_.end()) return std::nullopt;
  std::string id = std::move(it->second);
  file_ids_.erase(it);
  return id;
}

TaskIndex CopyTaskManager::index() const {
  std::lock_guard lock(mutex_);
  TaskIndex out;
  // The outer loop runs over the tasks, so the result follows their order, not that of the ids. A
  // task without an id yet is left out, as is an id without a task.
  for (const auto& t : tasks_) {
    for (const auto& [k, id] : file_ids_) {
      if (k == t->key()) {
        out.emplace_back(k, id);
        break;
      }
    }
  }
  return out;
}

void CopyTaskManager::replace_file_ids(std::vector<std::pair<std::string, std::string>> ids) {
  std::lock_guard lock(mutex_);
  file_ids_ = std::move(ids);
}

std::vector<std::string> CopyTaskManager::take_orphan_file_ids() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> orphans;
  // The ids are dropped from the registry and handed back under one lock, leaving the file
  // deletion to the caller once the lock is free.
  std::erase_if(file_ids_, [&](const auto& p) {
    const bool has_task = std::ranges::any_of(tasks_, [&](const CopyTaskHandle& t) { return t->key() == p.first; });
    if (!has_task) orphans.push_back(p.second);
    return !has_task;
  });
  return orphans;
}

CopyTaskManager& COPY_TASK_MANAGER() {
  static CopyTaskManager manager(data_dir() / "copy_tasks");
  return manager;
}

// ---- files ---------------------------------------------------------------------------------

namespace {

Result<void> write_index(CopyTaskManager& m) { return write_file_atomic(m.index_file(), write_task_index(m.index())); }

}  // namespace

Result<void> save_copy_task_state(CopyTaskManager& m, const std::string& key) {
  std::lock_guard files(m.files_mutex());
  // Removal holds the same files mutex, so a task found here cannot be taken out by it before the
  // index is written.
  if (!m.get(key)) return {};
  if (auto d = create_dirs(m.dir); !d) return d;
  // The task file comes before the index: writing it gives a new task its id, without which the
  // index would leave the task out, and a failed write leaves the index as it was.
  if (auto w = write_task_file(m, key); !w) return w;
  return write_index(m);
}

Result<void> save_copy_task_file(CopyTaskManager& m, const std::string& key) {
  std::lock_guard files(m.files_mutex());
  // Does not create the folder or touch the index, so it suits tasks that save_copy_task_state has
  // stored before.
  return write_task_file(m, key);
}

Result<void> save_task_manager_config(CopyTaskManager& m) {
  std::lock_guard files(m.files_mutex());
  return write_index(m);
}

Result<void> load_copy_tasks(CopyTaskManager& m) {
  auto dir_exists = file_exists(m.dir);
  if (!dir_exists) return fail(std::move(dir_exists.error()));
  // A first start has nothing to load: the folder is made and no index is written yet.
  if (!*dir_exists) return create_dirs(m.dir);

  auto index_exists = file_exists(m.index_file());
  if (!index_exists) return fail(std::move(index_exists.error()));
  TaskIndex pairs;
  if (*index_exists) {
    auto text = read_file(m.index_file());
    if (!text) return fail(std::move(text.error()));
    // The index comes in two shapes. The array of pairs is tried first, then the map; when neither
    // reads, the error returned is the map's.
    if (auto array = read_task_key_pairs(*text)) {
      // A later pair of the same key wins, in the place of the first.
      for (auto& [key, id] : *array) {
        auto it = std::ranges::find_if(pairs, [&](const auto& p) { return p.first == key; });
        if (it != pairs.end()) {
          it->second = std::move(id);
        } else {
          pairs.emplace_back(std::move(key), std::move(id));
        }
      }
    } else if (auto map = read_task_key_map(*text)) {
      for (auto& [key, id] : *map) pairs.emplace_back(key, std::move(id));
    } else {
      return fail(to_app_error(map.error()));
    }
    // The ids are registered unfiltered before any task is loaded, so that those left without a
    // task turn up as orphans below.
    m.replace_file_ids(pairs);
  }

  for (const auto& [key, id] : pairs) {
    if (!plain_file_id(id)) {
      QV_LOG_ERROR(kLogTarget, "Ignoring copy task {}: its file id {} is not a file name", key, debug_quote(id));
      continue;
    }
    const std::filesystem::path path = m.task_file(id);
    auto exists = file_exists(path);
    // Returning here skips the orphan clean-up and the index save, so a folder that cannot be
    // examined for now does not cost any task its index entry.
    if (!exists) return fail(std::move(exists.error()));
    // An entry whose file is gone loads no task; its id is dropped with the orphans and leaves the
    // index at the final save.
    if (!*exists) continue;
    auto text = read_file(path);
    if (!text) {
      set_aside(path, key, text.error().message());
      continue;
    }
    auto state = read_copy_task_state(*text);
    if (!state) {
      set_aside(path, key, state.error().text());
      continue;
    }
    auto task = std::make_shared<CopyTask>(std::move(*state));
    if (task->key() != key) {
      // The file's own paths decide what the task copies; its file keeps its name under the
      // task's key, so the orphan clean-up cannot take it for a file of no task.
      QV_LOG_WARN(kLogTarget, "Copy task file {} holds the task {}, indexed as {}", debug_quote(path.string()),
                  task->key(), key);
      m.take_file_id(key);
      m.set_file_id(task->key(), id);
    }
    m.insert(std::move(task));
  }

  for (const std::string& id : m.take_orphan_file_ids()) {
    // Checked again because ids refused in the loop above are still in the registry and come back
    // here as orphans; they must not lead to a deletion.
    if (!plain_file_id(id)) continue;
    const std::filesystem::path path = m.task_file(id);
    auto exists = file_exists(path);
    if (!exists || !*exists) continue;
    if (auto r = remove_file(path); !r) {
      QV_LOG_ERROR(kLogTarget, "Failed to remove orphaned config file {}: {}", path.string(), r.error().message());
    }
  }
  // Rewrites the index from what was loaded, which also turns a map index into the form
  // write_task_index produces.
  return save_task_manager_config(m);
}

bool remove_copy_task_record(CopyTaskManager& m, const std::string& key) {
  std::lock_guard files(m.files_mutex());
  // Taking the task out decides the outcome: a second caller with the same key gets false. From
  // here on failures with the files are logged, and the result stays true because the task is gone
  // from memory.
  if (!m.take(key)) return false;
  if (auto id = m.take_file_id(key); id && plain_file_id(*id)) {
    const std::filesystem::path path = m.task_file(*id);
    if (auto exists = file_exists(path); exists && *exists) {
      if (auto r = remove_file(path); !r) {
        QV_LOG_ERROR(kLogTarget, "Failed to remove task file {}: {}", path.string(), r.error().message());
      }
    }
  }
  if (auto r = write_index(m); !r) {
    QV_LOG_ERROR(kLogTarget, "Failed to save task manager config after task removal: {}", r.error().message());
  }
  return true;
}

void remove_completed_copy_tasks(CopyTaskManager& m) {
  std::vector<std::string> completed;
  // The candidates are collected without the files mutex, and when there are none the index is not
  // rewritten.
  for (const auto& t : m.list()) {
    if (t->status() == CopyTaskStatus::Completed) completed.push_back(t->key());
  }
  if (completed.empty()) return;
  std::lock_guard files(m.files_mutex());
  for (const std::string& key : completed) {
    CopyTaskHandle t = m.get(key);
    // The status is read again because the task may have been restarted or replaced since the list
    // was made, and such a task must stay.
    if (!t || t->status() != CopyTaskStatus::Completed) continue;
    m.take(key);
    auto id = m.take_file_id(key);
    if (!id || !plain_file_id(*id)) continue;
    const std::filesystem::path path = m.task_file(*id);
    if (auto exists = file_exists(path); exists && *exists) {
      if (auto r = remove_file(path); !r) {
        QV_LOG_ERROR(kLogTarget, "Failed to remove completed task file {}: {}", path.string(),
                     r.error().message());
      }
    }
  }
  // One index write covers the whole batch. No count is published, as completed tasks were not
  // part of the unfinished count.
  if (auto r = write_index(m); !r) {
    QV_LOG_ERROR(kLogTarget, "Failed to save task manager config after completed task cleanup: {}",
                 r.error().message());
  }
}

}  // namespace qv
