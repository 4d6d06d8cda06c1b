// Queueing, cancelling and re-keying. The task map lock is never held across an await; rows
// are written before a task becomes visible in the map.
#include "transfers/upload_queue.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "api/download_task_info.h"
#include "config/settings.h"
#include "core/text.h"
#include "crypt/crypted_name.h"
#include "entry/local_tmp_file.h"
#include "transfers/transfer_hooks.h"
#include "transfers/transfers.h"

namespace qv {

namespace {

// Fills the stored form of a task from its upload entry. The field names do not match the getters:
// the entry's shadow id goes into upload_string, and the id it replaces into shadow_file_id.
UploadTaskRecord record_of_entry(const Entry& upload, TransferSource source, std::string dest_path,
                                 std::string filename) {
  UploadTaskRecord r;
  r.entry_source = std::move(source);
  r.dest_path = std::move(dest_path);
  r.filename = std::move(filename);
  r.size = entry_size(upload);
  r.upload_filename = entry_upload_target(upload);
  r.upload_string = entry_shadow_id(upload);
  r.shadow_file_id = entry_replaced_id(upload);
  return r;
}

}  // namespace

boost::asio::awaitable<Result<void>> add_upload_task(Requester requester, TransferManagerHandle m,
                                                     EntryHandle entry, bool no_delay) {
  // An entry shown in search results uploads the entry it stands for.
  EntryHandle upload = entry;
  if (auto ref = entry_source_ref(*entry); ref && ref->underlying) upload = ref->underlying;

  // Stops earlier tasks of the same entry whatever key they stand under; insert_upload_task
  // replaces only a task with the same key. This waits for their workers, so an old upload of this
  // entry has ended before the new record is built.
  co_await remove_upload_tasks_of_entry(m, entry_key(*upload));

  std::shared_ptr<LocalTmpFile> local = entry_local_entry(*upload);
  TransferSource source;
  if (local && local->local) {
    // The local entry's id serves as the path of the temporary file; finish_cancelled_upload
    // unlinks this text when the task has no entry.
    source = make_source(SourceKind::SourcePath, entry_id(*local->local));
  } else if (upload->inline_content) {
    // Content held in memory travels with the task, so a restart can still upload it.
    source = make_source_content(*upload->inline_content);
  } else {
    // Nothing held here to upload: a provider that writes in place (a local folder) has it.
    provider_log(LogLevel::Error,
                 fmt::format("add_upload_task error: {}'s localentry is none", entry_full_path(*upload)));
    // Reported as success, since there is nothing to upload; the caller cannot tell this from a
    // queued task.
    co_return Result<void>{};
  }
  EntryHandle parent = entry_parent(*upload);
  if (!parent) {
    provider_log(LogLevel::Error, "add_upload_task error: entry has no parent");
    co_return Result<void>{};
  }
  UploadTaskRecord record = record_of_entry(*upload, std::move(source), path_to_slash_string(entry_full_path(*parent)),
                                            entry_name(*upload));
  // Stores which parts of the local file were written, as start and end pairs. For content held in
  // memory the ranges stay unset.
  if (local = entry_local_entry(*upload); local && local->local) {
    DataRanges ranges;
    for (const auto& r : written_ranges_copy(*local)) ranges.emplace_back(r.start, r.end);
    record.local_data_range = std::move(ranges);
  }
  // An ignored file still gets a task and a row; the dispatcher moves it on once its name is no
  // longer ignored.
  const TransferStatus status = is_upload_ignored_extension(entry_name_via_link(*upload, record.filename))
                                    ? TransferStatus(TransferState::Ignored)
                                    : TransferStatus(TransferState::WaitingforPreprocessing);
  const FileTime now = m->now();
  const FileTime queued = m->now();
  // With a delay of 0 the next dispatcher pass can already take the task.
  const std::uint64_t delay = no_delay ? 0 : system_settings_clone().upload_delay_secs;
  auto task = std::make_shared<UploadTask>(std::move(requester), status, status, delay, TransferTaskType::Upload,
                                           std::move(record), upload, now, queued);
  // Taken before the await, so the notice shows the task as it was queued, even if a worker has
  // started on it meanwhile.
  UploadTaskInfo info = upload_task_to_info(*task);
  if (auto inserted = co_await insert_upload_task(m, task); !inserted) co_return inserted;
  publish_upload_tasks_changed(*m, {std::move(info)});
  co_return Result<void>{};
}

// Matches by account and id instead of by key, so it also finds tasks whose key a rename has
// changed. The tasks leave the map in one step, which keeps the dispatcher from starting them
// again; their workers are then stopped outside the lock.
boost::asio::awaitable<void> remove_upload_tasks_of_entry(TransferManagerHandle m, EntryKey key) {
  auto removed = m->tasks.write([&](TaskMap& map) {
    return map.remove_if([&](const auto& item) { return upload_task_has_entry(*item.second, key); });
  });
  if (removed.empty()) co_return;
  // The rows go by key and order: the key may have been queued again while a worker ended.
  std::vector<StoredRowId> rows;
  for (auto& [k, task] : removed) {
    if (task->stored.read([](const UploadTask::Stored& s) { return s.type == TransferTaskType::RemoteUpload; })) {
      if (auto drop = transfer_service_hooks().remove_remote_upload_task) drop(k);
    }
    co_await abort_task_worker(task);
    rows.push_back({k, task->row_order.get()});
  }
  // Deleted only after every worker has been joined.
  delete_rows_from_db(*m, rows);
}

// Puts a task under its target path, replacing any task already there, and returns once the
// replaced worker has ended. On failure the map is unchanged and the task is not queued.
boost::asio::awaitable<Result<void>> insert_upload_task(TransferManagerHandle m, UploadTaskHandle task) {
  const std::string key = upload_task_target_path(*task);
  // Set before the task becomes visible, so that whoever finds it in the map finds its owner too.
  task->owner.set(m);
  // The row and the map change together: two tasks queued at once under one key leave the row
  // of the task that the map holds.
  auto replaced = m->tasks.write([&](TaskMap& map) -> Result<UploadTaskHandle> {
    // The row comes first: if it cannot be stored, the old task stays in the map with its worker
    // running.
    if (auto stored = persist_task_row(*m, key, *task); !stored) return fail(stored.error());
    auto old = map.remove(key);
    map.insert(key, task);
    return old;
  });
  if (!replaced) {
    provider_log(LogLevel::Error,
                 fmt::format("insert upload task {} into db failed: {}", key, replaced.error().diagnostic()));
    co_return fail(replaced.error());
  }
  // Waits outside the map lock. The second test covers the same task being inserted again, whose
  // own worker must not be stopped.
  if (*replaced && *replaced != task) co_await abort_task_worker(*replaced);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::string>> add_copy_upload_task(
    TransferManagerHandle m, TransferOperator origin, std::string source_path, std::string dest_folder,
    std::optional<std::string> file_name, std::uint64_t size, std::uint64_t delay_secs, bool start_paused,
    bool skip_if_queued) {
  std::vector<CopyUploadSpec> one;
  one.push_back(CopyUploadSpec{std::move(origin), std::move(source_path), std::move(dest_folder), std::move(file_name),
                               size, delay_secs, start_paused, skip_if_queued});
  auto queued = co_await add_copy_upload_tasks(m, std::move(one));
  // One spec always yields exactly one result, so front() exists.
  co_return std::move(queued.front());
}

// Returns one result per spec, in the order of the specs. All tasks are built first and then
// stored together, so a large copy takes the map lock once.
boost::asio::awaitable<std::vector<Result<std::string>>> add_copy_upload_tasks(TransferManagerHandle m,
                                                                               std::vector<CopyUploadSpec> specs) {
  std::vector<Result<std::string>> keys;
  keys.reserve(specs.size());
  std::vector<std::pair<std::string, UploadTaskHandle>> made;
  // Maps a built task back to its spec, since specs without a file name build none: if the second
  // of three fails, made holds two tasks and made_index is {0, 2}.
  std::vector<std::size_t> made_index;
  for (CopyUploadSpec& spec : specs) {
    const auto last = path_name(path_to_slash_string(spec.source_path));
    if (!last) {
      // Fails this spec alone; the others are still queued.
      keys.emplace_back(fail(ErrorKind::NotFound, "source file name not found"));
      continue;
    }
    UploadTaskRecord r;
    r.entry_source = make_source(SourceKind::RemotePath, spec.source_path);
    r.dest_path = path_to_slash_string(spec.dest_folder);
    // A given name renames the copy; otherwise it keeps the last part of the source path.
    r.filename = spec.file_name ? *spec.file_name : to_lossy_utf8(*last);
    r.size = spec.size;
    r.origin = std::move(spec.origin);
    const FileTime now = m->now();
    const FileTime queued = m->now();
    // Copies start without an entry; the destination is resolved later through the
    // prepare_upload_destination hook. Code that handles tasks must therefore expect a null entry.
    auto task = std::make_shared<UploadTask>(
        own_process_caller("upload"),
        spec.start_paused ? TransferStatus(TransferState::Pause)
                          : TransferStatus(TransferState::WaitingforPreprocessing),
        TransferState::WaitingforPreprocessing, spec.delay_secs, TransferTaskType::Copy, std::move(r), nullptr, now,
        queued);
    task->owner.set(m);
    std::string key = upload_task_target_path(*task);
    keys.emplace_back(key);
    made_index.push_back(keys.size() - 1);
    made.emplace_back(std::move(key), std::move(task));
  }
  std::vector<UploadTaskHandle> replaced;
  // As in insert_upload_task, the rows and the map change together under the map's lock.
  auto stored = m->tasks.write([&](TaskMap& map) -> Result<void> {
    std::vector<std::pair<std::string, UploadTaskHandle>> fresh;
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < made.size(); ++i) {
      // A skipped spec still returns its key as a success. Only the map is asked, so two specs of
      // one key within the same call do not skip each other.
      if (specs[made_index[i]].skip_if_queued && map.contains(made[i].first)) continue;
      // Two specs of one key: the later one is the task the map keeps.
      if (auto [it, added] = at.try_emplace(made[i].first, fresh.size()); !added) {
        // Takes the earlier one's place, so each key is stored once: keys A, B, A give the third
        // task followed by the second.
        fresh[it->second] = made[i];
        continue;
      }
      fresh.push_back(made[i]);
    }
    // Returning here leaves the map untouched, and none of the new tasks becomes visible.
    if (auto rows = persist_task_rows(*m, fresh); !rows) return rows;
    for (auto& [key, task] : fresh) {
      // Only collected here, because stopping a worker suspends and the map lock must not be held
      // then.
      if (auto old = map.remove(key); old && old != task) replaced.push_back(std::move(old));
      map.insert(key, task);
    }
    return {};
  });
  if (!stored) {
    provider_log(LogLevel::Error,
                 fmt::format("insert {} copy upload tasks into db failed: {}", made.size(), stored.error().diagnostic()));
    // The rows are stored as one group, so a failure counts for every built task, including those
    // that would have been skipped. Specs that failed earlier keep their own error.
    for (std::size_t i : made_index) keys[i] = fail(stored.error());
  }
  for (UploadTaskHandle& old : replaced) co_await abort_task_worker(std::move(old));
  co_return keys;
}

// Stops the task's worker and waits until it has ended. The handle is swapped out in one step, so
// of two callers only one aborts and joins; the other finds null and returns at once without
// waiting.
boost::asio::awaitable<void> abort_task_worker(UploadTaskHandle task) {
  auto worker = task->worker.write([](auto& w) { return std::exchange(w, nullptr); });
  if (!worker) co_return;
  worker->abort();
  (void)co_await worker->join();
}

// ---- cancelling ------------------------------------------------------------------------------

boost::asio::awaitable<void> cancel_upload_task(UploadTaskHandle task) {
  // The worker must have ended first, or it could still change the status or use the entry while
  // finish_cancelled_upload cleans up.
  co_await abort_task_worker(task);
  co_await finish_cancelled_upload(task);
}

// Cleans up after a cancelled task and marks it Cancel; it does not stop a worker itself. A task
// with an entry goes through the file-system layer's completion step, while one without has at
// most a temporary file to delete.
boost::asio::awaitable<void> finish_cancelled_upload(UploadTaskHandle task) {
  task->copy_spool.set(nullptr);
  if (EntryHandle e = upload_task_entry(*task)) {
    co_await transfer_reparent_upload_entry(e, false);
    // The handles are passed as parameters, not captured: the coroutine outlives this lambda
    // object, and captures would go with it, while parameters live in the coroutine's own frame.
    auto job = [](CloudStorageApiHandle api, UploadTaskHandle t) -> boost::asio::awaitable<void> {
      (void)co_await api->on_upload_cancelled(t);
    };
    // Detached, so cancelling does not wait for the provider, whose answer is ignored.
    spawn(transfer_job_executor(), job(entry_api(*e), task)).detach();
  } else {
    auto stored = upload_task_kind_and_source(*task);
    // Only an Upload task's SourcePath names a temporary file. The source of a copy is the file
    // being copied and must not be deleted.
    if (stored.type == TransferTaskType::Upload && source_kind(stored.record.entry_source) == SourceKind::SourcePath) {
      const std::string path = source_text(stored.record.entry_source);
      // Returns errno itself, because it is kept per thread and would be lost once the coroutine
      // resumes on another one.
      auto removal = [path]() -> int { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
      const int err = co_await spawn_blocking(removal);
      if (err != 0) {
        provider_log(LogLevel::Error,
                     fmt::format("error delete tempfile in cancelling transfer task {} {}", path, std::strerror(err)));
      }
    }
  }
  // Set last: from here on the dispatcher may remove the task and its row, which it does on a
  // later pass.
  set_upload_task_status(task, TransferState::Cancel);
}

// Copies the keys and handles, so callers can await or change the map while they go through the
// list. A task in it may have left the map by then.
std::vector<std::pair<std::string, UploadTaskHandle>> snapshot_upload_tasks(const TransferManager& m) {
  return m.tasks.read([](const TaskMap& map) { return map.items(); });
}

boost::asio::awaitable<void> on_deleted(TransferManagerHandle m, std::string path) {
  provider_log(LogLevel::Debug, fmt::format("transfer_task on_deleted {}", path));
  // Tasks are cancelled one after another, and the call returns when the last one is marked
  // Cancel. They stay in the map until the dispatcher collects them.
  for (auto& [key, task] : snapshot_upload_tasks(*m)) {
    if (path_starts_with(key, path)) co_await cancel_upload_task(task);
  }
}

// Returns at once; a detached job cancels the tasks in turn. The list is a parameter of the
// coroutine for the same reason as in finish_cancelled_upload.
void cancel_upload_tasks(std::vector<UploadTaskHandle> tasks) {
  auto job = [](std::vector<UploadTaskHandle> list) -> boost::asio::awaitable<void> {
    for (auto& t : list) co_await cancel_upload_task(t);
  };
  spawn(transfer_job_executor(), job(std::move(tasks))).detach();
}

void cancel_all_upload_tasks(TransferManagerHandle m) {
  std::vector<UploadTaskHandle> tasks;
  for (auto& [k, t] : snapshot_upload_tasks(*m)) tasks.push_back(t);
  cancel_upload_tasks(std::move(tasks));
}

void cancel_upload_tasks_by_keys(TransferManagerHandle m, std::vector<std::string> keys) {
  std::vector<UploadTaskHandle> tasks;
  m->tasks.read([&](const TaskMap& map) {
    for (const auto& k : keys) {
      // Keys without a task are passed over silently.
      if (auto t = map.find(k)) tasks.push_back(t);
    }
  });
  cancel_upload_tasks(std::move(tasks));
}

void cancel_upload_tasks_of_copy_task(TransferManagerHandle m, std::string copy_task_id) {
  std::vector<UploadTaskHandle> tasks;
  for (auto& [k, t] : snapshot_upload_tasks(*m)) {
    // The id alone is not enough: operator_first holds a copy task's id only for origins of the
    // User kind, so the kind is tested first.
    const bool ours = t->stored.read([&](const UploadTask::Stored& s) {
      return s.record.origin && operator_kind(*s.record.origin) == OperatorKind::User &&
             operator_first(*s.record.origin) == copy_task_id;
    });
    if (ours) tasks.push_back(t);
  }
  cancel_upload_tasks(std::move(tasks));
}

// ---- renames ---------------------------------------------------------------------------------

namespace {

// The crypt link of an upload into an encrypted folder: its task's entry is the stored file,
// whose target (the entry it stands for in the folder) holds the link with the password.
std::shared_ptr<const CryptLink> encrypted_upload_link(const Entry& e) {
  // Null when the entry has no target or the target has no crypt link, which on_renamed takes as a
  // plain upload.
  const EntryHandle target = entry_target_link(e);
  return target ? target->cells().crypt_link.get() : nullptr;
}

// The stored file of an encrypted upload renamed in its folder takes the stored form of the
// new name, and the entry it stands for the new name itself, so that the completed upload ends
// under the new name. Only a provider of stored names ever sees the stored file's name.
void rename_encrypted_upload(const Entry& e, const CryptLink& link, std::string_view new_name) {
  // Encrypted before anything is changed, so a failure leaves both names as they were.
  auto stored = encrypt_file_name(new_name, link.password);
  if (!stored) {
    provider_log(LogLevel::Error, fmt::format("rename of encrypted upload {} failed: {}", entry_full_path(e),
                                              stored.error().diagnostic()));
    return;
  }
  attr_set_name(e.cells().attrib, *stored);
  if (const EntryHandle target = entry_target_link(e)) attr_set_name(target->cells().attrib, new_name);
}

}  // namespace

// Moves every task at or under the old path to the new one. Under one write lock it updates each
// task's entry, record and row in turn, and then changes the keys of the map, so no other thread
// sees a half-done rename.
void on_renamed(TransferManager& m, const std::string& from, const std::string& to) {
  provider_log(LogLevel::Debug, fmt::format("on_renamed from {} to {}", from, to));
  // Without a real change the rows need no rewriting.
  if (slash_paths_equal(from, to)) return;
  m.tasks.write([&](TaskMap& map) {
    struct Rekey {
      std::string old_key, new_key;
      UploadTaskHandle task;
    };
    std::vector<Rekey> moves;
    for (const auto& [key, task] : map.items()) {
      if (!path_starts_with(key, from)) continue;
      auto rest = path_strip_prefix(key, from);
      if (!rest) {
        provider_log(LogLevel::Warn,
                     fmt::format("Failed to strip prefix '{}' from task key '{}' during rename", from, key));
        continue;
      }
      // Renaming /a/b to /a/x turns the key /a/b/c.txt into the rest c.txt and the target
      // /a/x/c.txt, thus the folder /a/x and the name c.txt. An empty rest means the task's own
      // file was renamed.
      const std::string target = rest->empty() ? to : join_windows_path(to, *rest);
      EntryHandle e = upload_task_entry(*task);
      const std::string slash_target = path_to_slash_string(target);
      const auto parent = path_parent(slash_target);
      // A target without a parent has no folder to upload into, so the task keeps its old key.
      if (!parent) continue;
      std::optional<std::string> upload_name;
      if (e) {
        TransferStatus s = upload_task_status(*task);
        // Looks behind a failure and then behind a pause, in this order, since a failed task may
        // have been paused before. A paused transfer thus still counts as under way.
        if (s.is(TransferState::Error) || s.is(TransferState::FatalError)) s = task->status_before_error.get();
        if (s.is(TransferState::Pause)) s = task->status_before_pause.get();
        const bool under_way = s.is(TransferState::Preprocessing) || s.is(TransferState::Transfer) ||
                               s.is(TransferState::Inqueue);
        const auto crypt = encrypted_upload_link(*e);
        // An upload under way goes on under the name it started with: for an encrypted upload
        // the stored file's own name (bare, as the completion renames it in its folder), never
        // the plain path.
        if (under_way && !entry_upload_target(*e))
          set_locked_optional_text(e->cells().upload_target, crypt ? entry_name(*e) : from);
        // Read after the line above may have set it, so the stored record gets the same upload
        // name as the entry.
        upload_name = entry_upload_target(*e);
        const auto old_parent = path_parent(path_to_slash_string(key));
        // Only for a rename of the file itself within its folder, such as /v/a.txt to /v/b.txt. A
        // renamed parent folder or a move elsewhere leaves the stored file's name alone.
        if (crypt && rest->empty() && old_parent && slash_paths_equal(*old_parent, *parent)) {
          if (auto name = path_name(slash_target)) rename_encrypted_upload(*e, *crypt, to_lossy_utf8(*name));
        }
      }
      // The record has to change first, because the new key is worked out from the task right
      // after.
      task->stored.write([&](UploadTask::Stored& st) {
        st.record.dest_path = path_to_slash_string(*parent);
        if (auto name = path_name(slash_target)) st.record.filename = to_lossy_utf8(*name);
        if (e) st.record.upload_filename = upload_name;
      });
      const std::string new_key = upload_task_target_path(*task);
      if (new_key != key) {
        // A row that cannot be moved is logged, and the task still gets its new key in the map.
        if (auto moved = move_task_row(m, key, new_key, *task); !moved) {
          provider_log(LogLevel::Error,
                       fmt::format("rename of task row {} to {} failed: {}", key, new_key, moved.error().diagnostic()));
        }
      } else {
        (void)update_task_row(m, new_key, *task);
      }
      // Noted for later, so the map does not change while its items are being walked.
      moves.push_back({key, new_key, task});
    }
    for (auto& mv : moves) {
      if (mv.new_key == mv.old_key) continue;
      // The task is briefly under both keys, which the write lock hides from others.
      map.insert(mv.new_key, mv.task);
      map.swap_remove(mv.old_key);
    }
  });
}

// Moves the entries at or under a renamed path to the new path: from /a to /b, the path /a/c/d
// leaves the rest c/d and becomes /b/c/d.
void rebase_path_keyed_map(LocalEntries& table, const std::string& from, const std::string& to) {
  for (const auto& [path, entry] : table.all()) {
    auto rest = path_strip_prefix(path, from);
    if (!rest) continue;
    // An entry that is already gone by now is not put back under the new path.
    if (!table.remove(path)) continue;
    std::string moved = rest->empty() ? to : to + "/" + path_to_slash_string(*rest);
    table.insert(path_to_slash_string(moved), entry);
  }
}

// Connects the hooks of transfers.h to this manager, replacing any set installed before. The two
// id-based hooks stay empty, as the key-based ones are preferred where both exist. Each hook holds
// the manager's handle, which keeps the manager alive while the hooks are installed.
void install_transfer_queue(TransferManagerHandle m) {
  TransferHooks hooks;
  hooks.remove_upload_tasks_of_entry = [m](EntryKey key) { return remove_upload_tasks_of_entry(m, std::move(key)); };
  hooks.update_upload_info_of_entry = [m](const EntryKey& key) { update_upload_info_by_key(*m, key); };
  hooks.add_upload_task = [m](Requester r, EntryHandle e, bool no_delay) {
    return add_upload_task(std::move(r), m, std::move(e), no_delay);
  };
  hooks.on_deleted = [m](std::string path) { return on_deleted(m, std::move(path)); };
  hooks.on_renamed = [m](const std::string& from, const std::string& to) { on_renamed(*m, from, to); };
  set_transfer_hooks(std::move(hooks));
}

}  // namespace qv
