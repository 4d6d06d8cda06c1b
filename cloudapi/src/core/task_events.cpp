/*
 * Passes state changes from senders to subscribers and owns the process-wide task registries. A
 * sent event overwrites the cell of its kind and then bumps one shared change cell; a subscription
 * sleeps on the change cell alone and afterwards collects the kinds that changed. A slow
 * subscriber therefore gets the newest value of each kind, not every value sent. Merge events
 * travel on a separate broadcast channel. The registries are function-local statics, built on
 * first use.
 */
#include "core/task_events.h"

#include "core/globalvars.h"

namespace qv {

// ---- channel -----------------------------------------------------------------------------------

// One latest-value cell per kind (empty until its first send) and the change cell, which counts
// sends of any kind. The receivers made with the cells (version 0) are the first subscriptions
// that subscribers copy.
struct TaskEventBroadcast::Cells {
  template <class T>
  struct Cell {
    // Must stay declared before first, which is initialised from it; members are built in
    // declaration order. The same holds for any and any_first.
    WatchSender<std::optional<T>> tx{std::nullopt};
    WatchReceiver<std::optional<T>> first = tx.subscribe();
  };
  Cell<ReadyMessage> ready;
  Cell<CopyTaskCount> copy_tasks;
  Cell<EntryReaderCount> entry_readers;
  Cell<UploadTasks> uploads;
  Cell<UpdateStatus> update;
  WatchSender<std::uint64_t> any{0};
  WatchReceiver<std::uint64_t> any_first = any.subscribe();
  // Supplies the numbers written to the change cell. Concurrent senders may store theirs in either
  // order, which does no harm because subscriptions use only the fact of a change, not the number.
  std::atomic<std::uint64_t> sends{0};
};

// One receiver for each cell. subscribe() fills this by position, so the field order here and
// there must match.
struct TaskEventSubscription::Receivers {
  WatchReceiver<std::optional<ReadyMessage>> ready;
  WatchReceiver<std::optional<CopyTaskCount>> copy_tasks;
  WatchReceiver<std::optional<EntryReaderCount>> entry_readers;
  WatchReceiver<std::optional<UploadTasks>> uploads;
  WatchReceiver<std::optional<UpdateStatus>> update;
  WatchReceiver<std::uint64_t> any;
};

TaskEventBroadcast::TaskEventBroadcast()
    : cells_(std::make_shared<Cells>()), merge_(DEFAULT_BROADCAST_SLOTS) {}

void TaskEventBroadcast::send(TaskChangeEvent event) {
  Cells& c = *cells_;
  const bool sent = std::visit(
      [&c](auto&& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        // Writes no cell and returns false, so the change cell stays as it is and no subscriber
        // wakes.
        if constexpr (std::is_same_v<E, NoChange>) {
          return false;
        } else if constexpr (std::is_same_v<E, ReadyMessage>) {
          c.ready.tx.send(std::move(e));
        } else if constexpr (std::is_same_v<E, CopyTaskCount>) {
          c.copy_tasks.tx.send(std::move(e));
        } else if constexpr (std::is_same_v<E, EntryReaderCount>) {
          c.entry_readers.tx.send(std::move(e));
        } else if constexpr (std::is_same_v<E, UploadTasks>) {
          c.uploads.tx.send(std::move(e));
        } else {
          // Takes whatever the branches above leave, so a new kind of event needs its own branch
          // and cell, and a receiver that take_changes() reads.
          c.update.tx.send(std::move(e));
        }
        return true;
      },
      std::move(event));
  // The kind's cell is written before the change cell, so a subscriber woken by the change
  // cell finds the value.
  if (sent) c.any.send(c.sends.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Leaves the change cell alone, so a merge event does not wake a subscriber waiting in changed().
std::size_t TaskEventBroadcast::send_merge(MergeTaskEvent event) {
  return merge_.send(std::move(event));
}

// The copied receivers have seen nothing yet, so a late subscriber still gets the last value of
// each kind sent before it joined.
TaskEventSubscription TaskEventBroadcast::subscribe() const {
  const Cells& c = *cells_;
  auto rx = std::make_unique<TaskEventSubscription::Receivers>(TaskEventSubscription::Receivers{
      c.ready.first, c.copy_tasks.first, c.entry_readers.first, c.uploads.first, c.update.first,
      c.any_first});
  return TaskEventSubscription(std::move(rx), merge_.subscribe());
}

TaskEventSubscription::TaskEventSubscription(std::unique_ptr<Receivers> rx,
                                             BroadcastReceiver<MergeTaskEvent> merge)
    : rx_(std::move(rx)), merge_(std::move(merge)) {}
// Defaulted here, where Receivers is a complete type, as the unique_ptr needs that to delete it. A
// moved-from subscription has a null rx_, which take_changes() and changed() check for.
TaskEventSubscription::TaskEventSubscription(TaskEventSubscription&&) noexcept = default;
TaskEventSubscription& TaskEventSubscription::operator=(TaskEventSubscription&&) noexcept = default;
TaskEventSubscription::~TaskEventSubscription() = default;

namespace {

template <class T>
void take_if_changed(WatchReceiver<std::optional<T>>& rx, std::vector<TaskChangeEvent>& out) {
  if (!rx.has_changed()) return;
  if (std::optional<T> v = rx.get_and_update()) out.emplace_back(std::move(*v));
}

}  // namespace

// Returns at most one event per kind, in the fixed order below rather than the order of sending:
// three CopyTaskCount sends since the last call yield one event with the last count.
std::vector<TaskChangeEvent> TaskEventSubscription::take_changes() {
  std::vector<TaskChangeEvent> out;
  if (!rx_) return out;
  // Marks the change cell seen first: a send that lands after this is reported by the next wait.
  (void)rx_->any.get_and_update();
  take_if_changed(rx_->ready, out);
  take_if_changed(rx_->copy_tasks, out);
  take_if_changed(rx_->entry_readers, out);
  take_if_changed(rx_->uploads, out);
  take_if_changed(rx_->update, out);
  return out;
}

boost::asio::awaitable<std::vector<TaskChangeEvent>> TaskEventSubscription::changed() {
  for (;;) {
    // Looks before waiting, so values already pending return at once. A wake can also find
    // nothing, when an earlier pass took the value between the write to its cell and the bump of
    // the change cell; the loop then waits again.
    std::vector<TaskChangeEvent> out = take_changes();
    if (!out.empty()) co_return out;
    // An empty result means that no more changes will come through this wait: the subscription was
    // moved from, or waiting on the change cell returned false.
    if (!rx_ || !co_await rx_->any.changed()) co_return out;
  }
}

TaskEventBroadcast& TASK_EVENT_BROADCAST() {
  static TaskEventBroadcast broadcast;
  return broadcast;
}

void connect_realtime_log_stream() {
  TaskEventBroadcast& broadcast = TASK_EVENT_BROADCAST();
  // The captured reference stays valid after this function returns because it names the static
  // broadcast. Records share one latest-value cell, so in a burst a subscriber may see only the
  // last.
  set_realtime_log_publisher(
      [&broadcast](LogRecord record) { broadcast.send(ReadyMessage{std::move(record)}); });
}

// ---- manager records ---------------------------------------------------------------------------

void send_entry_reader_count(std::uint64_t count) {
  TASK_EVENT_BROADCAST().send(EntryReaderCount{count});
}

BackupManager& BACKUP_MANAGER() {
  // data_dir() is read once, on the first call; the paths do not follow a later change of it.
  static BackupManager manager{.config_path = data_dir() / "backup_config.json",
                               .status_path = data_dir() / "backup_status.json"};
  return manager;
}

// ---- registries --------------------------------------------------------------------------------

std::uint64_t ActiveDownloadTasks::register_task(std::shared_ptr<DownloadTaskInfo> task) {
  // Relaxed order is enough, as the id only has to be unique.
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  tasks_.insert(id, std::move(task));
  return id;
}

bool HashStreamState::add(std::string_view path) {
  std::unique_lock lock(mutex_);
  // The search and the append share one write lock, so of two callers adding the same path only
  // one gets true.
  if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return false;
  paths_.emplace_back(path);
  return true;
}

bool HashStreamState::contains(std::string_view path) const {
  std::shared_lock lock(mutex_);
  return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
}

std::vector<std::string> HashStreamState::paths() const {
  std::shared_lock lock(mutex_);
  // The copy is made before the lock is released, so the caller can walk it while others add
  // paths.
  return paths_;
}

ActiveDownloadTasks& ACTIVE_DOWNLOAD_TASKS() {
  static ActiveDownloadTasks tasks;
  return tasks;
}

// The type is variadic because the preprocessor splits ShardedMap<K, V> at its comma; __VA_ARGS__
// puts it back together.
#define QV_REGISTRY(NAME, ...)   \
  __VA_ARGS__& NAME() {          \
    static __VA_ARGS__ registry; \
    return registry;             \
  }

// Where the values are shared_ptr, a record that a lookup returned stays alive after its entry is
// removed. HashStreamState is no map and locks itself.
QV_REGISTRY(MERGE_TASKS, ShardedMap<std::string, std::shared_ptr<MergeTask>>)
QV_REGISTRY(REMOTE_UPLOAD_TASKS, ShardedMap<std::string, std::shared_ptr<RemoteUploadTask>>)
QV_REGISTRY(REMOTE_UPLOAD_SERVER_SESSIONS,
            ShardedMap<std::string, std::shared_ptr<RemoteUploadServerSession>>)
QV_REGISTRY(REMOTE_READ_CHANNELS, ShardedMap<std::string, std::shared_ptr<RemoteReadChannel>>)
QV_REGISTRY(REMOTE_UPLOAD_EVENT_CHANNELS,
            ShardedMap<std::string, std::shared_ptr<RemoteUploadEventChannel>>)
QV_REGISTRY(REMOTE_UPLOAD_NOTIFY, ShardedMap<std::string, std::string>)
QV_REGISTRY(REMOTE_UPLOAD_CLIENT_SESSIONS,
            ShardedMap<std::string, std::shared_ptr<RemoteUploadClientSession>>)
QV_REGISTRY(ENTRY_IO_MAP, ShardedMap<std::string, std::shared_ptr<EntryIoState>>)
QV_REGISTRY(LAZY_READ_MAP, ShardedMap<std::string, std::chrono::system_clock::time_point>)
QV_REGISTRY(HASH_STREAM_STATE, HashStreamState)

#undef QV_REGISTRY

}  // namespace qv
