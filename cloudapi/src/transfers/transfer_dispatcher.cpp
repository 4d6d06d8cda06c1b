// The dispatcher works on a copy of the map's handles taken under its read lock, so a worker
// or a handler that changes the map meanwhile never waits for a pass. A key of the copy may
// have been queued again since: ended tasks leave the map as task objects and their rows by
// key and order, so the newer task keeps both.
#include "transfers/transfer_dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "api/download_task_info.h"
#include "config/settings.h"
#include "transfers/transfer_hooks.h"
#include "transfers/upload_startup.h"
#include "transfers/upload_workers.h"

namespace qv {

namespace {

// Compares without regard to case; the casts matter because std::tolower is undefined for negative
// char values.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives the name under which a task is looked up in operator_priority_order. A task without an
// origin counts as "Mount".
std::string_view category_of(const std::optional<TransferOperator>& op) {
  if (!op) return "Mount";
  switch (operator_kind(*op)) {
    case OperatorKind::User: return "CopyTask";
    case OperatorKind::Backup: return "Backup";
    case OperatorKind::RemoteUpload: return "RemoteUpload";
  }
  return "Mount";
}

// Zero when the clock was set back: the unsigned difference would otherwise wrap to a huge value
// and end any delay at once.
std::uint64_t elapsed(FileTime now, FileTime then) {
  return now.intervals >= then.intervals ? now.intervals - then.intervals : 0;
}

// A task that may start in this pass. The position is its index in the scanned copy and decides
// between equal priorities.
struct Candidate {
  std::uint64_t position;
  std::uint8_t priority;
  UploadTaskHandle task;
};

// A candidate that left the map since the scan (replaced or taken out) is not started: the
// check and the start are one step under the map lock, so whoever takes it out afterwards finds
// the worker to abort.
void start_workers(const TransferManager& m, std::vector<Candidate> candidates, std::uint64_t limit,
                   std::uint64_t running, boost::asio::awaitable<void> (*worker)(UploadTaskHandle)) {
  if (running >= limit) return;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.position < b.position;
  });
  for (auto& c : candidates) {
    if (running >= limit) break;
    const bool started = m.tasks.read([&](const TaskMap& map) {
      const auto& items = map.items();
      // Compares task handles, not keys, so a newer task under the same key is not mistaken for
      // the candidate.
      if (std::none_of(items.begin(), items.end(), [&](const auto& item) { return item.second == c.task; })) {
        return false;
      }
      set_upload_task_worker(*c.task, spawn(transfer_job_executor(), worker(c.task)));
      return true;
    });
    // Only a real start uses up a slot; a candidate that left the map passes its slot to the next
    // one.
    if (started) ++running;
  }
}

}  // namespace

// Lower values start first. "Natural" anywhere in the configured order gives every task 0, which
// leaves the map's own order to decide.
std::uint8_t upload_task_priority(const UploadTask& task) {
  const auto order = system_settings_clone().operator_priority_order;
  if (std::any_of(order.begin(), order.end(), [](const std::string& e) { return ascii_iequal(e, "Natural"); })) {
    return 0;
  }
  const auto category = category_of(task.stored.read([](const UploadTask::Stored& s) { return s.record.origin; }));
  for (std::size_t i = 0; i < order.size(); ++i) {
    // With the order {"Backup", "CopyTask"}, a backup gets 0, a user copy 1, and a mount upload,
    // which is not listed, gets 2 from the return below. Values are capped at 255 to fit the byte.
    if (ascii_iequal(order[i], category)) return static_cast<std::uint8_t>(std::min<std::size_t>(i, 255));
  }
  return static_cast<std::uint8_t>(std::min<std::size_t>(order.size(), 255));
}

// Stored behind a shared pointer so that abort_task_worker can take the handle out of the cell and
// join it afterwards without holding the cell.
void set_upload_task_worker(UploadTask& task, TaskHandle<void> worker) {
  task.worker.set(std::make_shared<TaskHandle<void>>(std::move(worker)));
}

// Scans a copy of the map and sorts the tasks by state, starts workers, then removes ended tasks
// under the write lock and sends the reports last. Status changes made by the scan, such as a
// retry, are picked up by a later pass, since each task is looked at once.
void dispatcher_pass(const TransferManagerHandle& m) {
  const SystemSettings settings = system_settings_clone();
  const auto items = m->tasks.read([](const TaskMap& map) { return map.items(); });
  const std::size_t start_count = items.size();

  std::uint64_t running_pre = 0, running_transfer = 0;
  std::vector<Candidate> pre, transfer;
  std::vector<std::pair<std::string, UploadTaskHandle>> ended;
  std::vector<UploadTaskInfo> removed_infos;
  std::vector<std::pair<std::string, bool>> uploaded_paths;
  struct CopyOutcome {
    std::string id, key;
    std::uint64_t size;
    std::uint8_t outcome;
  };
  std::vector<CopyOutcome> copy_outcomes;
  const auto own_pid = own_process_caller("upload").process_id;
  auto hooks = transfer_service_hooks();

  // Notes what an ended task needs later; the map itself is not touched here. The outcome is 0 for
  // finished, 1 for skipped and 2 for cancelled, as in CopyUploadOutcome, and cancelled tasks
  // report no path.
  auto finish = [&](const std::string& key, const UploadTaskHandle& task, std::uint8_t outcome, bool report_path) {
    if (report_path) {
      if (EntryHandle e = upload_task_entry(*task); e && !entry_api(*e)->is_local()) {
        uploaded_paths.emplace_back(entry_full_path(*e), task->requester.process_id == own_pid);
      }
    }
    ended.emplace_back(key, task);
    removed_infos.push_back(upload_task_to_info(*task));
    const auto origin = task->stored.read([](const UploadTask::Stored& s) { return s.record.origin; });
    if (!origin) return;
    if (operator_kind(*origin) == OperatorKind::User) {
      // Copy outcomes wait until the tasks are out of the map, because their remaining count
      // depends on it. The backup hook below needs no such count and runs during the scan.
      copy_outcomes.push_back({operator_first(*origin), key, upload_task_total_size(*task), outcome});
    } else if (operator_kind(*origin) == OperatorKind::Backup && hooks.remove_empty_parent_dirs) {
      hooks.remove_empty_parent_dirs(key, operator_first(*origin), operator_second(*origin), upload_task_total_size(*task), outcome);
    }
  };

  for (std::size_t pos = 0; pos < items.size(); ++pos) {
    const auto& [key, task] = items[pos];
    const TransferStatus s = upload_task_status(*task);
    switch (s.state) {
      case TransferState::WaitingforPreprocessing:
        // Intervals are 100 ns, so the division gives whole seconds rounded down: with a delay of
        // 5, 49'000'000 intervals count as 4 and the task goes on waiting.
        if (elapsed(m->now(), task->queued_at) / 10'000'000 >= task->delay_secs) {
          pre.push_back({pos, upload_task_priority(*task), task});
        }
        break;
      case TransferState::Inqueue: transfer.push_back({pos, upload_task_priority(*task), task}); break;
      case TransferState::Pause: break;
      case TransferState::Preprocessing: ++running_pre; break;
      case TransferState::Transfer: ++running_transfer; break;
      case TransferState::Error: {
        const FileTime now = m->now(), at = task->updated_at.get();
        // The first test guards the unsigned subtraction; if the clock was set back, the task
        // waits until it has caught up.
        if (now >= at && now.intervals - at.intervals >= kErrorRetryIntervals) {
          set_upload_task_status(task, upload_task_retry_status(*task));
        }
        break;
      }
      case TransferState::FatalError: {
        const FileTime now = m->now(), at = task->updated_at.get();
        if (now >= at && now.intervals - at.intervals >= kFatalRetryIntervals) {
          // Starts over from preprocessing with a fresh error count, unlike the Error state, whose
          // next status comes from upload_task_retry_status.
          set_upload_task_status(task, TransferState::WaitingforPreprocessing);
          task->error_count.set(0);
        }
        break;
      }
      case TransferState::Ignored: {
        // Checked again in each pass, so a task whose name no longer counts as ignored returns to
        // the waiting state. Remote uploads and tasks without an entry are judged by the recorded
        // file name.
        const auto stored = upload_task_kind_and_source(*task);
        EntryHandle e = upload_task_entry(*task);
        const std::string name = (stored.type == TransferTaskType::RemoteUpload || !e)
                                     ? stored.record.filename
                                     : entry_name_via_link(*e, stored.record.filename);
        if (!is_upload_ignored_extension(name)) set_upload_task_status(task, TransferState::WaitingforPreprocessing);
        break;
      }
      case TransferState::Finish: finish(key, task, 0, true); break;
      case TransferState::Skipped: finish(key, task, 1, true); break;
      case TransferState::Cancel: finish(key, task, 2, false); break;
    }
  }
  // Candidates were taken with their status of the scan; a status changed since then makes
  // the worker end at once.
  start_workers(*m, std::move(pre), settings.max_preprocess_tasks, running_pre, &preprocess_upload_task);
  // Preprocessing and transfer have separate limits, so a full transfer stage does not keep
  // waiting tasks from being prepared.
  start_workers(*m, std::move(transfer), settings.max_process_tasks, running_transfer, &transfer_upload_task);

  std::vector<CopyUploadOutcome> outcomes;
  if (!ended.empty()) {
    m->tasks.write([&](TaskMap& map) {
      std::vector<std::string> remote_keys;
      for (auto& [key, task] : ended) {
        // Its key now, in case a rename moved it since the scan.
        auto at = map.remove_task(*task);
        // A task someone else already took out keeps the key of the scan. Its row is still listed
        // for deletion below, but its remote session is not dropped here.
        if (!at) continue;
        key = std::move(*at);
        if (task->stored.read([](const UploadTask::Stored& s) { return s.type == TransferTaskType::RemoteUpload; })) {
          remote_keys.push_back(key);
        }
      }
      // The rows go with the tasks, so a task count of none means no row is left. One that
      // cannot be deleted is logged; the next start meets it again.
      std::vector<StoredRowId> rows;
      for (const auto& [key, task] : ended) rows.push_back({key, task->row_order.get()});
      delete_rows_from_db(*m, rows);
      if (hooks.remove_remote_upload_task) {
        for (const auto& key : remote_keys) hooks.remove_remote_upload_task(key);
      }
      // Counts per copy task id: user copies still in the map, outcomes of this pass, and outcomes
      // already numbered.
      std::map<std::string, std::uint64_t> pending, in_pass, seen;
      for (const auto& [k, t] : map.items()) {
        auto origin = t->stored.read([](const UploadTask::Stored& s) { return s.record.origin; });
        if (origin && operator_kind(*origin) == OperatorKind::User) ++pending[operator_first(*origin)];
      }
      for (const auto& c : copy_outcomes) ++in_pass[c.id];
      for (const auto& c : copy_outcomes) {
        // Tasks of the same copy left after this one. With 3 still in the map and 2 ended in this
        // pass, the first gets 3+2-0-1 = 4 and the second 3+2-1-1 = 3, so the figure falls by one
        // per outcome.
        const std::uint64_t remaining = pending[c.id] + in_pass[c.id] - seen[c.id] - 1;
        ++seen[c.id];
        outcomes.push_back({c.id, c.key, c.size, c.outcome, remaining});
      }
    });
  }
  // Called after the map lock is released, so the receiver may use the task map itself.
  if (!outcomes.empty() && hooks.record_copy_upload_outcomes) hooks.record_copy_upload_outcomes(std::move(outcomes));
  if (upload_task_count(*m) != start_count) publish_upload_tasks_changed(*m, std::move(removed_infos));
  if (!uploaded_paths.empty()) {
    if (auto emit = transfer_fs_hooks().emit_fs_change) {
      for (auto& [path, ours] : uploaded_paths) emit(path, ours);
    }
  }
}

boost::asio::awaitable<void> run_transfer_dispatcher(TransferManagerHandle m) {
  for (;;) {
    // Read before the sleep, so a stop that arrives during the sleep takes effect after one more
    // pass.
    if (m->stopped.get()) co_return;
    co_await m->clock->sleep(std::chrono::milliseconds(500));
    dispatcher_pass(m);
  }
}

boost::asio::awaitable<void> run_transfer_manager(TransferManagerHandle m) {
  // The dispatcher starts only after init_transfers has succeeded; on failure no pass runs and
  // queued tasks stay where they are.
  if (auto r = co_await init_transfers(m); !r) {
    provider_log(LogLevel::Error, fmt::format("init_transfers failed: {}", r.error().message()));
    co_return;
  }
  co_await run_transfer_dispatcher(std::move(m));
}

}  // namespace qv
