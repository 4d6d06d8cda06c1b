// The process-wide registry of backups at run time: one entry per configured backup, keyed by
// its source path compared component by component.
//
// The lock is a plain reader-writer lock held only for in-memory work; no operation here
// waits for anything while holding it, and callers never hold it across an await.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_records.h"
#include "backup/filename_rules.h"
#include "core/error.h"
#include "core/runtime.h"
#include "tasks/local_watcher.h"

namespace qv::backup {

struct PathLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return path_less(a, b); }
};

enum class RunStateKind : std::uint8_t { Pending, Walking, Finished, Failed, Waiting };

struct BackupRunState {
  RunStateKind kind = RunStateKind::Pending;
  std::string text;  // Walking, Failed and Waiting carry one
  bool operator==(const BackupRunState&) const = default;
};

inline constexpr const char* kWaitingForSlot = "Waiting for a scan slot";
inline constexpr const char* kWaitingForQueue = "Waiting for transfer queue to drain";

struct BackupMessage {
  TimePoint time;
  std::string text;
};

struct WalkInfo {
  std::string id;
  std::vector<std::string> destinations;
  std::optional<TimePoint> started_at;
  // Shared so that copies of the entry can still abort the walk; aborting never waits.
  std::shared_ptr<TaskHandle<void>> task;
  void abort() const {
    if (task) task->abort();
  }
};

// Counter slots; the walk raises the first four, the rules the next two.
enum Counter : std::size_t {
  kFoldersSeen = 0,
  kFilesSeen = 1,
  kBytesSeen = 2,
  kFoldersQueued = 3,
  kFoldersLeftOut = 6,
  kFilesLeftOut = 7,
  kUploadsFinished = 5,
  kUploadsSkipped = 7,
  kUploadsCancelled = 8,
  kBytesUploaded = 11,
};

struct BackupEntry {
  Backup backup;
  BackupRunState state;
  std::vector<WalkInfo> walks;
  std::deque<BackupMessage> messages;  // oldest first, at most kMaxMessages
  std::map<std::string, std::vector<std::string>> pending_uploads;
  std::array<std::uint64_t, 12> counters{};
  // The watcher of a local source, only while file_system_watch_enabled is set.
  std::shared_ptr<FileSystemWatcher> watcher;
  // Upload target -> the old copy an overwrite moved aside, deleted once that upload finished.
  std::map<std::string, std::string> replaced_copies;
  // Destinations whose last walk failed, and when the housekeeper may walk them again.
  std::map<std::string, TimePoint, PathLess> retry_after;
};

inline constexpr std::size_t kMaxMessages = 100;

class BackupRegistry {
 public:
  using Clock = std::function<TimePoint()>;
  explicit BackupRegistry(Clock clock = [] { return std::chrono::system_clock::now(); });

  // Fails with AddrInUse "<source> backup already exists".
  Result<void> insert(Backup backup, BackupRunState state);
  // Fails with NotFound "<source> backup not found".
  Result<BackupEntry> remove(std::string_view source);
  std::optional<BackupEntry> get(std::string_view source) const;
  // Copies of every entry's configuration and state, in key order.
  std::vector<std::pair<Backup, BackupRunState>> snapshot() const;
  std::vector<Backup> backups() const;
  std::vector<BackupRunningStatus> running_status() const;

  // Runs change on the entry under the write lock; false without an entry.
  bool update(std::string_view source, const std::function<void(BackupEntry&)>& change);
  // Runs change on every entry, in key order, under one hold of the write lock.
  void update_all(const std::function<void(const std::string&, BackupEntry&)>& change);
  // Copies of every entry, in key order.
  std::vector<BackupEntry> entries() const;

  void add_message(std::string_view source, std::string text);
  void set_waiting(std::string_view source, std::string text);
  void destination_status_set(std::string_view source, std::string_view file,
                              const std::vector<std::string>& targets);
  // True when path is left out; a rule that leaves it out raises the entry's counter.
  bool filename_rules_match(const Backup& backup, std::string_view path, bool is_dir,
                            std::uint64_t size);

 private:
  Clock clock_;
  mutable std::shared_mutex lock_;
  std::map<std::string, BackupEntry, PathLess> entries_;
};

}  // namespace qv::backup
