// Upload tasks and the transfer manager that holds them: the task object with one lock per
// field group, its statuses, the manager's ordered task map and the row writes that keep the
// table "transfer_tasks" in step with it.
//
// Crash rule: a task's row is written before its task can start and deleted only after the
// upload completion ran, so a restart finds every file that has not reached its cloud.
// Identity rule: a key can be queued again while an older task of it is still being taken out,
// so the map drops a task by the task object and the table drops a row by key and order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/api.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "core/task_events.h"
#include "entry/entry.h"
#include "fs/fs.h"
#include "store/sqlite.h"
#include "store/transfer_tasks_db.h"

namespace qv {

class CopySpool;
class TransferManager;

enum class TransferState : std::uint8_t {
  WaitingforPreprocessing = 0,
  Preprocessing = 1,
  Cancel = 2,
  Transfer = 3,
  Pause = 4,
  Finish = 5,
  Skipped = 6,
  Inqueue = 7,
  Ignored = 8,
  Error = 9,
  FatalError = 10,
};

struct TransferStatus {
  TransferState state = TransferState::WaitingforPreprocessing;
  std::string message;  // Error and FatalError only

  TransferStatus() = default;
  TransferStatus(TransferState s) : state(s) {}  // NOLINT(google-explicit-constructor)
  static TransferStatus error(std::string m) { return {TransferState::Error, std::move(m)}; }
  static TransferStatus fatal(std::string m) { return {TransferState::FatalError, std::move(m)}; }
  bool operator==(const TransferStatus&) const = default;
  bool is(TransferState s) const { return state == s; }

 private:
  TransferStatus(TransferState s, std::string m) : state(s), message(std::move(m)) {}
};

// "WaitingforPreprocessing", ... "FatalError".
std::string_view transfer_status_text(TransferState state);

// Reads the current time for task stamps; tests move it.
using TransferClock = std::shared_ptr<const AsyncClock>;

class UploadTask {
 public:
  UploadTask(Requester requester, TransferStatus initial, TransferStatus remembered, std::uint64_t delay_secs,
             TransferTaskType type, UploadTaskRecord record, EntryHandle entry, FileTime now, FileTime queued);
  // Lets go of the plain source of an upload into an encrypted folder that never completed.
  ~UploadTask();
  UploadTask(const UploadTask&) = delete;
  UploadTask& operator=(const UploadTask&) = delete;

  const Requester requester;
  const FileTime queued_at;
  const std::uint64_t delay_secs;

  Guarded<TransferStatus> status;
  Guarded<FileTime> updated_at;
  Guarded<TransferStatus> status_before_pause;
  Guarded<TransferStatus> status_before_error;
  Guarded<std::uint8_t> error_count;
  struct Stored {
    TransferTaskType type = TransferTaskType::Upload;
    UploadTaskRecord record;
  };
  Guarded<Stored> stored;
  Guarded<EntryHandle> entry;
  Guarded<std::uint64_t> transferred_bytes;
  // Highest count a provider reported during the running attempt (also the total, which
  // transferred_bytes never stores): tells a short upload from a complete one.
  Guarded<std::uint64_t> reported_bytes;
  Guarded<std::shared_ptr<TaskHandle<void>>> worker;
  // The copy spool of a cross-cloud copy (owned by the file-system layer).
  Guarded<std::shared_ptr<CopySpool>> copy_spool;
  // The manager whose map holds the task.
  Guarded<std::weak_ptr<TransferManager>> owner;
  // The task_order of the task's row (-1 until it is stored).
  Guarded<std::int64_t> row_order;
};
using UploadTaskHandle = std::shared_ptr<UploadTask>;

// ---- the manager -----------------------------------------------------------------------------

// The task map: insertion order, one entry per key.
class TaskMap {
 public:
  std::size_t size() const { return items_.size(); }
  UploadTaskHandle find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces in place when present, else appends.
  void insert(std::string key, UploadTaskHandle task);
  // Removes keeping the order of the rest.
  UploadTaskHandle remove(std::string_view key);
  // Removes by moving the last element into the key's place.
  UploadTaskHandle swap_remove(std::string_view key);
  // Removes the element that holds this very task, keeping the order of the rest; its key, or
  // none when the map does not hold the task (a later task may hold its key).
  std::optional<std::string> remove_task(const UploadTask& task);
  const std::vector<std::pair<std::string, UploadTaskHandle>>& items() const { return items_; }
  template <class Pred>
  std::vector<std::pair<std::string, UploadTaskHandle>> remove_if(Pred pred);

 private:
  std::vector<std::pair<std::string, UploadTaskHandle>> items_;
};

class TransferManager : public std::enable_shared_from_this<TransferManager> {
 public:
  TransferManager(std::optional<std::filesystem::path> legacy_db_path, std::shared_ptr<sqlite::Pool> db,
                  TransferClock clock);

  const std::optional<std::filesystem::path> legacy_db_path;
  const std::shared_ptr<sqlite::Pool> db;
  const TransferClock clock;
  Guarded<bool> stopped;
  Guarded<TaskMap> tasks;
  Guarded<std::int64_t> next_order;
  // Set after the first start-up run: the junk clean runs once per process.
  std::atomic<bool> junk_cleaned{false};

  FileTime now() const { return file_time_from_system(clock->now()); }
};
using TransferManagerHandle = std::shared_ptr<TransferManager>;

// Prepares the table and builds the manager (the clock defaults to the system's).
Result<TransferManagerHandle> init_transfer_tasks_db(std::shared_ptr<sqlite::Pool> pool,
                                                     std::optional<std::filesystem::path> legacy_db_path,
                                                     TransferClock clock = nullptr);
// The process-wide manager on USER_DATA_DB_POOL, built on first use; the error of the first
// build stays for the process's life.
Result<TransferManagerHandle> MAIN_DB();
// Whether MAIN_DB has been built (the shutdown step sets its stop flag only then).
bool main_db_created();

// ---- rows ------------------------------------------------------------------------------------

std::int64_t next_task_order(TransferManager& m);
// Writes the row under the next order (replacing a row of the key) and gives the order.
Result<std::int64_t> persist_upload_task(TransferManager& m, std::string_view key, TransferTaskType type,
                                         const UploadTaskRecord& record);
Result<void> update_upload_task_row(TransferManager& m, std::string_view key, TransferTaskType type,
                                    const UploadTaskRecord& record);
Result<bool> delete_task_row(TransferManager& m, std::string_view key);
void remove_keys_from_db(TransferManager& m, std::vector<std::string> keys);
// The rows of one task (key and the task's row order): a row that a later task of the same key
// wrote is left alone.
Result<void> persist_task_row(TransferManager& m, std::string_view key, UploadTask& task);
// The rows of many tasks in one transaction: all of them are durable, or none is.
Result<void> persist_task_rows(TransferManager& m, const std::vector<std::pair<std::string, UploadTaskHandle>>& tasks);
Result<bool> update_task_row(TransferManager& m, std::string_view key, const UploadTask& task);
Result<bool> delete_task_row_of(TransferManager& m, std::string_view key, const UploadTask& task);
// Moves the task's row to a new key under the next order, in one transaction: a crash leaves
// the row at one of the two keys.
Result<void> move_task_row(TransferManager& m, std::string_view from, std::string_view to, UploadTask& task);
struct StoredRowId {
  std::string key;
  std::int64_t order = -1;
};
// Deletes the rows on one connection in one transaction; failures are logged.
void delete_rows_from_db(TransferManager& m, const std::vector<StoredRowId>& rows);

// ---- accessors -------------------------------------------------------------------------------

EntryHandle upload_task_entry(const UploadTask& t);
void set_upload_task_entry(UploadTask& t, EntryHandle entry);
TransferStatus upload_task_status(const UploadTask& t);
TransferStatus upload_task_retry_status(const UploadTask& t);
void set_upload_task_retry_status(UploadTask& t, TransferStatus s);
std::uint64_t upload_task_transferred_bytes(const UploadTask& t);
UploadTaskRecord upload_task_source(const UploadTask& t);
UploadTask::Stored upload_task_kind_and_source(const UploadTask& t);
bool is_copy_upload_task(const UploadTask& t);
std::uint64_t upload_task_total_size(const UploadTask& t);
std::string upload_task_target_path(const UploadTask& t);
UploadTaskInfo upload_task_to_info(const UploadTask& t);
std::uint64_t upload_task_count(const TransferManager& m);
// Operator type code: 0 none, 1 User, 2 Backup, 3 RemoteUpload.
std::int32_t operator_type_code(const std::optional<TransferOperator>& op);

// ---- names and paths -------------------------------------------------------------------------

// '/'-separated text of a path read with both separators.
std::string path_to_slash_string(std::string_view path);
// Component-wise prefix test with both separators; a trailing separator does not count.
bool path_starts_with(std::string_view path, std::string_view prefix);
bool slash_paths_equal(std::string_view a, std::string_view b);
// The rest of path below prefix ("" for the prefix itself); none when it is not below.
std::optional<std::string> path_strip_prefix(std::string_view path, std::string_view prefix);
std::string entry_name_via_link(const Entry& entry, const std::string& fallback);
bool is_upload_ignored_extension(std::string_view file_name);

// ---- status and control ----------------------------------------------------------------------

// Stamps updated_at; on a change runs the provider hook job and, for FatalError, moves the task
// to the end of its manager's order.
void set_upload_task_status(const UploadTaskHandle& t, TransferStatus status);
void pause_upload_task(const UploadTaskHandle& t);
void resume_upload_task(const UploadTaskHandle& t);
// Copies the upload state of the entry with this key into its task's row.
void update_upload_info_by_key(TransferManager& m, const EntryKey& key);
// True when the task's entry is the one of the key (account and id).
bool upload_task_has_entry(const UploadTask& t, const EntryKey& key);

// Where background jobs of the transfer code start: the calling thread's runtime, else
// TRANSFER_RUNTIME.
boost::asio::any_io_executor transfer_job_executor();

// Publishes the upload-task change event.
void publish_upload_tasks_changed(const TransferManager& m, std::vector<UploadTaskInfo> infos);

template <class Pred>
std::vector<std::pair<std::string, UploadTaskHandle>> TaskMap::remove_if(Pred pred) {
  std::vector<std::pair<std::string, UploadTaskHandle>> removed, kept;
  for (auto& item : items_) (pred(item) ? removed : kept).push_back(std::move(item));
  items_ = std::move(kept);
  return removed;
}

}  // namespace qv
