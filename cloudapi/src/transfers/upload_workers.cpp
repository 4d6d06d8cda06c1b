// Upload workers. Each sets its phase status only from its entry status, so a second worker
// started for the same task, or one that finds the task paused or cancelled, changes nothing.
// Every failure ends in a status; nothing is returned to anyone.
#include "transfers/upload_workers.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "api/download_task_info.h"
#include "api/localfs/apilocalfile.h"
#include "config/settings.h"
#include "fs/requester.h"
#include "transfers/transfer_hooks.h"
#include "transfers/upload_queue.h"
#include "transfers/upload_spool.h"
#include "transfers/upload_startup.h"

namespace qv {

namespace {

// Moves an upload task through two passes: preprocessing tries a rapid upload, and when the
// provider cannot do one the task goes to Inqueue, from which the transfer pass sends the bytes.
// Both begin in open_phase, which checks a copy's target and source and makes sure the task has an
// entry. Transfer failures and several opening failures go to handle_upload_error, which either
// cancels the task or counts the failure and picks the next status. Running uploads report through
// update_transferred_bytes, whose highest count later decides whether an upload was complete.
void set_status(const UploadTaskHandle& t, TransferStatus s) { set_upload_task_status(t, std::move(s)); }

// Common opening of both workers: false when the worker must end at once.
boost::asio::awaitable<bool> open_phase(const UploadTaskHandle& task, TransferState entry_state,
                                        TransferState phase) {
  if (!upload_task_status(*task).is(entry_state)) co_return false;
  set_status(task, phase);
  // Remembers the entry status, not the phase: a worker started on a task that stands at the phase
  // status would be turned away by the check above.
  set_upload_task_retry_status(*task, entry_state);
  // A count left from an earlier attempt would spoil the short-upload test in
  // transfer_upload_task, for instance by hiding a short upload behind an old full count.
  task->reported_bytes.set(0);
  const UploadTaskRecord record = upload_task_source(*task);

  // Runs in both passes, so a target that appears while the task waits in Inqueue is still
  // noticed. A folder there is fatal, a file without a linked entry means the copy is skipped, and
  // a file with one lets the upload go on.
  if (is_copy_upload_task(*task)) {
    auto existing = co_await transfer_find_by_path(upload_task_target_path(*task));
    if (existing) {
      if (!entry_is_file(**existing)) {
        set_status(task, TransferStatus::fatal("A folder with same name exists"));
        co_return false;
      }
      if (!entry_linked_entry(**existing)) {
        set_status(task, TransferState::Skipped);
        co_return false;
      }
    }
    if (source_kind(record.entry_source) == SourceKind::RemotePath) {
      const std::string& p = source_text(record.entry_source);
      auto source = co_await transfer_find_by_path(p);
      if (!source) {
        // A missing source is settled here as Skipped; handle_upload_error would cancel the task
        // for NotFound and count FileDeletedOnCloud as a failure.
        if (source.error().kind() == ErrorKind::NotFound) {
          provider_log(LogLevel::Warn, fmt::format("Copy task source file no longer exists: {}", p));
          set_status(task, TransferState::Skipped);
          co_return false;
        }
        if (source.error().kind() == ErrorKind::FileDeletedOnCloud) {
          provider_log(LogLevel::Warn,
                       fmt::format("Copy task source file deleted on cloud: {} - {}", p, source.error().message()));
          set_status(task, TransferState::Skipped);
          co_return false;
        }
        co_await handle_upload_error(task, source.error());
        co_return false;
      }
    }
  }

  if (!upload_task_entry(*task) && upload_task_kind_and_source(*task).type == TransferTaskType::Upload) {
    // Restored without its entry: the destination could not be found at start-up.
    const TaskRow row{upload_task_target_path(*task), task->row_order.get(), TransferTaskType::Upload, record};
    auto restored = co_await load_unuploaded_file(row);
    if (!restored) {
      // Retry goes straight to count_upload_failure, because handle_upload_error would turn a
      // NotFound from the look-up into a cancel and end the retries.
      if (co_await settle_failed_restore(row, restored.error()) == RestoreVerdict::Retry) {
        count_upload_failure(task, restored.error());
      } else {
        set_status(task, TransferState::Cancel);
      }
      co_return false;
    }
    set_upload_task_entry(*task, *restored);
  }
  // Reached without an entry by task types other than Upload. The result starts out as a failure,
  // so a build without the hook takes the same error path as a hook that failed.
  if (!upload_task_entry(*task)) {
    auto prepare = transfer_fs_hooks().prepare_upload_destination;
    // No co_await inside a conditional expression: GCC 12 destroys its temporaries twice.
    Result<EntryHandle> made = fail(ErrorKind::Unsupported, "prepare_upload_destination is not available in this build");
    if (prepare) {
      Requester requester = own_process_caller("upload");
      made = co_await prepare(std::move(requester), record, task);
    }
    if (!made) {
      co_await handle_upload_error(task, made.error());
      co_return false;
    }
    set_upload_task_entry(*task, *made);
  }
  co_return true;
}

// The encrypted-folder limit; false (and FatalError) when the target link is too large.
bool within_encrypted_limit(const UploadTaskHandle& task, const Entry& entry) {
  EntryHandle link = entry_target_link(entry);
  if (!link) return true;
  // The limit is in KB and 0 switches it off. With the default of 4194304 KB, a link of exactly
  // 4294967296 bytes passes and one byte more is fatal.
  const std::uint64_t limit = encrypted_file_max_size_kb();
  if (limit != 0 && entry_size(*link) > limit * 1024) {
    set_status(task, TransferStatus::fatal(fmt::format("encrypted file size exceeded max {} KB", limit)));
    return false;
  }
  return true;
}

// The open steps of the file-system layer, as the task's requester.
Result<void> check_open(const UploadTask& task, const Entry& entry) {
  // The caller passes these refusals to handle_upload_error, so they count as failures and can be
  // retried instead of being fatal at once.
  if (entry_is_dir(entry)) {
    return fail(ErrorKind::IsADirectory, fmt::format("can't open a directory as file {}", entry_full_path(entry)));
  }
  if (auto refused = refused_by_block_list(task.requester)) {
    return fail(ErrorKind::PermissionDenied, fmt::format("process {} is not allowed to open file", *refused));
  }
  if (entry_is_corrupted(entry)) {
    return fail(ErrorKind::InvalidData, fmt::format("open {} error: file corrupted", entry_name(entry)));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<void> preprocess_upload_task(UploadTaskHandle task) {
  if (!co_await open_phase(task, TransferState::WaitingforPreprocessing, TransferState::Preprocessing)) co_return;
  EntryHandle entry = upload_task_entry(*task);
  // Hashes and shadow id are emptied before rapid_upload gets the entry, so it does not start from
  // values of an earlier attempt.
  clear_entry_locked_map(entry->cells().hashes);
  clear_locked_optional_text(entry->cells().shadow_id);
  if (!within_encrypted_limit(task, *entry)) co_return;
  const bool plain = !entry_target_link(*entry);
  // The spool must be ready before the rapid upload runs. Only the CantRapidUpload outcome goes on
  // to use it; each other outcome drops it from the task.
  co_await prepare_copy_spool(*task, entry);

  auto rapid = co_await entry_api(*entry)->rapid_upload(entry, plain, task);
  if (rapid) {
    task->copy_spool.set(nullptr);
    co_await transfer_reparent_upload_entry(entry, true);
    set_status(task, TransferState::Finish);
    co_return;
  }
  // Puts the shown progress back to 0 and, for a file that is not empty, waits here while the task
  // is paused, so the outcome below does not overwrite Pause.
  co_await update_transferred_bytes(task, 0);
  const AppError& e = rapid.error();
  if (e.kind() == ErrorKind::RapidUpload) {
    const auto& r = std::get<RapidUploadError>(e.payload());
    // The ordinary way into the second pass, not a failure. Inqueue is set after the spool step
    // because transfer_upload_task may start from that status.
    if (r.kind == RapidUploadError::Kind::CantRapidUpload) {
      co_await upload_from_copy_spool(*task, entry);
      set_status(task, TransferState::Inqueue);
      co_return;
    }
    task->copy_spool.set(nullptr);
    const bool bare = r.kind == RapidUploadError::Kind::FileNameExists || r.kind == RapidUploadError::Kind::Fatal;
    set_status(task, TransferStatus::fatal(bare ? r.text : r.display()));
    co_return;
  }
  // Any other error is fatal at once, without going through the failure count.
  task->copy_spool.set(nullptr);
  set_status(task, TransferStatus::fatal(e.message()));
}

boost::asio::awaitable<void> transfer_upload_task(UploadTaskHandle task) {
  if (!co_await open_phase(task, TransferState::Inqueue, TransferState::Transfer)) co_return;
  EntryHandle entry = upload_task_entry(*task);
  if (!entry) {
    provider_log(LogLevel::Error,
                 fmt::format("upload error: entry {} is none in transfertask", upload_task_target_path(*task)));
    set_status(task, TransferStatus::fatal("entry is none"));
    co_return;
  }
  if (!within_encrypted_limit(task, *entry)) co_return;
  const bool plain = !entry_target_link(*entry);
  if (auto opened = check_open(*task, *entry); !opened) {
    co_await handle_upload_error(task, opened.error());
    co_return;
  }
  auto source = std::make_shared<TransferSource>(upload_task_source(*task).entry_source);
  auto uploaded = co_await entry_api(*entry)->upload(entry, source, plain, task);
  if (uploaded) {
    // A provider that reported progress but stopped short of the size did not store the file.
    const std::uint64_t total = upload_task_total_size(*task);
    // With a total of 1000, a highest report of 600 turns the success into a recoverable failure.
    // A report of 0 means the provider gave no progress, so its success stands.
    const std::uint64_t reported = task->reported_bytes.get();
    if (reported > 0 && reported < total) {
      uploaded = fail(AppError(UploadFailure{
          UploadFailure::Kind::Recoverable,
          fmt::format("upload of {} ended after {} of {} bytes", upload_task_target_path(*task), reported, total)}));
    }
  }
  if (!uploaded) {
    provider_log(LogLevel::Error,
                 fmt::format("upload error for {}: {}", upload_task_target_path(*task), uploaded.error().message()));
    co_await handle_upload_error(task, uploaded.error());
    co_return;
  }
  // Done before the status changes, so whoever sees Finish finds this step already behind it.
  co_await transfer_reparent_upload_entry(entry, true);
  set_status(task, TransferState::Finish);
}

boost::asio::awaitable<void> handle_upload_error(UploadTaskHandle task, AppError e) {
  // A vanished file cannot be helped by a retry, so it is cancelled without touching error_count.
  const bool gone = e.kind() == ErrorKind::NotFound || (e.kind() == ErrorKind::Io && e.os_code() == ENOENT);
  if (gone) {
    co_await finish_cancelled_upload(task);
    co_return;
  }
  count_upload_failure(task, e);
}

void count_upload_failure(const UploadTaskHandle& task, const AppError& e) {
  // The count stops at 255, since wrapping to 0 would open a new round of retries.
  const std::uint8_t count = task->error_count.write([](std::uint8_t& c) {
    if (c < 255) ++c;
    return c;
  });
  // Tested first, so it also bounds the restarts below: four fatal upload failures each send the
  // task back to preprocessing, the fifth ends it in FatalError.
  if (count > 4) {
    set_status(task, TransferStatus::fatal(e.message()));
  } else if (e.kind() == ErrorKind::RapidUpload &&
             std::get<RapidUploadError>(e.payload()).kind == RapidUploadError::Kind::Fatal) {
    // Nothing to retry: the provider (or the instance that runs the upload) gave up for good.
    set_status(task, TransferStatus::fatal(std::get<RapidUploadError>(e.payload()).text));
  } else if (e.kind() == ErrorKind::UploadError &&
             std::get<UploadFailure>(e.payload()).kind == UploadFailure::Kind::Fatal) {
    set_status(task, TransferState::WaitingforPreprocessing);
  } else {
    set_status(task, TransferStatus::error(e.message()));
  }
}

boost::asio::awaitable<void> update_transferred_bytes(UploadTaskHandle task, std::uint64_t bytes) {
  // Recorded before the early return and the pause, so the full count is kept too and a late,
  // lower report cannot reduce it.
  task->reported_bytes.write([&](std::uint64_t& r) { r = std::max(r, bytes); });
  // A report of the full size is not held by a pause; with a total of 1000, 600 may wait below but
  // 1000 returns here.
  if (bytes >= upload_task_total_size(*task)) co_return;
  // A task whose manager is gone still needs a clock to wait on, so the system clock steps in.
  auto owner = task->owner.get().lock();
  auto clock = owner ? owner->clock : system_async_clock();
  while (upload_task_status(*task).is(TransferState::Pause)) co_await clock->sleep(std::chrono::milliseconds(100));
  task->transferred_bytes.set(bytes);
}

std::uint64_t encrypted_file_max_size_kb() {
  const char* raw = std::getenv("ENCRYPTED_FILE_MAX_SIZE_KB_3501");
  if (!raw) return kDefaultEncryptedFileMaxSizeKb;
  std::string_view v(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultEncryptedFileMaxSizeKb;
  std::uint64_t out = 0;
  // The whole text must be a number: "+5120" gives 5120, while "5120KB", "-1" or a value too large
  // for 64 bits gives the default.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultEncryptedFileMaxSizeKb;
  return out;
}

void install_localfs_upload_hooks(TransferManagerHandle m) {
  // Starts from the hooks already installed, so those not assigned here are kept.
  LocalFsUploadHooks hooks = localfs_upload_hooks();
  hooks.report_progress = [](std::shared_ptr<UploadTask> task, std::uint64_t bytes) -> boost::asio::awaitable<void> {
    if (task) co_await update_transferred_bytes(std::move(task), bytes);
  };
  hooks.task_entry = [](const std::shared_ptr<UploadTask>& task) -> EntryHandle {
    return task ? upload_task_entry(*task) : nullptr;
  };
  // The hooks hold the manager weakly, so they do not prolong its life and do nothing once it is
  // gone.
  std::weak_ptr<TransferManager> weak = m;
  hooks.upload_info_changed = [weak](const std::string& id) {
    // Ids of the local-folder provider are absolute paths, unique across its accounts; the
    // task is still found by account, the one whose entry carries the id on a local folder.
    auto manager = weak.lock();
    if (!manager) return;
    // The handle is copied out so that the row write happens after the map's lock is released. The
    // first match in map order wins.
    auto task = manager->tasks.read([&](const TaskMap& map) -> UploadTaskHandle {
      for (const auto& [k, t] : map.items()) {
        EntryHandle e = upload_task_entry(*t);
        if (e && entry_id(*e) == id && entry_api(*e)->is_local()) return t;
      }
      return nullptr;
    });
    if (task) {
      if (EntryHandle e = upload_task_entry(*task)) update_upload_info_by_key(*manager, entry_key(*e));
    }
  };
  hooks.entry_upload_text_changed = [weak](const EntryHandle& entry) {
    if (auto manager = weak.lock(); manager && entry) update_upload_info_by_key(*manager, entry_key(*entry));
  };
  set_localfs_upload_hooks(std::move(hooks));
}

}  // namespace qv
