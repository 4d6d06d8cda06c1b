/*
 * Runs copy and move tasks. Each task has one worker coroutine that takes items from the front of
 * the task's stack, queues an upload per file through CopyTaskIo and puts subfolders at the back
 * of the stack. The upload service later hands finished uploads back to the runner, which settles
 * files moved aside for an overwrite and completes the tasks that are done; a move deletes its
 * source only then. Task state lives in the manager and is saved as the scan goes on, so that
 * start-up can load unfinished tasks and resume them once the upload queue is running.
 */
#include "tasks/copy_task_runner.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api/download_task_info.h"
#include "core/logging.h"
#include "core/tunables.h"
#include "fs/fs_ops.h"
#include "store/core_registries.h"
#include "store/transfer_tasks_db.h"
#include "tasks/copy_task_control.h"
#include "tasks/copy_task_paths.h"
#include "tasks/local_watcher.h"
#include "transfers/upload_queue.h"
#include "transfers/upload_startup.h"

namespace qv {

namespace {

constexpr std::string_view kLogTarget = "cloudapi::system_tasks";
// Bounds each search for a free name: renamed files, renamed root folders and files set aside.
// arrived() uses the same bound, so that it can reach any name free_file_name may have given.
constexpr std::uint32_t kMaxFreeNameTries = 10000;

void log_error_field(const std::string& text) {
  log_event(LogLevel::Error, kLogTarget, std::string(), LogFields{{"error_message", LogValue(text)}});
}

// Null when the main database is not created or cannot be had. The two queue queries below read
// null as an empty queue.
TransferManagerHandle upload_queue() {
  if (!main_db_created()) return nullptr;
  Result<TransferManagerHandle> m = MAIN_DB();
  return m ? *m : nullptr;
}

CopyTaskItemInfo item_info(const Entry& e) {
  const EntryAttr attr = entry_attr_snapshot(e);
  CopyTaskItemInfo out{entry_full_path(e), entry_name(e), entry_is_dir(e), entry_size(e),
                       file_time_to_system(attr.write_time), std::nullopt};
  // local_path is set only for entries whose API bypasses the directory cache; their id is taken
  // as the path on disk. start_watch and readd_modified_source do nothing for a source without it.
  if (entry_api(e)->bypass_dir_cache()) out.local_path = entry_id(e);
  return out;
}

// Ties the runner to the process-wide directory cache and main database. The runner does its file
// work and its queueing through this interface, so another CopyTaskIo can stand in for both;
// restart and supervise, however, take the upload queue directly.
class ProcessCopyTaskIo final : public CopyTaskIo {
 public:
  ApiTask<CopyTaskItemInfo> find(std::string path) override {
    auto e = co_await find_by_path(DIR_CACHE(), path, false, false);
    if (!e) co_return fail(e.error());
    co_return item_info(**e);
  }
  ApiTask<std::vector<CopyTaskItemInfo>> list(std::string path) override {
    auto entries = co_await open_dir(caller(), DIR_CACHE(), path, false, false, false);
    if (!entries) co_return fail(entries.error());
    std::vector<CopyTaskItemInfo> out;
    out.reserve(entries->size());
    for (const EntryHandle& e : *entries) out.push_back(item_info(*e));
    co_return out;
  }
  ApiTask<void> mkdir(std::string path) override {
    // The qualification is needed: the member of the same name hides the namespace function here.
    auto made = co_await qv::mkdir(caller(), DIR_CACHE(), path, true);
    if (!made) co_return fail(made.error());
    co_return Result<void>{};
  }
  ApiTask<void> remove(std::string path) override {
    // The entry is looked up first, so removing a path that cannot be found fails with the
    // lookup's error rather than counting as done.
    auto e = co_await find_by_path(DIR_CACHE(), path, false, false);
    if (!e) co_return fail(e.error());
    co_return co_await delete_entry(caller(), DIR_CACHE(), *e, false, true, false);
  }
  ApiTask<void> rename(std::string from, std::string to) override {
    co_return co_await rename_path(caller(), DIR_CACHE(), from, to, true);
  }
  ApiTask<std::string> queue_upload(CopyUploadRequest r) override {
    auto m = MAIN_DB();
    if (!m) co_return fail(m.error());
    TransferOperator origin{TransferOperator::User{std::move(r.task_key)}};
    co_return co_await add_copy_upload_task(*m, std::move(origin), std::move(r.source_path), std::move(r.dest_folder),
                                            std::move(r.new_name), r.size, r.delay_secs, r.paused, r.ignore_exists);
  }
  boost::asio::awaitable<std::vector<Result<std::string>>> queue_uploads(
      std::vector<CopyUploadRequest> requests) override {
    auto m = MAIN_DB();
    // One failure per request, not an empty vector, because handle_folder matches results to its
    // files by index.
    if (!m) co_return std::vector<Result<std::string>>(requests.size(), Result<std::string>(fail(m.error())));
    std::vector<CopyUploadSpec> specs;
    specs.reserve(requests.size());
    // The specs keep the order of the requests, which the caller relies on when it reads the
    // results.
    for (CopyUploadRequest& r : requests) {
      specs.push_back(CopyUploadSpec{TransferOperator{TransferOperator::User{std::move(r.task_key)}},
                                     std::move(r.source_path), std::move(r.dest_folder), std::move(r.new_name), r.size,
                                     r.delay_secs, r.paused, r.ignore_exists});
    }
    co_return co_await add_copy_upload_tasks(*m, std::move(specs));
  }
  // Gives 0 both for a task with no uploads left and when there is no queue.
  std::uint64_t count_uploads(const std::string& task_key) override {
    TransferManagerHandle m = upload_queue();
    return m ? copy_task_uploads(*m, task_key).size() : 0;
  }
  bool upload_in_flight(const std::string& dest_path) override {
    TransferManagerHandle m = upload_queue();
    if (!m) return false;
    // The queue's map is keyed by destination path, so the caller passes where the file is going,
    // not where it comes from.
    UploadTaskHandle t = m->tasks.read([&](const TaskMap& map) { return map.find(dest_path); });
    if (!t) return false;
    const TransferState s = upload_task_status(*t).state;
    // Only these three states count as under way; an upload in any other state gives false.
    return s == TransferState::Preprocessing || s == TransferState::Transfer || s == TransferState::Inqueue;
  }

 private:
  static Requester caller() { return own_process_caller("CopyFolder"); }
};

// The consumer's call: nothing once the runner is gone.
boost::asio::awaitable<void> readd_modified_of(std::shared_ptr<CopyTaskRunner> runner, std::string key,
                                               std::vector<std::filesystem::path> modified) {
  if (runner) co_await runner->readd_modified_source(std::move(key), std::move(modified));
}

// The completions under way: a task found complete twice at once is completed once.
std::mutex& completing_mutex() {
  // A function-local static, so the mutex and the set below are shared by all runners of the
  // process, not held per runner.
  static std::mutex m;
  return m;
}
// Touched only with completing_mutex held.
std::set<std::string>& completing_keys() {
  static std::set<std::string> keys;
  return keys;
}

}  // namespace

// Fallback for an implementation without a batch call: requests are queued one after the other and
// results keep their order. A failed request does not stop those after it.
boost::asio::awaitable<std::vector<Result<std::string>>> CopyTaskIo::queue_uploads(
    std::vector<CopyUploadRequest> requests) {
  std::vector<Result<std::string>> keys;
  keys.reserve(requests.size());
  for (CopyUploadRequest& r : requests) keys.push_back(co_await queue_upload(std::move(r)));
  co_return keys;
}

std::shared_ptr<CopyTaskIo> process_copy_task_io() { return std::make_shared<ProcessCopyTaskIo>(); }

CopyTaskRunner::CopyTaskRunner(CopyTaskManager& manager, std::shared_ptr<CopyTaskIo> io,
                               CopyTaskRunnerOptions options)
    : manager_(manager), io_(std::move(io)), options_(std::move(options)) {
  // The worker's and the supervisor's waits go through this clock without checking it, so it must
  // be set before either starts.
  if (!options_.clock) options_.clock = system_async_clock();
}

// ---- creating ------------------------------------------------------------------------------

ApiTask<std::string> CopyTaskRunner::add_copy_task(CopyTaskRequest request) {
  // Each item becomes a task of its own, and only the last key is returned: three items make three
  // tasks and give back the key of the third. Refusing an empty list ensures that there is a key
  // to return.
  if (request.items.empty()) co_return fail(ErrorKind::InvalidInput, "a copy task needs a source item");
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  std::string key;
  for (CopyTaskItem& item : request.items) {
    // Named before the co_await: GCC 12 destroys temporaries of a co_await's operands twice.
    SourceItem source{std::move(item.path), item.is_dir, item.size};
    // Copied rather than moved, like the root name below, since the next item needs the same
    // values.
    std::string dest = request.dest_folder;
    std::optional<std::string> root = request.root_name_override;
    key = co_await add_task(request.mode, std::move(source), std::move(dest), request.ignore_exists,
                            request.conflict_policy, std::move(root), request.delay_secs, ex);
  }
  co_return key;
}

// Builds the state, starts the worker, makes the task known to the manager and saves it. A failed
// save is only logged: the task still runs and its key is returned.
boost::asio::awaitable<std::string> CopyTaskRunner::add_task(CopyTaskMode mode, SourceItem item, std::string dst_path,
                                                             bool ignore_exists, std::optional<ConflictPolicy> policy,
                                                             std::optional<std::string> root_name_override,
                                                             std::uint64_t delay_secs,
                                                             boost::asio::any_io_executor ex) {
  // A delay_override in the options wins over the delay the request asked for.
  auto task = std::make_shared<CopyTask>(new_copy_task_state(mode, std::move(item), std::move(dst_path), ignore_exists,
                                                             policy, std::move(root_name_override),
                                                             options_.delay_override.value_or(delay_secs),
                                                             manager_.now()));
  std::string key = task->key();
  // The worker of a folder waits for the supervisor, which sees only tasks in the manager.
  start_worker(task, ex);
  manager_.insert(task);
  CopyTaskManager& m = manager_;
  // A lambda written straight into the co_await would be a temporary of the kind the note in
  // add_copy_task warns about. The key is captured by value, the manager by reference, so the
  // manager must outlive the save.
  auto save = [&m, key] { return save_copy_task_state(m, key); };
  auto saved = co_await spawn_blocking(std::move(save));
  if (!saved) QV_LOG_ERROR(kLogTarget, "Failed to save new task {}: {}", key, saved.error().message());
  manager_.publish_count();
  co_return key;
}

void CopyTaskRunner::start_worker(const CopyTaskHandle& task, const boost::asio::any_io_executor& ex) {
  // The task keeps the worker's handle, which is what lets restart stop the old worker before it
  // starts another.
  task->set_worker(spawn(ex, run_worker(task)));
}

// ---- the worker ----------------------------------------------------------------------------

boost::asio::awaitable<Result<void>> CopyTaskRunner::save_file(const CopyTaskHandle& task) {
  // The file is written off the runtime's workers.
  CopyTaskManager& m = manager_;
  // Used for progress while the task runs; add_task and complete call save_copy_task_state
  // instead.
  auto save = [&m, key = task->key()] { return save_copy_task_file(m, key); };
  co_return co_await spawn_blocking(std::move(save));
}

// Walks the source breadth-first: the item at the front is handled and handle_folder appends its
// subfolders at the back. A root holding A and B, with A/x inside A, is visited as root, A, B, A/x
// when A is the newer of the two. When the stack is empty the task becomes Scanned, and it is
// completed here only if no upload is left to do so later.
boost::asio::awaitable<void> CopyTaskRunner::run_worker(CopyTaskHandle task) {
  // Keeps the runner alive as long as its worker runs.
  auto self = shared_from_this();
  // A folder task waits here until something else moves it to Scanning, while a single file goes
  // there by itself and so takes no turn.
  if (task->src_item().is_dir) {
    while (task->status() != CopyTaskStatus::Scanning) co_await options_.clock->sleep(options_.turn_poll);
  } else {
    task->set_status(CopyTaskStatus::Scanning, manager_.now());
  }
  // Awaited before the first item is handled, so a source file that changes during its upload is
  // already being watched.
  co_await start_watch(task);
  const std::string& source = task->src_item().source_path;
  if (!copy_task_base(source)) {
    // The root holds every account: it cannot be copied into one of them.
    task->update([](CopyTaskState& s) { s.stack.clear(); });
    co_await record_result(task, true, "Error while getting relative path of " + source);
  }
  for (;;) {
    while (task->paused()) co_await options_.clock->sleep(options_.pause_poll);
    // The item is copied and stays on the stack until it has been handled. The save that follows
    // therefore still names it, and a task resumed after a stop does it again instead of losing
    // it.
    std::optional<SourceItem> item = task->update([](CopyTaskState& s) -> std::optional<SourceItem> {
      if (s.stack.empty()) return std::nullopt;
      return s.stack.front();
    });
    if (!item) break;
    (void)co_await save_file(task);
    // Read afresh for each item, because handling the root may set root_name_override and so
    // change the destination of what comes after.
    const CopyTaskState s = task->state();
    if (!copy_item_destination(source, s.dst_path, s.root_name_override, item->source_path, item->is_dir)) {
      co_await record_result(task, true, "Error while getting relative path of " + item->source_path);
    } else if (!item->is_dir) {
      co_await handle_file(task, *item);
    } else {
      co_await handle_folder(task, *item);
    }
    // Only now does the item leave the stack. The comparison keeps a different item from being
    // dropped if the stack was changed meanwhile; handle_folder itself only appends, so it never
    // moves the front.
    task->update([&](CopyTaskState& st) {
      if (!st.stack.empty() && st.stack.front() == *item) st.stack.erase(st.stack.begin());
    });
  }
  // Set and saved before the uploads are counted, so a stop after this point leaves a Scanned
  // task, which resume either completes or goes on watching.
  task->set_status(CopyTaskStatus::Scanned, manager_.now());
  task->update([](CopyTaskState& st) {
    // A folder task that is not recursive and counted nothing shows as 1 of 1 folders instead of 0
    // of 0.
    if (st.src_item.is_dir && !st.recursively && st.counters.total_folders == 0 && st.counters.total_files == 0) {
      st.counters.total_folders = 1;
      st.counters.processed_folders = 1;
    }
  });
  (void)co_await save_file(task);
  // With no upload in the queue, none will finish later and trigger the completion, for example
  // when each file was skipped. The worker has to complete the task itself then.
  if (io_->count_uploads(task->key()) == 0 && task->is_clean()) co_await complete(task, true);
}

// Any failed lookup reads as absent, whatever the error was.
boost::asio::awaitable<bool> CopyTaskRunner::exists(const std::string& path) {
  co_return (co_await io_->find(path)).has_value();
}

// Tries the candidates numbered 1, 2, 3 and so on, and returns the first that is not taken.
// arrived() relies on this order when it looks for the copy. Gives nullopt once the bound is used
// up.
boost::asio::awaitable<std::optional<std::string>> CopyTaskRunner::free_file_name(const std::string& folder,
                                                                                  const std::string& name) {
  for (std::uint32_t n = 1; n <= kMaxFreeNameTries; ++n) {
    std::string candidate = renamed_file_candidate(name, n);
    if (!co_await exists(join_task_path(folder, candidate))) co_return candidate;
  }
  co_return std::nullopt;
}

// Copies the task's delay, ignore_exists and paused flag as they are at this moment, so an upload
// queued while the task is paused is queued as paused.
CopyUploadRequest CopyTaskRunner::upload_request(const CopyTask& task, std::string source, std::string folder,
                                                 std::uint64_t size, std::optional<std::string> new_name) const {
  const CopyTaskState s = task.state();
  return CopyUploadRequest{task.key(), std::move(source), std::move(folder), size, s.delay_secs,
                           std::move(new_name), s.ignore_exists, task.paused()};
}

// Handles a file that is itself on the stack. handle_folder pushes only folders and queues its
// files directly, so such a file comes from the stack the task began with, and it goes straight
// into dst_path.
boost::asio::awaitable<void> CopyTaskRunner::handle_file(const CopyTaskHandle& task, const SourceItem& item) {
  const CopyTaskState s = task->state();
  const std::string name(last_path_component(item.source_path));
  std::optional<std::string> new_name;
  // Without a conflict policy the destination is not looked up at all, and the request goes out
  // with the task's ignore_exists.
  if (s.conflict_policy && co_await exists(join_task_path(s.dst_path, name))) {
    switch (*s.conflict_policy) {
      case ConflictPolicy::Skip:
        if (s.recursively) {
          task->update([&](CopyTaskState& st) {
            // A skipped file counts as both wanted and uploaded, so the bytes still to do stay the
            // same: at 60 of 100, skipping a file of 40 gives 100 of 140, with 40 left either way.
            st.counters.total_bytes += item.size;
            st.counters.uploaded_bytes += item.size;
            ++st.counters.skipped_files;
          });
        }
        co_await record_result(task, false, std::nullopt);
        co_return;
      case ConflictPolicy::Rename:
        new_name = co_await free_file_name(s.dst_path, name);
        break;
      default:
        // When the old file cannot be moved away, nothing is queued; set_aside has already
        // recorded the failure.
        if (!co_await set_aside(task, join_task_path(s.dst_path, name))) co_return;
        break;
    }
  }
  auto queued = co_await io_->queue_upload(upload_request(*task, item.source_path, s.dst_path, item.size, new_name));
  if (!queued) {
    // No upload will ever report back for this file, so its outcome is made here. The 2 is one of
    // the outcomes for which settle_aside puts the old file back; if nothing was set aside for
    // this path, the call does nothing.
    const CopyUploadOutcome dropped{task->key(), join_task_path(s.dst_path, name), 0, 2, 0};
    co_await settle_aside(dropped);
  }
  if (queued) {
    task->update([&](CopyTaskState& st) { st.counters.total_bytes += item.size; });
    // The file counts as processed once its upload is queued, not once it has been uploaded.
    co_await record_result(task, false, std::nullopt);
    co_return;
  }
  const std::string text =
      fmt::format("Error while adding file copy task for {}: {}", item.source_path, queued.error().message());
  co_await record_result(task, false, text);
  log_error_field(text);
}

// Prepares the destination of the task's own folder if need be, then lists the folder, queues its
// files as one batch and pushes its subfolders. Failures are recorded in the task and not
// returned, so the worker goes on with the next item.
boost::asio::awaitable<void> CopyTaskRunner::handle_folder(const CopyTaskHandle& task, const SourceItem& item) {
  CopyTaskState s = task->state();
  // Remains valid when s is read again below, since that assigns into the same object.
  const std::string& source = s.src_item.source_path;
  // Dereferenced without a check because run_worker asked for the same destination first and does
  // not call this method when there is none.
  std::string dest = *copy_item_destination(source, s.dst_path, s.root_name_override, item.source_path, true);
  // A task that is not recursive makes only its root folder and returns before the listing. The
  // exception is Rename meeting an existing folder: it picks a new root name, turns recursion on
  // and carries on with the listing.
  if (!s.recursively && paths_equal(item.source_path, source)) {
    const auto policy = s.conflict_policy;
    if (policy == ConflictPolicy::Skip) {
      (void)co_await io_->mkdir(dest);
      co_await record_result(task, true, std::nullopt);
      (void)co_await save_file(task);
      co_return;
    }
    if (policy == ConflictPolicy::Rename && co_await exists(dest)) {
      const std::string parent = copy_task_base(dest).value_or("/");
      const std::string own(last_path_component(dest));
      for (std::uint32_t n = 1; n <= kMaxFreeNameTries; ++n) {
        std::string candidate = renamed_folder_candidate(own, n);
        if (!co_await exists(join_task_path(parent, candidate))) {
          // Stored in the state and not just in dest, because run_worker, complete and
          // readd_modified_source each work out destinations from root_name_override.
          task->update([&](CopyTaskState& st) { st.root_name_override = candidate; });
          break;
        }
      }
      task->update([](CopyTaskState& st) { st.recursively = true; });
    }
    // Overwrite keeps an existing folder: its files are replaced one by one by the uploads.
    s = task->state();
    (void)co_await io_->mkdir(s.root_name_override ? join_task_path(s.dst_path, *s.root_name_override) : dest);
    if (!s.recursively) {
      co_await record_result(task, true, std::nullopt);
      (void)co_await save_file(task);
      co_return;
    }
    // Worked out again, as the root may have been given a new name above.
    dest = *copy_item_destination(source, s.dst_path, s.root_name_override, item.source_path, true);
  }

  auto listing = co_await io_->list(item.source_path);
  // An unreadable folder counts as one failed folder. Its subfolders never reach the stack, but
  // the rest of the walk goes on.
  if (!listing) {
    const std::string text =
        fmt::format("Error while scanning folder {}: {}", item.source_path, listing.error().message());
    co_await record_result(task, true, text);
    log_error_field(text);
    co_return;
  }
  co_await record_result(task, true, std::nullopt);
  // An empty folder queues no upload and pushes nothing, so it has to be created explicitly to
  // appear at the destination.
  if (listing->empty()) {
    if (auto made = co_await io_->mkdir(dest); !made) {
      const std::string text = fmt::format("Error while creating folder {}: {}", dest, made.error().message());
      co_await record_result(task, true, text);
      log_error_field(text);
    }
    co_return;
  }
  // Newest first, with equal times left in listing order. Files are queued and subfolders are
  // pushed in this order.
  std::stable_sort(listing->begin(), listing->end(),
                   [](const CopyTaskItemInfo& a, const CopyTaskItemInfo& b) { return a.write_time > b.write_time; });
  // The folder's uploads are queued together once its files are looked at: the task file names
  // the folder as done only after handle_folder returns, so a crash in between walks it again.
  std::vector<CopyUploadRequest> requests;
  // Runs parallel to requests and points into the listing, so the listing must not change until
  // the results below have been read.
  std::vector<const CopyTaskItemInfo*> requested;
  for (const CopyTaskItemInfo& e : *listing) {
    if (e.is_dir) {
      if (s.recursively) {
        // Appended at the back, so the folders already waiting are scanned first. Without
        // recursion, subfolders are passed over and not counted.
        task->update([&](CopyTaskState& st) { st.stack.push_back(SourceItem{e.path, true, 0}); });
      }
      continue;
    }
    std::optional<std::string> new_name;
    if (s.conflict_policy && co_await exists(join_task_path(dest, e.name))) {
      if (*s.conflict_policy == ConflictPolicy::Skip) {
        if (s.recursively) {
          task->update([&](CopyTaskState& st) {
            st.counters.total_bytes += e.size;
            st.counters.uploaded_bytes += e.size;
            ++st.counters.skipped_files;
          });
        }
        co_await record_result(task, false, std::nullopt);
        continue;
      }
      if (*s.conflict_policy == ConflictPolicy::Rename) new_name = co_await free_file_name(dest, e.name);
      // As in handle_file, a file that could not be set aside is already recorded as failed, so it
      // is just left out of the batch.
      if (*s.conflict_policy == ConflictPolicy::Overwrite && !co_await set_aside(task, join_task_path(dest, e.name))) {
        continue;
      }
    }
    // This push and the next belong together: result i of the batch is read as the result for
    // requested[i].
    requests.push_back(upload_request(*task, e.path, dest, e.size, std::move(new_name)));
    requested.push_back(&e);
  }
  if (requests.empty()) co_return;
  const std::vector<Result<std::string>> queued = co_await io_->queue_uploads(std::move(requests));
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const CopyTaskItemInfo& e = *requested[i];
    // A result missing from a shorter answer is treated as a failure, so each requested file is
    // still counted exactly once here.
    if (i < queued.size() && queued[i]) {
      task->update([&](CopyTaskState& st) { st.counters.total_bytes += e.size; });
      co_await record_result(task, false, std::nullopt);
      continue;
    }
    const CopyUploadOutcome dropped{task->key(), join_task_path(dest, e.name), 0, 2, 0};
    co_await settle_aside(dropped);
    const std::string text = "Error while adding file copy task for " + e.path;
    co_await record_result(task, false, text);
    log_error_field(text);
  }
}

// Moves the file about to be overwritten to the first free name beside it: a.txt becomes
// a.txt.tmp~1, or a.txt.tmp~2 if the first is taken. The new place is noted in asides_ under the
// original path, for settle_aside to find once the upload has ended. False means that the failure
// is already recorded and the file must not be queued.
boost::asio::awaitable<bool> CopyTaskRunner::set_aside(const CopyTaskHandle& task, const std::string& dest) {
  const std::string folder = copy_task_base(dest).value_or("/");
  const std::string name(last_path_component(dest));
  for (std::uint32_t n = 1; n <= kMaxFreeNameTries; ++n) {
    std::string aside = join_task_path(folder, fmt::format("{}.tmp~{}", name, n));
    if (co_await exists(aside)) continue;
    auto moved = co_await io_->rename(dest, aside);
    // A failed rename ends the search; only a taken name leads on to the next number.
    if (!moved) break;
    // Taken after the last co_await of this path, so the mutex is never held while the coroutine
    // is suspended.
    std::lock_guard lock(asides_mutex_);
    asides_[dest] = std::move(aside);
    co_return true;
  }
  const std::string text = fmt::format("Error while setting aside {} to overwrite it", dest);
  co_await record_result(task, false, text);
  log_error_field(text);
  co_return false;
}

// Ends what set_aside began: the old file is deleted if the new copy arrived and renamed back if
// it did not. outcome.key is the destination path, the same key set_aside used.
boost::asio::awaitable<void> CopyTaskRunner::settle_aside(const CopyUploadOutcome& outcome) {
  std::string aside;
  {
    std::lock_guard lock(asides_mutex_);
    auto it = asides_.find(outcome.key);
    if (it == asides_.end()) co_return;
    aside = std::move(it->second);
    // Erased before any file is touched, so a second outcome for the same path finds nothing to
    // do. The block ends the lock before the co_awaits below.
    asides_.erase(it);
  }
  // Only outcomes 1 and 2 lead to putting the old file back; any other value takes this branch and
  // deletes it.
  if (outcome.outcome != 1 && outcome.outcome != 2) {
    // The new copy is in place.
    if (auto removed = co_await io_->remove(aside); !removed) {
      QV_LOG_ERROR(kLogTarget, "Failed to delete the replaced {}: {}", aside, removed.error().message());
    }
    co_return;
  }
  // A file that has meanwhile taken the name is not replaced; the old one then stays under its
  // .tmp~ name and the log says where.
  if (co_await exists(outcome.key)) {
    QV_LOG_ERROR(kLogTarget, "The overwritten {} stays as {}: the name is taken again", outcome.key, aside);
  } else if (auto back = co_await io_->rename(aside, outcome.key); !back) {
    QV_LOG_ERROR(kLogTarget, "The overwritten {} stays as {}: putting it back failed: {}", outcome.key, aside,
                 back.error().message());
  }
}

// Counts one item in the total and in either processed or failed, so for what is counted here the
// total is the sum of the two: two good files and one error give 3, 2 and 1. Skipped files count
// as processed and in skipped_files too.
boost::asio::awaitable<void> CopyTaskRunner::record_result(const CopyTaskHandle& task, bool is_dir,
                                                           std::optional<std::string> error) {
  const TaskTime now = manager_.now();
  task->update([&](CopyTaskState& s) {
    CopyTaskCounters& c = s.counters;
    ++(is_dir ? c.total_folders : c.total_files);
    if (!error) {
      ++(is_dir ? c.processed_folders : c.processed_files);
    } else {
      ++(is_dir ? c.failed_folders : c.failed_files);
      s.errors.push_back({now, std::move(*error)});
    }
  });
  // During the scan run_worker saves before each item, so the file is not written again for each
  // result. In any other status no such save follows, and the result is written at once.
  if (task->status() == CopyTaskStatus::Scanning) co_return;
  if (auto saved = co_await save_file(task); !saved) {
    QV_LOG_ERROR(kLogTarget, "Failed to save task progress: {}", saved.error().message());
  }
}

// ---- completing ----------------------------------------------------------------------------

boost::asio::awaitable<void> CopyTaskRunner::handle_finished_uploads(std::vector<CopyUploadOutcome> outcomes) {
  // Old files are settled before any task is completed, so a move that checks its destination in
  // complete sees uploads that failed with their old file put back, or at least no longer pending.
  auto self = shared_from_this();
  for (const CopyUploadOutcome& o : outcomes) co_await settle_aside(o);
  const std::vector<CopyTaskHandle> complete_now = count_finished_copy_uploads(manager_, outcomes);
  for (const CopyTaskHandle& task : complete_now) {
    co_await complete(task, false);
    manager_.publish_count();
  }
}

// A failure goes into the log and the task's errors and is returned as false, which makes
// remove_arrived keep the folder above as well.
boost::asio::awaitable<bool> CopyTaskRunner::remove_source(const CopyTaskHandle& task, const std::string& path) {
  auto removed = co_await io_->remove(path);
  if (removed) co_return true;
  const std::string text = fmt::format("Failed to delete source {}: {}", path, removed.error().message());
  QV_LOG_ERROR(kLogTarget, "{}", text);
  task->add_error(text, manager_.now());
  co_return false;
}

// Decides whether a move may delete a source file. The copy must be a file of the same size,
// written no earlier than the task's creation and no earlier than the source. For a source of 500
// bytes written at 10:00 and a task made at 12:00, a 500-byte file from 12:05 counts, while one
// from 11:00 was there before and does not.
boost::asio::awaitable<bool> CopyTaskRunner::arrived(const CopyTaskHandle& task, const CopyTaskItemInfo& file,
                                                     const std::string& folder,
                                                     const std::map<std::string, CopyTaskItemInfo>* names,
                                                     TaskTime since) {
  // Under Rename the copy may carry one of the first free names.
  const std::uint32_t tries = task->state().conflict_policy == ConflictPolicy::Rename ? kMaxFreeNameTries : 0;
  // n = 0 is the file's own name; without Rename it is the only one tried.
  for (std::uint32_t n = 0; n <= tries; ++n) {
    const std::string name = n == 0 ? file.name : renamed_file_candidate(file.name, n);
    std::optional<CopyTaskItemInfo> d;
    // Given a listing of the destination folder, names are looked up there, which saves one find
    // per candidate.
    if (names) {
      if (auto it = names->find(name); it != names->end()) d = it->second;
    } else if (auto found = co_await io_->find(join_task_path(folder, name))) {
      d = std::move(*found);
    }
    // free_file_name takes the first free number, so no copy is expected beyond a gap. If the own
    // name and candidate 1 exist but neither matches, and candidate 2 is missing, the search ends
    // after three lookups.
    if (!d) co_return false;
    if (!d->is_dir && d->size == file.size && d->write_time >= since && d->write_time >= file.write_time) {
      co_return true;
    }
  }
  co_return false;
}

// Deletes a source item whose copy has arrived and returns true only if the item is gone. For a
// file, dest is the folder that holds the copy; for a folder, it is that folder's own counterpart.
// Folders are worked from the inside out, each deleted only after its contents.
boost::asio::awaitable<bool> CopyTaskRunner::remove_arrived(const CopyTaskHandle& task, const CopyTaskItemInfo& item,
                                                            const std::string& dest, TaskTime since) {
  if (!item.is_dir) {
    if (!co_await arrived(task, item, dest, nullptr, since)) {
      QV_LOG_INFO(kLogTarget, "Copy task {}: {} did not arrive, the source stays", task->key(), item.path);
      co_return false;
    }
    co_return co_await remove_source(task, item.path);
  }
  auto listing = co_await io_->list(item.path);
  if (!listing) co_return false;
  std::map<std::string, CopyTaskItemInfo> there;
  // If the destination cannot be listed the map stays empty, so no file directly in this folder
  // counts as arrived and its source stays.
  if (auto d = co_await io_->list(dest)) {
    for (CopyTaskItemInfo& e : *d) there.emplace(e.name, std::move(e));
  }
  bool all_gone = true;
  for (const CopyTaskItemInfo& e : *listing) {
    bool gone = false;
    if (e.is_dir) {
      gone = co_await remove_arrived(task, e, join_task_path(dest, e.name), since);
    } else if (co_await arrived(task, e, dest, &there, since)) {
      gone = co_await remove_source(task, e.path);
    } else {
      QV_LOG_INFO(kLogTarget, "Copy task {}: {} did not arrive, the source stays", task->key(), e.path);
    }
    // The loop goes on after a failure: with one of three files missing at the destination, the
    // other two sources are still deleted and only the folder and the third file stay.
    all_gone = all_gone && gone;
  }
  if (!all_gone) co_return false;
  // Something added since the listing keeps the folder.
  auto again = co_await io_->list(item.path);
  if (!again || !again->empty()) co_return false;
  co_return co_await remove_source(task, item.path);
}

// Finishes a task once: a move deletes its source, the watcher stops, and the status becomes
// Completed and is saved. The status comes after the deletion, so a stop in between leaves the
// task Scanned and resume can complete it again.
boost::asio::awaitable<void> CopyTaskRunner::complete(CopyTaskHandle task, bool by_worker) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(completing_mutex());
    // The status check and the insert share one lock, so of two simultaneous callers only one goes
    // on. From here each path has to reach the erase at the end; a key left behind would block any
    // later completion of that task.
    if (task->status() == CopyTaskStatus::Completed || !completing_keys().insert(task->key()).second) co_return;
  }
  if (by_worker) {
    task->update([](CopyTaskState& s) {
      // Unlike the similar step in run_worker, this one applies to recursive folder tasks too.
      if (s.src_item.is_dir && s.counters.total_folders == 0 && s.counters.total_files == 0) {
        s.counters.total_folders = 1;
        s.counters.processed_folders = 1;
      }
    });
  }
  if (task->task_mode() == CopyTaskMode::Move) {
    const SourceItem& src = task->src_item();
    const std::uint64_t cancelled = task->counters().cancelled_files;
    // A single cancelled file keeps the whole source, including files that did arrive.
    if (cancelled > 0) {
      QV_LOG_ERROR(kLogTarget, "{} files were cancelled, not deleting source folder: {}", cancelled, src.source_path);
    } else if (auto found = co_await io_->find(src.source_path)) {
      const CopyTaskState s = task->state();
      // Matches what remove_arrived expects: the copied folder itself for a folder, the containing
      // folder for a file.
      const std::string dest =
          src.is_dir ? *copy_item_destination(src.source_path, s.dst_path, s.root_name_override, src.source_path, true)
                     : s.dst_path;
      (void)co_await remove_arrived(task, *found, dest, s.created_at);
    }
  }
  task->stop_watcher();
  task->set_status(CopyTaskStatus::Completed, manager_.now());
  CopyTaskManager& m = manager_;
  const std::string key = task->key();
  auto save = [&m, key] { return save_copy_task_state(m, key); };
  auto saved = co_await spawn_blocking(std::move(save));
  if (!saved) QV_LOG_ERROR(kLogTarget, "Failed to save task completion: {}", saved.error().message());
  // The key is released only after the status is Completed, so a caller arriving later is turned
  // away by the status instead.
  std::lock_guard lock(completing_mutex());
  completing_keys().erase(key);
}

// ---- watch mode ----------------------------------------------------------------------------

boost::asio::awaitable<void> CopyTaskRunner::start_watch(CopyTaskHandle task) {
  // Watching is optional: a source without a local path, or a watcher that fails to start, leaves
  // the copy running without it.
  auto self = shared_from_this();
  const SourceItem& src = task->src_item();
  auto found = co_await io_->find(src.source_path);
  if (!found || !found->local_path) co_return;
  std::string source = src.source_path;
  std::filesystem::path local(*found->local_path);
  // For a single file its parent is watched: /a/b.txt leads to a watch on /a.
  // readd_modified_source then drops notices about the other files there.
  if (!src.is_dir) {
    auto parent = copy_task_base(source);
    if (!parent || !local.has_parent_path()) co_return;
    source = *parent;
    local = local.parent_path();
  }
  auto watcher = std::make_shared<FileSystemWatcher>(source, local);
  // The task holds the watcher and the watcher holds the consumer, so a strong pointer here would
  // keep the runner alive as long as the task is watched.
  std::weak_ptr<CopyTaskRunner> weak = self;
  const std::string key = task->key();
  NotifyCallback consumer = [weak, key](std::filesystem::path, std::vector<LocalFileNotify> notices) {
    std::vector<std::filesystem::path> modified;
    for (LocalFileNotify& n : notices) {
      if (n.kind == LocalFileNotify::Kind::Modify) modified.push_back(std::move(n.path));
    }
    // The consumer is a plain function and not a coroutine: the key and paths are passed by value
    // into the awaitable, which therefore does not depend on the lambda's captures.
    return readd_modified_of(weak.lock(), key, std::move(modified));
  };
  auto started = co_await watcher->start(std::move(consumer));
  if (!started) {
    QV_LOG_WARN(kLogTarget, "CopyTask: failed to start filesystem watcher on {}: {}", debug_quote(source),
                started.error().diagnostic());
    co_return;
  }
  QV_LOG_INFO(kLogTarget, "CopyTask: started filesystem watcher on {}", debug_quote(source));
  // Handed over only after a successful start; complete stops it through the task.
  task->set_watcher(std::move(watcher));
}

// Queues a file again when it was modified while its upload was under way. Each path on disk is
// mapped back to a task path, and notices that do not belong to a current upload of this task's
// source are dropped.
boost::asio::awaitable<void> CopyTaskRunner::readd_modified_source(std::string key,
                                                                   std::vector<std::filesystem::path> modified) {
  // Looked up by key on each call, as the task may have been removed since the watcher started.
  CopyTaskHandle task = manager_.get(key);
  if (!task) co_return;
  const SourceItem& src = task->src_item();
  auto base = copy_task_base(src.source_path);
  if (!base) co_return;
  const std::string watched = src.is_dir ? src.source_path : *base;
  auto folder = co_await io_->find(watched);
  if (!folder || !folder->local_path) co_return;
  const std::filesystem::path local(*folder->local_path);
  for (const std::filesystem::path& m : modified) {
    // Checked for each path, because the task can end while the loop waits on a lookup or on the
    // queue.
    const CopyTaskStatus status = task->status();
    if (status == CopyTaskStatus::Completed || status == CopyTaskStatus::Cancelled) co_return;
    // Pure path arithmetic, without touching the disk: with local /mnt/src, the path
    // /mnt/src/a/x.txt gives a/x.txt, which is then joined to the watched folder. A leading ..
    // means that the path lies outside.
    const std::filesystem::path rel = m.lexically_relative(local);
    if (rel.empty() || *rel.begin() == "..") continue;
    const std::string path = join_task_path(watched, rel.generic_string());
    if (!src.is_dir && path != src.source_path) continue;
    auto entry = co_await io_->find(path);
    if (!entry || entry->is_dir) continue;
    const CopyTaskState s = task->state();
    std::optional<std::string> dest_folder = s.dst_path;
    if (src.is_dir) {
      // The file's parent is mapped as a folder, so the result is the destination folder that
      // holds the copy, matching the dest handle_folder used.
      dest_folder = copy_item_destination(src.source_path, s.dst_path, s.root_name_override,
                                          copy_task_base(path).value_or("/"), true);
    }
    if (!dest_folder) continue;
    // A file that is not being uploaded right now needs no second request: one still waiting for
    // the scan will be queued by it anyway.
    if (!io_->upload_in_flight(join_task_path(*dest_folder, entry->name))) continue;
    CopyUploadRequest again{key, path, *dest_folder, entry->size, s.delay_secs, std::nullopt, false, task->paused()};
    auto queued = co_await io_->queue_upload(std::move(again));
    // The counters stay as they are, since the file was counted when it was first queued.
    if (queued) {
      QV_LOG_INFO(kLogTarget, "CopyTask: source file modified during upload, re-added transfer: {}", path);
    } else {
      QV_LOG_ERROR(kLogTarget, "CopyTask: failed to re-add transfer for modified file {}: {}", path,
                   queued.error().message());
    }
  }
}

// ---- control and start-up -------------------------------------------------------------------

std::uint64_t CopyTaskRunner::resume(const boost::asio::any_io_executor& ex) {
  // Counts only the workers started again, not the tasks that are merely completed or watched.
  std::uint64_t resumed = 0;
  for (const CopyTaskHandle& task : manager_.list()) {
    const CopyTaskStatus s = task->status();
    // The worker goes on from the stack that was loaded with the task, beginning with the item it
    // had not finished.
    if (s == CopyTaskStatus::Pending || s == CopyTaskStatus::Scanning) {
      start_worker(task, ex);
      ++resumed;
    } else if (s == CopyTaskStatus::Scanned && task->is_clean() && io_->count_uploads(task->key()) == 0) {
      // Its last upload left the queue before the stop and nothing will hand it back again.
      spawn(ex, complete(task, false)).detach();
    } else if (s == CopyTaskStatus::Scanned) {
      // The scan is over but uploads may remain, so only the watcher is needed again; the finished
      // uploads will complete the task.
      spawn(ex, start_watch(task)).detach();
    }
  }
  if (resumed > 0) QV_LOG_INFO(kLogTarget, "Resumed {} scanning tasks", resumed);
  return resumed;
}

// The order matters: old uploads are cancelled and the old worker is stopped before the state is
// reset, and only then does a new worker start on it.
boost::asio::awaitable<Result<void>> CopyTaskRunner::restart(std::string_view source_path, std::string_view dest_path,
                                                             boost::asio::any_io_executor ex) {
  CopyTaskHandle task = manager_.get(copy_task_label(source_path, dest_path));
  if (!task) co_return fail(ErrorKind::NotFound, "Task not found");
  cancel_copy_task_uploads(*task, upload_queue());
  // The old worker must not walk the stack the new one starts from.
  co_await task->stop_worker(std::chrono::milliseconds(100));
  task->reset_for_restart(manager_.now());
  start_worker(task, ex);
  co_return Result<void>{};
}

void CopyTaskRunner::supervise() {
  // The pass returns the keys of the cancelled tasks to take out; they are removed here, and the
  // count is published only if there were any.
  const std::vector<std::string> cancelled = copy_task_supervisor_pass(manager_);
  if (cancelled.empty()) return;
  const TransferManagerHandle uploads = upload_queue();
  for (const std::string& key : cancelled) remove_copy_task(manager_, key, uploads);
  manager_.publish_count();
}

boost::asio::awaitable<void> CopyTaskRunner::run_supervisor() {
  // The loop has no end, so the runner stays alive as long as this coroutine does; the blocking
  // pass below uses this and depends on it.
  auto self = shared_from_this();
  for (;;) {
    co_await options_.clock->sleep(options_.supervisor_period);
    // A removal deletes files.
    auto pass = [this] { supervise(); };
    co_await spawn_blocking(std::move(pass));
  }
}

// One runner for the process, built on first use around the global manager.
std::shared_ptr<CopyTaskRunner> COPY_TASK_RUNNER() {
  static const std::shared_ptr<CopyTaskRunner> runner = [] {
    CopyTaskRunnerOptions options;
    // When set, this replaces the delay requested for each task added through this runner.
    options.delay_override = env_unsigned("QUORVALENT_COPY_TASK_DELAY_SEC");
    return std::make_shared<CopyTaskRunner>(COPY_TASK_MANAGER(), process_copy_task_io(), std::move(options));
  }();
  return runner;
}

// Loads the saved tasks, connects the runner to the upload service, starts the service, and then
// resumes the tasks and starts the supervisor. If the service fails to start, the error is
// returned before anything is resumed, and a later call tries again from that step.
boost::asio::awaitable<Result<void>> start_copy_tasks_and_transfers() {
  // A later attempt of the start-up step does not load the tasks a second time.
  static bool loaded = false;
  std::shared_ptr<CopyTaskRunner> runner = COPY_TASK_RUNNER();
  if (!loaded) {
    // Set before the load, so a load that fails is logged and not repeated.
    loaded = true;
    CopyTaskManager& m = runner->manager();
    auto load = [&m] { return load_copy_tasks(m); };
    if (auto r = co_await spawn_blocking(std::move(load)); !r) {
      QV_LOG_ERROR(kLogTarget, "Failed to load copy tasks on startup: {}", r.error().message());
    }
    set_copy_tasks(runner);
    // The current hooks are read, changed in one member and written back, which keeps the others.
    // This happens before the transfer manager starts, so outcomes of restored uploads already
    // find the runner.
    TransferServiceHooks hooks = transfer_service_hooks();
    hooks.record_copy_upload_outcomes = [runner](std::vector<CopyUploadOutcome> outcomes) {
      // Spawned and detached: the hook returns at once and does not wait for files to be settled
      // or tasks to be completed.
      spawn(TRANSFER_RUNTIME(), runner->handle_finished_uploads(std::move(outcomes))).detach();
    };
    set_transfer_service_hooks(std::move(hooks));
  }
  // Tasks resume only once the queue holds its restored uploads.
  if (auto started = co_await start_transfer_manager(); !started) co_return started;
  const boost::asio::any_io_executor ex(TRANSFER_RUNTIME().get_executor());
  runner->resume(ex);
  // Resumed folder tasks that are still pending wait in run_worker until a supervisor pass gives
  // them their turn.
  spawn(TRANSFER_RUNTIME(), runner->run_supervisor()).detach();
  co_return Result<void>{};
}

}  // namespace qv
