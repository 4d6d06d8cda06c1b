// The task-event channel through which background work announces its changes to the push-message
// streams, and the process-wide registries that hold running work.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channels.h"
#include "core/sharded_map.h"
#include "core/enums.h"
#include "core/logging.h"
#include "core/sync.h"

namespace qv {

// ---- event payloads ----------------------------------------------------------------------------
// Plain records of the payloads; the owning subsystems (transfers, merge tasks, update client)
// build them from their own state.

// One upload task as clients see it.
struct UploadTaskInfo {
  std::string target_path;
  std::string display_path;  // the same text as target_path
  std::uint64_t total_size = 0;
  std::uint64_t transferred_bytes = 0;
  std::string status;
  std::string message;  // of Error and FatalError, else empty
  std::int32_t status_code = 0;
  std::int32_t operator_type = 0;
  bool operator==(const UploadTaskInfo&) const = default;
};

// One folder-merge task as clients see it.
struct MergeTaskInfo {
  std::string source_path;
  std::string dest_path;
  std::int32_t status = 0;  // 1 Running, 2 Completed, 3 Failed, 4 Cancelled
  std::uint64_t processed_files = 0;
  std::uint64_t processed_folders = 0;
  std::optional<std::chrono::system_clock::time_point> created_at;
  std::optional<std::chrono::system_clock::time_point> finished_at;
  std::optional<std::string> error_message;
  std::int32_t conflict_policy = 0;
  std::int32_t is_copy = 0;
  bool operator==(const MergeTaskInfo&) const = default;
};

enum class UpdatePhase : std::uint8_t {
  UpdateAvailable = 0,
  Downloading,
  ReadyToUpdate,
  Updating,
  UpdateSuccess,
  UpdateFailed,
};

// The update client's status.
struct UpdateStatus {
  UpdatePhase update_phase = UpdatePhase::UpdateAvailable;
  std::optional<std::string> new_version;
  std::optional<std::string> message;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  bool operator==(const UpdateStatus&) const = default;
};

// ---- task events -------------------------------------------------------------------------------

struct NoChange {
  bool operator==(const NoChange&) const = default;
};
// One record of the real-time log stream, forwarded as a push message.
struct ReadyMessage {
  LogRecord record;
  bool operator==(const ReadyMessage&) const = default;
};
// Copy tasks that are neither completed nor cancelled.
struct CopyTaskCount {
  std::uint64_t count = 0;
  bool operator==(const CopyTaskCount&) const = default;
};
// Entries in the entry-reader registry.
struct EntryReaderCount {
  std::uint64_t count = 0;
  bool operator==(const EntryReaderCount&) const = default;
};
// The changed upload tasks and the transfer manager's task count.
struct UploadTasks {
  std::vector<UploadTaskInfo> tasks;
  std::uint64_t count = 0;
  bool operator==(const UploadTasks&) const = default;
};

using TaskChangeEvent =
    std::variant<NoChange, ReadyMessage, CopyTaskCount, EntryReaderCount, UploadTasks, UpdateStatus>;

// A merge-task report: the task (a list of one) and, for item events, the item's two paths.
struct MergeTaskEvent {
  std::vector<MergeTaskInfo> tasks;
  std::optional<std::string> source_path;
  std::optional<std::string> dest_path;
  bool operator==(const MergeTaskEvent&) const = default;
};

class TaskEventSubscription;

// The task-event channel. Each kind of TaskChangeEvent has a latest-value cell of its own, so a
// burst of one kind (log records) never hides the newest value of another kind from a subscriber;
// a change cell tells subscribers that some kind changed. Merge-task events go over a broadcast
// ring of 1024 slots, created without a subscriber.
class TaskEventBroadcast {
 public:
  TaskEventBroadcast();
  TaskEventBroadcast(const TaskEventBroadcast&) = delete;
  TaskEventBroadcast& operator=(const TaskEventBroadcast&) = delete;

  // Replaces the newest value of the event's kind and wakes every subscriber. Never blocks, never
  // fails; NoChange does nothing.
  void send(TaskChangeEvent event);
  // Puts the event into the next slot of the merge ring; returns the number of subscribers (0:
  // the event is dropped). Never blocks.
  std::size_t send_merge(MergeTaskEvent event);

  // A subscriber that sees the newest value of every kind sent so far, then each later change,
  // and the merge events sent from now on.
  TaskEventSubscription subscribe() const;

 private:
  friend class TaskEventSubscription;
  struct Cells;
  std::shared_ptr<Cells> cells_;
  BroadcastSender<MergeTaskEvent> merge_;
};

// One subscriber (a push-message stream). Not shared between tasks.
class TaskEventSubscription {
 public:
  TaskEventSubscription(TaskEventSubscription&&) noexcept;
  TaskEventSubscription& operator=(TaskEventSubscription&&) noexcept;
  ~TaskEventSubscription();

  // The newest value of every kind that changed since the last call, in the order ReadyMessage,
  // CopyTaskCount, EntryReaderCount, UploadTasks, UpdateStatus; empty when nothing changed.
  std::vector<TaskChangeEvent> take_changes();
  // Waits until some kind has a value this subscriber has not taken yet and returns them as
  // take_changes does. Empty only when the channel has gone.
  boost::asio::awaitable<std::vector<TaskChangeEvent>> changed();

  // The merge-task ring of this subscriber (receive() reports Lagged after an overrun).
  BroadcastReceiver<MergeTaskEvent>& merge_events() { return merge_; }

 private:
  friend class TaskEventBroadcast;
  struct Receivers;
  TaskEventSubscription(std::unique_ptr<Receivers> rx, BroadcastReceiver<MergeTaskEvent> merge);
  std::unique_ptr<Receivers> rx_;
  BroadcastReceiver<MergeTaskEvent> merge_;
};

// The process-wide channel.
TaskEventBroadcast& TASK_EVENT_BROADCAST();

// Sends the logging facility's real-time records to TASK_EVENT_BROADCAST as ReadyMessage events.
// Called once by start-up, after the log outputs are installed.
void connect_realtime_log_stream();

// ---- backup manager records ---------------------------------------------------------------------

// Sends the number of entry readers (the registry's size()).
void send_entry_reader_count(std::uint64_t count);

struct BackupEntry;  // the backup manager's record of one backup

struct BackupManager {
  std::filesystem::path config_path;  // data directory / "backup_config.json"
  std::filesystem::path status_path;  // data directory / "backup_status.json"
  // Source path -> backup, filled by the backup manager.
  std::shared_ptr<Guarded<std::map<std::string, std::shared_ptr<BackupEntry>>>> backups =
      std::make_shared<Guarded<std::map<std::string, std::shared_ptr<BackupEntry>>>>();
};

BackupManager& BACKUP_MANAGER();

// ---- registries of running work ----------------------------------------------------------------
// The records are the owning subsystems'; the registries hold them as shared handles.

struct DownloadTaskInfo;           // a running content stream
struct MergeTask;                  // a running folder merge
struct RemoteUploadTask;           // one remote upload
struct RemoteUploadServerSession;  // server side of a remote upload session
struct RemoteReadChannel;          // a pending read of a remote upload
struct RemoteUploadEventChannel;   // the event stream of one device's RemoteUploadChannel
struct RemoteUploadClientSession;  // client side of an upload session of the remote instance
struct EntryIoState;               // per-entry state of reads from download URLs

// Running content streams by id, with the id counter (starts at 1).
class ActiveDownloadTasks {
 public:
  using Map = ShardedMap<std::uint64_t, std::shared_ptr<DownloadTaskInfo>>;

  // Takes the next id and files the task under it.
  std::uint64_t register_task(std::shared_ptr<DownloadTaskInfo> task);
  std::uint64_t next_id() const { return next_id_.load(std::memory_order_relaxed); }
  Map& tasks() { return tasks_; }
  const Map& tasks() const { return tasks_; }

 private:
  std::atomic<std::uint64_t> next_id_{1};
  Map tasks_;
};

// Entry paths flushed before an upload, without repeats, in insertion order; only grows.
class HashStreamState {
 public:
  // Adds the path unless it is listed; true when added.
  bool add(std::string_view path);
  bool contains(std::string_view path) const;
  std::vector<std::string> paths() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::string> paths_;
};

ActiveDownloadTasks& ACTIVE_DOWNLOAD_TASKS();
ShardedMap<std::string, std::shared_ptr<MergeTask>>& MERGE_TASKS();
ShardedMap<std::string, std::shared_ptr<RemoteUploadTask>>& REMOTE_UPLOAD_TASKS();
ShardedMap<std::string, std::shared_ptr<RemoteUploadServerSession>>& REMOTE_UPLOAD_SERVER_SESSIONS();
ShardedMap<std::string, std::shared_ptr<RemoteReadChannel>>& REMOTE_READ_CHANNELS();
// (bearer token, device id) -> event stream (key: remote_upload_channel_key).
ShardedMap<std::string, std::shared_ptr<RemoteUploadEventChannel>>& REMOTE_UPLOAD_EVENT_CHANNELS();
// Bearer token -> device id.
ShardedMap<std::string, std::string>& REMOTE_UPLOAD_NOTIFY();
ShardedMap<std::string, std::shared_ptr<RemoteUploadClientSession>>& REMOTE_UPLOAD_CLIENT_SESSIONS();
ShardedMap<std::string, std::shared_ptr<EntryIoState>>& ENTRY_IO_MAP();
// Entry key -> when its cached download URL was last dropped.
ShardedMap<std::string, std::chrono::system_clock::time_point>& LAZY_READ_MAP();
HashStreamState& HASH_STREAM_STATE();

}  // namespace qv
